// The frame's watchers of the desktop program and the open project: documents opened from
// the Finder (with the switch guard while imports run), the quit guard, and the stopwatch
// questions that wait for the user.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { invoke, isDesktop, listen, onCloseRequested } from '../desktop/bridge';
import type { ActiveImport, ShellBackend } from './backend';
import { acceptFinderPath, projectFile } from './finderOpen';
import { flushMixSaves } from './mixFlush';
import type { ProjectDocument } from './types';

export const QUIT_FLUSH_MS = 3_000;
const STOPWATCH_KINDS = new Set(['sync.run', 'stopwatch.scan']);

/** The running imports; a failed listing counts as none (the guards then let the user go on). */
export async function runningImports(api: Pick<ShellBackend, 'activeImports'>): Promise<ActiveImport[]> {
  try {
    const r = await api.activeImports();
    return Array.isArray(r?.imports) ? r.imports : [];
  } catch {
    return [];
  }
}

/** Runs `handler` for an application event while mounted. */
function useAppEvent<T>(event: string, handler: (payload: T) => void): void {
  useEffect(() => {
    let un: (() => void) | undefined;
    let dead = false;
    void listen<T>(event, handler).then((u) => (dead ? u() : (un = u)));
    return () => {
      dead = true;
      un?.();
    };
  }, [event, handler]);
}

/**
 * Project files opened from the Finder ("quarn://open-project", and once at start the path
 * the desktop program kept): opened at once, or after the switch guard while imports run.
 */
export function useFinderOpen(
  api: Pick<ShellBackend, 'activeImports' | 'pauseIngest'>,
  openDoc: ProjectDocument | null,
  ready: boolean,
  openByPath: (path: string) => Promise<void>,
) {
  const [guard, setGuard] = useState<{ path: string; imports: ActiveImport[] } | null>(null);
  const [pausing, setPausing] = useState(false);
  const busy = useRef(false);
  const docRef = useRef(openDoc);
  useLayoutEffect(() => {
    docRef.current = openDoc;
  });

  const finderOpen = useCallback(
    async (raw: unknown) => {
      const path = acceptFinderPath(raw, projectFile(docRef.current));
      if (path === null || busy.current) return;
      if (!docRef.current) {
        void openByPath(path);
        return;
      }
      busy.current = true;
      const imports = await runningImports(api);
      if (imports.length === 0) {
        busy.current = false;
        void openByPath(path);
        return;
      }
      setGuard({ path, imports });
    },
    [api, openByPath],
  );

  const pauseAndOpen = async () => {
    if (!guard) return;
    setPausing(true);
    const results = await Promise.allSettled(guard.imports.map((i) => api.pauseIngest(i.project_name, i.job_id, 'project_switch')));
    results.forEach((r, i) => {
      if (r.status === 'rejected') {
        const imp = guard.imports[i];
        console.warn(`Couldn't pause import for ${imp.device_name} (${imp.project_name})`, r.reason);
      }
    });
    setPausing(false);
    setGuard(null);
    busy.current = false;
    void openByPath(guard.path);
  };

  const stay = () => {
    setGuard(null);
    busy.current = false;
  };

  const lastEventPath = useRef<string | null>(null);
  const onEvent = useCallback(
    (p: unknown) => {
      if (typeof p === 'string') lastEventPath.current = p;
      void finderOpen(p);
    },
    [finderOpen],
  );
  useAppEvent('quarn://open-project', onEvent);

  // a path opened before the interface was ready, unless the event already gave it
  const pendingAsked = useRef(false);
  useEffect(() => {
    if (!ready || pendingAsked.current || !isDesktop()) return;
    pendingAsked.current = true;
    invoke<string>('pending_open_project').then(
      (p) => {
        if (typeof p === 'string' && p && p !== lastEventPath.current) void finderOpen(p);
      },
      (e) => console.warn('[quarn] pending open failed:', e),
    );
  }, [ready, finderOpen]);

  return { guard, pausing, pauseAndOpen, stay };
}

/**
 * The window's close request and "quarn://quit-requested": one attempt at a time; with
 * imports running the quit prompt asks first. The mix documents' flush starts with the
 * attempt and is waited for (at most 3 s) before `quit_confirmed`.
 */
export function useQuitGuard(api: Pick<ShellBackend, 'activeImports'>) {
  const [quitImports, setQuitImports] = useState<ActiveImport[] | null>(null);
  const attempt = useRef<Promise<void> | null>(null);

  const confirmQuit = useCallback(async () => {
    await attempt.current;
    try {
      await invoke('quit_confirmed');
    } catch (e) {
      console.error('[quarn] quit failed:', e);
      attempt.current = null;
      setQuitImports(null);
    }
  }, []);

  const requestQuit = useCallback(async () => {
    if (attempt.current) return;
    attempt.current = flushMixSaves(QUIT_FLUSH_MS);
    const imports = await runningImports(api);
    if (imports.length === 0) await confirmQuit();
    else setQuitImports(imports);
  }, [api, confirmQuit]);

  const keepImporting = useCallback(() => {
    attempt.current = null;
    setQuitImports(null);
  }, []);

  useEffect(() => {
    const off = onCloseRequested(() => void requestQuit());
    return () => void off.then((u) => u());
  }, [requestQuit]);
  const onQuitEvent = useCallback(() => void requestQuit(), [requestQuit]);
  useAppEvent('quarn://quit-requested', onQuitEvent);

  return { quitImports, confirmQuit, keepImporting };
}

/**
 * How many cameras' stopwatch readings wait for the user ("ask"), while the open project's
 * last sync has results; asked again when a sync or stopwatch scan of it finishes, or when
 * `tick` changes (the Sync screen's report).
 */
export function useStopwatchQuestions(
  api: Pick<ShellBackend, 'corvaneStopwatch'>,
  openName: string | null,
  doc: ProjectDocument | null,
  tick: number,
): number {
  const [asks, setAsks] = useState(0);
  const [finished, setFinished] = useState(0);
  const hasResults = (doc?.sync_data?.corvane_results?.length ?? 0) > 0;
  // with no open project or no results nothing is asked, whatever the last reading said
  if ((!openName || !hasResults) && asks !== 0) setAsks(0);
  useEffect(() => {
    if (!openName || !hasResults) return;
    let live = true;
    api.corvaneStopwatch(openName).then(
      (r) => live && setAsks((r?.cameras ?? []).filter((c: { state?: unknown } | null) => c?.state === 'ask').length),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [api, openName, hasResults, tick, finished]);
  useEffect(() => {
    const onDone = (e: Event) => {
      const d = (e as CustomEvent<{ kind?: string; project?: string | null }>).detail ?? {};
      if (d.kind && STOPWATCH_KINDS.has(d.kind) && d.project === openName) setFinished((n) => n + 1);
    };
    window.addEventListener('quarn:jobs-done', onDone);
    return () => window.removeEventListener('quarn:jobs-done', onDone);
  }, [openName]);
  return asks;
}
