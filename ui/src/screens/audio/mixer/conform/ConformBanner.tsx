// The conform banner: shown while channels are not conformed, conform is off, or a conform runs.
import { useState } from 'react';
import { apiPath, postJson } from '../../../../api/http';
import { useJobs } from '../../../../live/JobsProvider';
import { CONFORM_OFF, progressText, scheduledText, START_FAILED } from './texts';
import { busyControl } from '../../../../kit/busy';

export function ConformBanner({ project, notConformed, conformAuto }: { project: string; notConformed: number; conformAuto: boolean }) {
  const { jobs } = useJobs();
  const [busy, setBusy] = useState(false);
  const [line, setLine] = useState<string | null>(null);
  const running = jobs.filter((j) => j.kind === 'conform.audio' && j.state === 'running' && (j.project == null || j.project === project));
  if (!conformAuto) return <div className="conform-banner">{CONFORM_OFF}</div>;
  if (notConformed === 0 && running.length === 0 && !line) return null;
  const done = running.reduce((s, j) => s + (j.done ?? 0), 0);
  const total = running.reduce((s, j) => s + (j.total ?? 0), 0);
  const eta = running.reduce<number | null>((m, j) => (typeof j.etaS === 'number' ? Math.max(m ?? 0, j.etaS) : m), null);
  return (
    <div className="conform-banner">
      {running.length > 0 ? (
        <span>{progressText(done, total, eta)}</span>
      ) : (
        <button
          type="button"
          {...busyControl(busy)}
          onClick={() => {
            setBusy(true);
            postJson<{ scheduled?: number }>(apiPath(['projects', project, 'engine', 'conform']), {})
              .then(
                (r) => setLine(scheduledText(Number(r?.scheduled) || 0)),
                () => setLine(START_FAILED),
              )
              .finally(() => setBusy(false));
          }}
        >
          {busy ? 'Starting…' : 'Conform this project'}
        </button>
      )}
      {line && <span>{line}</span>}
    </div>
  );
}
