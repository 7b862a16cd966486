// The About dialog: version, machine id and the supported import devices. One read per opening.
import { useEffect, useState } from 'react';
import { about } from '../../api/client';
import { errorText } from '../../api/errors';
import { Dialog } from '../../kit/Dialog';
import { unavailableControl } from '../../kit/busy';

interface AboutReply {
  brand?: string;
  version?: string;
  machineId?: string;
  devices?: { category: string; items: { name: string; tested?: boolean }[] }[];
}

export const COPIED_MS = 1_500;

export function AboutDialog({ onClose }: { onClose: () => void }) {
  const [info, setInfo] = useState<AboutReply | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);

  useEffect(() => {
    let live = true;
    about().then(
      (r) => live && setInfo((r ?? {}) as AboutReply),
      (e) => live && setError(errorText(e, 'unknown error')),
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(t);
  }, [copied]);

  const copy = async () => {
    if (!info?.machineId) return;
    try {
      await navigator.clipboard.writeText(info.machineId);
      setCopied(true);
    } catch (e) {
      console.warn('[about] copy failed:', e);
    }
  };

  return (
    <Dialog title="About" onClose={onClose} className="about-dialog">
      <div className="about-brand">
        <img src="/favicon.svg" alt="" width={48} height={48} />
        <div>
          <div className="about-name">{info?.brand || 'Ruxo'}</div>
          <div className="about-tagline">Shoot. Rest. Deliver.</div>
          <div className="about-version">Version {info?.version ?? '…'}</div>
        </div>
      </div>
      {error && <p className="field-error">Couldn't load the app info ({error}). Close this window and open About again.</p>}
      <div className="about-machine">
        <span>Machine ID</span>
        <code>{info?.machineId ?? ''}</code>
        <button type="button" onClick={() => void copy()} {...unavailableControl(!info?.machineId)}>
          {copied ? 'Copied' : 'Copy'}
        </button>
      </div>
      <h3>Supported import devices</h3>
      <p className="muted">Devices marked Tested were checked on real hardware. The others are supported but not yet field-tested.</p>
      {(info?.devices ?? []).map((c) => (
        <div key={c.category} className="about-devices">
          <h4>{c.category}</h4>
          <ul>
            {(c.items ?? []).map((d) => (
              <li key={d.name}>
                {d.name}
                {d.tested && <span className="tested">Tested</span>}
              </li>
            ))}
          </ul>
        </div>
      ))}
      <div className="modal-actions">
        <button type="button" className="primary" onClick={onClose}>
          Close
        </button>
      </div>
    </Dialog>
  );
}
