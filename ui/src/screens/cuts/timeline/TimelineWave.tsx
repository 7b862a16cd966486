// The session waveform under the cut blocks: the reference recording's placed files from the
// shared peaks store, drawn for the timeline's view, with the lane's texts when there is none.
import { useEffect, useMemo, useRef, useState } from 'react';
import { drawColumns } from '../../../waveform/draw';
import { peaksStore } from '../../../waveform/peaksStore';
import { LANE_FIRST_FILE, LANE_NO_MASTER, LANE_WAVEFORM_UNAVAILABLE } from '../notices';
import type { View } from './timelineView';

export interface WaveClip {
  device: string;
  clip: string;
  startSec: number;
  endSec: number;
}

const COLOUR = '#8f86c9';

/** The lane's text: no reference, a failed file, or provisional peaks of a file still preparing. */
export function waveLaneText(hasReference: boolean, snaps: readonly { status: string; provisional: boolean; error: string | null }[]): string | null {
  if (!hasReference) return LANE_NO_MASTER;
  const failed = snaps.find((s) => s.status === 'error');
  if (failed) return LANE_WAVEFORM_UNAVAILABLE + (failed.error ?? '');
  if (snaps.some((s) => s.provisional)) return LANE_FIRST_FILE;
  return null;
}

/** Fills `out` with the column maxima of every clip over the view (seconds per column `spc`). */
export function fillView(out: Float32Array, clips: readonly { key: string; startSec: number; endSec: number }[], t0: number, spc: number, fill: (key: string, part: Float32Array, t0: number, spc: number, offset: number) => unknown): boolean {
  out.fill(0);
  const t1 = t0 + out.length * spc;
  let any = false;
  const part = new Float32Array(out.length);
  for (const c of clips) {
    if (c.endSec <= t0 || c.startSec >= t1) continue;
    if (!fill(c.key, part, t0, spc, c.startSec)) continue;
    any = true;
    for (let i = 0; i < out.length; i++) if (part[i] > out[i]) out[i] = part[i];
  }
  return any;
}

export function TimelineWave({ project, clips, view, height, hasReference }: { project: string; clips: readonly WaveClip[]; view: View; height: number; hasReference: boolean }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [version, setVersion] = useState(0);
  const [leases, setLeases] = useState<{ c: WaveClip; key: string; user: number }[]>([]);
  const clipsKey = clips.map((c) => `${c.device}/${c.clip}@${c.startSec}-${c.endSec}`).join('\n');

  // every file of the reference is taken while the lane shows (a session has a handful)
  useEffect(() => {
    const taken = clips.map((c) => ({ c, t: peaksStore.take({ project, device: c.device, clip: c.clip }) }));
    const offs = taken.map(({ t }) => peaksStore.subscribe(t.key, () => setVersion((n) => n + 1)));
    // eslint-disable-next-line react-hooks/set-state-in-effect -- taking a file's peaks holds them in the store until released, so the leases are taken by the committed lane only and then shown
    setLeases(taken.map(({ c, t }) => ({ c, key: t.key, user: t.user })));
    return () => {
      offs.forEach((o) => o());
      taken.forEach(({ t }) => t.release());
    };
  }, [project, clipsKey]); // eslint-disable-line react-hooks/exhaustive-deps -- clipsKey stands for the clips, whose array is new at each render

  // the visible part of each file asks for its fine peaks
  const t0 = view.start;
  const t1 = view.start + view.width * view.spp;
  useEffect(() => {
    for (const { c, key, user } of leases) {
      const a = Math.max(c.startSec, t0);
      const b = Math.min(c.endSec, t1);
      const visible = b > a;
      peaksStore.setFocus(key, user, { visible, spans: visible ? [[a - c.startSec, b - c.startSec]] : [], centre: visible ? (a + b) / 2 - c.startSec : 0, urgent: [] });
    }
  }, [leases, t0, t1]);

  useEffect(() => {
    const el = canvas.current;
    const ctx = el?.getContext('2d');
    if (!el || !ctx) return;
    const dpr = window.devicePixelRatio || 1;
    if (el.width !== Math.round(view.width * dpr)) el.width = Math.round(view.width * dpr);
    if (el.height !== Math.round(height * dpr)) el.height = Math.round(height * dpr);
    ctx.clearRect(0, 0, el.width, el.height);
    // a column per CSS pixel: the view moves every frame while the wheel turns
    const cols = Math.max(1, Math.round(view.width));
    const values = new Float32Array(cols);
    const any = fillView(
      values,
      leases.map((l) => ({ key: l.key, startSec: l.c.startSec, endSec: l.c.endSec })),
      view.start,
      view.spp,
      (key, part, a, spc, offset) => peaksStore.fill(key, part, a, spc, offset),
    );
    drawColumns(ctx, any ? values : null, el.width, el.height, COLOUR);
  }, [leases, view, height, version]);

  const text = useMemo(() => waveLaneText(hasReference, leases.map((l) => peaksStore.snapshot(l.key))), [hasReference, leases, version]); // eslint-disable-line react-hooks/exhaustive-deps -- version counts the store's changes, which its snapshots do not show
  const ready = leases.length > 0 && leases.every((l) => peaksStore.snapshot(l.key).hasLevels);
  return (
    <div className="cuts-wave" style={{ height }} data-peaks={ready ? 'ready' : 'loading'}>
      <canvas ref={canvas} aria-label="Session waveform" style={{ width: view.width, height, display: 'block' }} />
      {text && <span className="cuts-wave-text">{text}</span>}
    </div>
  );
}
