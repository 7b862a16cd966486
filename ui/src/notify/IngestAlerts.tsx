// The ingest alerts above the frame: paused, disconnected, low-disk and stalled imports.
import { useEffect, useRef, useState } from 'react';
import { activeImports, resumeIngest } from '../api/client';
import { errorText } from '../api/errors';
import { ConfirmButton } from '../kit/Dialog';
import type { IngestAlert, LiveState } from '../live/liveMessages';
import { alertDetail, alertKind, alertTitle, canSkipMissingPhotos, groupAlerts, listedAlerts } from './alerts';
import { busyControl } from '../kit/busy';
import './notify.css';

let listedIds = 1_000_000;

/** Once the backend answers: the paused imports it lists join the alerts (one per job). */
export function useStartupAlerts(ready: boolean, update: (f: (s: LiveState) => LiveState) => void): void {
  const asked = useRef(false);
  useEffect(() => {
    if (!ready || asked.current) return;
    asked.current = true;
    activeImports(true).then(
      (r) => {
        const rows = Array.isArray(r?.imports) ? r.imports : [];
        update((s) => {
          const alerts = listedAlerts(s.alerts, rows, () => ++listedIds);
          return alerts.length === s.alerts.length ? s : { ...s, alerts };
        });
      },
      (e) => console.warn('[alerts] paused imports listing failed:', e),
    );
  }, [ready, update]);
}

function AlertRow({ a, onDone }: { a: IngestAlert; onDone: () => void }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const kind = alertKind(a);
  const resume = async (skip: boolean) => {
    if (!a.projectName) return;
    setBusy(true);
    setError(null);
    try {
      await resumeIngest(a.projectName, a.jobId, skip);
      onDone();
    } catch (e) {
      setError(errorText(e, "Couldn't resume. Try again in a moment."));
      setBusy(false);
    }
  };
  return (
    <div className="ingest-alert" role="alert" data-kind={kind}>
      <span className="ingest-alert-title">{alertTitle(a)}</span>
      <span className="ingest-alert-detail">{alertDetail(a)}</span>
      {error && <span className="alert-error">{error}</span>}
      {(kind === 'paused' || kind === 'source_lost') && (
        <button type="button" onClick={() => void resume(false)} {...busyControl(busy)}>
          {busy ? 'Resuming…' : 'Resume'}
        </button>
      )}
      {canSkipMissingPhotos(a) && (
        <ConfirmButton label="Skip missing photos" confirmLabel="Skip them?" busyLabel="Skipping…" busy={busy} onConfirm={() => resume(true)} />
      )}
      {(kind === 'disk_warning' || kind === 'stall') && (
        <button type="button" onClick={onDone}>
          Dismiss
        </button>
      )}
    </div>
  );
}

export function IngestAlerts({ alerts, onRemove, onOpenProject }: { alerts: readonly IngestAlert[]; onRemove: (ids: number[]) => void; onOpenProject: (name: string) => void }) {
  if (alerts.length === 0) return null;
  const { groups, others } = groupAlerts(alerts);
  return (
    <div className="ingest-alerts">
      {groups.map((g) => (
        <div key={g.project} className="ingest-alert" role="alert" data-kind="paused">
          <span className="ingest-alert-title">Import paused</span>
          <span className="ingest-alert-detail">{g.text}</span>
          <button
            type="button"
            onClick={() => {
              onRemove(g.ids);
              onOpenProject(g.project);
            }}
          >
            Back to {g.project}
          </button>
        </div>
      ))}
      {others.map((a) => (
        <AlertRow key={a.id} a={a} onDone={() => onRemove([a.id])} />
      ))}
    </div>
  );
}
