// Home's ways into a project: the import guard before opening, and one picker action at a time.
import { useCallback, useState } from 'react';
import { pauseIngest, type ActiveImport } from '../../api/client';
import { backend } from '../../shell/backend';
import { runningImports } from '../../shell/guards';

let pickerBusy = false;

/** Runs `action` unless another picker action runs; a second click meanwhile is ignored. */
export async function onePickerAction(action: () => Promise<void>): Promise<void> {
  if (pickerBusy) return;
  pickerBusy = true;
  try {
    await action();
  } finally {
    pickerBusy = false;
  }
}

/**
 * Before opening `target`: with imports of other projects running, ask (the switch guard);
 * a failed listing, no import, or an import of the target itself opens at once.
 */
export function useImportGuard(api: Pick<typeof backend, 'activeImports'> = backend) {
  const [guard, setGuard] = useState<{ imports: ActiveImport[]; open: () => void } | null>(null);
  const [pausing, setPausing] = useState(false);

  const guarded = useCallback(
    async (target: string, open: () => void) => {
      const imports = await runningImports(api);
      if (imports.length === 0 || imports.some((i) => i.project_name === target)) open();
      else setGuard({ imports, open });
    },
    [api],
  );

  const pauseAndOpen = useCallback(async () => {
    const g = guard;
    if (!g) return;
    setPausing(true);
    const results = await Promise.allSettled(g.imports.map((i) => pauseIngest(i.project_name, i.job_id, 'project_switch')));
    results.forEach((r, i) => {
      if (r.status === 'rejected') console.warn(`Couldn't pause import for ${g.imports[i].device_name} (${g.imports[i].project_name})`, r.reason);
    });
    setPausing(false);
    setGuard(null);
    g.open();
  }, [guard]);

  return { guard, pausing, guarded, pauseAndOpen, stay: () => setGuard(null) };
}
