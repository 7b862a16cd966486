// The line under the title, and the slow-drive texts.
import { PHASE_LABELS, type PhaseCount } from './run/progress';

export interface StatusLineInput {
  running: boolean;
  phase: PhaseCount | null;
  warmupJob: boolean;
  mode: 'smart' | 'full';
  handMoved: number;
  warmup: { running: boolean; done: number; total: number };
}

const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);

/** The first that applies: phase count, engine warm-up, full mode, audio preparation. */
export function statusLine(s: StatusLineInput): string | null {
  if (s.running && s.phase && PHASE_LABELS[s.phase.phase] && s.phase.total > 0) {
    return `${PHASE_LABELS[s.phase.phase]} ${Math.floor(s.phase.done)}/${s.phase.total}…`;
  }
  if (s.running && s.warmupJob) return 'Preparing audio engine…';
  if (s.mode === 'full') {
    const moved = s.handMoved > 0 ? ` The ${s.handMoved} you moved by hand will be recalculated.` : '';
    return 'Places every clip again from scratch.' + moved;
  }
  if (s.warmup.running) {
    const t = s.warmup.total;
    return 'Preparing audio' + (t > 0 ? ` · ${Math.min(s.warmup.done, t)} / ${t}${plural(t, ' clip', ' clips')}` : '');
  }
  return null;
}

export interface IoWarning {
  volume_name: string;
  mb_s: number;
  usb2?: boolean;
}

export function slowChip(w: readonly IoWarning[]): string | null {
  if (w.length === 0) return null;
  if (w.length === 1) return `${w[0].volume_name} slow · ${Math.round(w[0].mb_s)} MB/s`;
  return `${w.length} slow drives`;
}

export function slowRows(w: readonly IoWarning[]): { title: string; body: string }[] {
  return w.map((v) => ({
    title: `${v.volume_name} is a slow drive`,
    body: `It reads at ${Math.round(v.mb_s)} MB/s` + (v.usb2 ? " because it's connected over USB 2.0." : '.') + " Ruxo reads it one file at a time, so your other drives keep going.",
  }));
}

export const USB2_HINT = 'Next time, plug it into a USB-C or Thunderbolt port for a faster sync.';
