// One review lane's waveform: the clip's peaks over the view window, drawn on one canvas from
// the shared peaks store, with the store's texts while the peaks are not there.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { drawColumns } from '../../../waveform/draw';
import { peaksStore, type PeaksStore } from '../../../waveform/peaksStore';
import type { ViewWindow } from './viewWindow';

export const DECODING = 'Decoding waveform…';
export const NO_AUDIO = 'No audio';
export const PROVISIONAL = 'First file only: session audio is still preparing';

/** The text a lane shows for its peaks' state (null when the waveform is drawn plainly). */
export function laneText(status: string, hasLevels: boolean, error: string | null, provisional: boolean, reference: boolean): { text: string; retry: boolean } | null {
  if (status === 'error') return { text: `Waveform failed: ${error ?? 'unknown error'}`, retry: true };
  if (status === 'no-audio') return { text: NO_AUDIO, retry: false };
  if (!hasLevels) return { text: DECODING, retry: false };
  if (provisional && reference) return { text: PROVISIONAL, retry: false };
  return null;
}

export function LaneWave(p: {
  project: string;
  device: string;
  clip: string;
  /** session seconds where the clip starts */
  start: number;
  win: ViewWindow;
  width: number;
  height: number;
  color: string;
  reference?: boolean;
  store?: PeaksStore;
}) {
  const store = p.store ?? peaksStore;
  const canvas = useRef<HTMLCanvasElement>(null);
  const [lease, setLease] = useState<{ key: string; user: number } | null>(null);
  useEffect(() => {
    const t = store.take({ project: p.project, device: p.device, clip: p.clip });
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the lease is the store's, held for the effect's life and released in its cleanup; the state only tells the render which key it holds
    setLease({ key: t.key, user: t.user });
    return () => {
      t.release();
      setLease(null);
    };
  }, [store, p.project, p.device, p.clip]);
  const key = lease?.key ?? '';
  const sub = (fn: () => void) => (key ? store.subscribe(key, fn) : () => {});
  const snap = useSyncExternalStore(sub, () => store.snapshot(key));
  const version = useSyncExternalStore(sub, () => store.version(key));

  const dpr = typeof window === 'undefined' ? 1 : window.devicePixelRatio || 1;
  useEffect(() => {
    const c = canvas.current;
    if (!c || !lease || p.width <= 0) return;
    const cols = Math.max(1, Math.round(p.width * dpr));
    const rows = Math.max(1, Math.round(p.height * dpr));
    if (c.width !== cols) c.width = cols;
    if (c.height !== rows) c.height = rows;
    const ctx = c.getContext('2d');
    if (!ctx) return;
    ctx.clearRect(0, 0, cols, rows);
    const out = new Float32Array(cols);
    const fill = store.fill(lease.key, out, p.win.start, p.win.span / cols, p.start);
    if (fill) drawColumns(ctx, out, cols, rows, p.color);
    const a = Math.max(0, p.win.start - p.start);
    const b = Math.max(a, p.win.start + p.win.span - p.start);
    store.setFocus(lease.key, lease.user, { visible: true, spans: [[a, b]], centre: (a + b) / 2, urgent: fill ? [...fill.urgent] : [] });
  }, [store, lease, version, p.win.start, p.win.span, p.start, p.width, p.height, p.color, dpr]);

  const note = laneText(snap.status, snap.hasLevels, snap.error, snap.provisional, !!p.reference);
  return (
    <>
      <canvas ref={canvas} className="lane-wave" style={{ width: p.width, height: p.height }} />
      {note && (
        <span className="lane-note" data-testid={p.reference ? 'ref-note' : 'clip-note'}>
          {note.text}
          {note.retry && (
            <button type="button" onClick={() => key && store.retry(key)}>
              Retry
            </button>
          )}
        </span>
      )}
    </>
  );
}
