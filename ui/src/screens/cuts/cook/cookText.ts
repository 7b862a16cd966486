// Texts and small rules of the cook: attempts, results, the zoom summary and the Apply zoom report.
import type { Cut, Sequence } from '../model/types';
import { countText } from '../../../lib/format';

export const COOK_TITLE = 'Let Ruxo cook';
export const SAME_PLAN_TEXT = 'No changes: same plan. Press Let Ruxo cook again for a new take.';
export const NOTHING_TEXT = 'Nothing to place in this range';
export const ZOOM_DONE_TEXT = 'Zoom applied';
export const DRAFT_TEXT = 'Draft cut. Beat grid still being analyzed.';
export const GRID_READY_TEXT = 'Beat grid ready. Cook again to snap cuts to it.';
export const START_FAILED = { cook: 'Could not start. Try again.', zoom: 'Could not apply zoom. Try again.' } as const;
export const LOST_TEXT = { cook: 'connection to the generate job was lost', zoom: 'connection to the zoom job was lost' } as const;
export const CANCELLED_TEXT = { cook: 'Generation cancelled', zoom: 'Zoom cancelled' } as const;
export const RUNNING_LABEL = { cook: 'Cooking…', zoom: 'Applying zoom…' } as const;
export const RESET_CONFIRM_MS = 3_000;

/**
 * The attempt number of the next cook: the last one remembered for the sequence + 1, starting
 * from the sequence's `zoom_attempt` when it has cuts (else −1). A zoom pass reuses `zoom_attempt`.
 */
export function nextAttempt(seq: Sequence, remembered: number | undefined, zoomPass: boolean): number {
  const stored = typeof seq.zoom_attempt === 'number' && Number.isInteger(seq.zoom_attempt) ? seq.zoom_attempt : null;
  if (zoomPass) return stored ?? Math.max(0, remembered ?? 0);
  const last = remembered ?? (seq.cuts.length > 0 && stored !== null ? stored : -1);
  return last + 1;
}

const zoomKey = (c: Cut) => (c.zoom ? `${c.zoom.dir}:${c.zoom.amount}` : '');

/** True when two plans place the same cuts: start, camera and zoom. */
export function samePlan(a: readonly Cut[], b: readonly Cut[]): boolean {
  return a.length === b.length && a.every((c, i) => Math.abs(c.t_start_sec - b[i].t_start_sec) < 1e-6 && c.device_id === b[i].device_id && zoomKey(c) === zoomKey(b[i]));
}

export interface GenDone {
  placed?: number;
  kept?: number;
  avg_shot_bars?: number;
  zoom_only?: boolean;
}

/** The line shown when a cook ends. */
export function resultText(done: GenDone, unchanged: boolean): string {
  if (done.zoom_only) return ZOOM_DONE_TEXT;
  if (unchanged) return SAME_PLAN_TEXT;
  const placed = Math.max(0, Math.round(done.placed ?? 0));
  const kept = Math.max(0, Math.round(done.kept ?? 0));
  if (placed === 0 && kept === 0) return NOTHING_TEXT;
  const avg = Math.round((done.avg_shot_bars ?? 0) * 10) / 10;
  return `${countText(placed, 'cut', 'cuts')} placed · ${kept} kept (yours) · avg shot ${countText(avg, 'bar', 'bars')}`;
}

/** The Zoom section's summary: "Off", or "On, 30%" and the count of zooming cameras when not all zoom. */
export function zoomSummary(enabled: boolean, max: number, zooming: number, cameras: number): string {
  if (!enabled) return 'Off';
  return `On, ${max}%` + (zooming < cameras ? `, ${countText(zooming, 'camera', 'cameras')}` : '');
}

/** What Apply zoom reports from the saved document: `saved` null when the save failed. */
export function applyZoomReport(wanted: boolean, saved: boolean | null): string {
  if (saved === null) return 'Zoom settings not saved.';
  if (saved === wanted) return 'Zoom applied.';
  return wanted ? 'Zoom not applied.' : 'Zoom is still on.';
}

/** Apply zoom runs a zoom pass only when zoom was switched on before the beat grid is ready, on a finished sequence. */
export const applyZoomRunsPass = (switchedOn: boolean, gridReady: boolean, draft: boolean) => switchedOn && !gridReady && !draft;

export interface CookSettings {
  rhythm: Record<string, number>;
  followIntensity: boolean;
  range: 'full' | 'in_out';
  shares: number[];
  dropShares: number[] | null;
  zoomEnabled: boolean;
  zoomMax: number;
  zoomOff: string[];
}

const ZOOM_FIELDS: ReadonlyArray<keyof CookSettings> = ['zoomEnabled', 'zoomMax', 'zoomOff'];

/** True when only the zoom fields differ: the action button reads "Apply zoom". */
export function onlyZoomChanged(a: CookSettings, b: CookSettings): boolean {
  let zoomDiffers = false;
  for (const k of Object.keys(a) as Array<keyof CookSettings>) {
    const same = JSON.stringify(a[k]) === JSON.stringify(b[k]);
    if (!same && !ZOOM_FIELDS.includes(k)) return false;
    if (!same) zoomDiffers = true;
  }
  return zoomDiffers;
}

/** The generate request's body. */
export function generateBody(seq: string, attempt: number, zoomOnly: boolean, inOut: { inSec: number; outSec: number } | null) {
  const body: Record<string, unknown> = { sequence_id: seq, attempt };
  if (zoomOnly) body.zoom_only = true;
  if (inOut) {
    body.in_sec = inOut.inSec;
    body.out_sec = inOut.outSec;
  }
  return body;
}
