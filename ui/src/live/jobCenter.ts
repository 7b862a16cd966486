// The Job Center's arithmetic: mood, batch progress, shown progress and its texts.
import type { FinishedJob, StoreJob } from './jobsStore';

export type Mood = 'error' | 'ask' | 'work' | 'done' | 'sleep';
export const MOODS: readonly Mood[] = ['error', 'ask', 'work', 'done', 'sleep'];
export const MOOD_OVERRIDE_KEY = 'ruxo.debug.mark';
export const DONE_MOOD_MS = 3_000;
export const CANCEL_ARM_MS = 5_000;

const ACTIVE_STATES: ReadonlySet<string | undefined> = new Set([undefined, 'running', 'queued', 'suspended']);

/** A job that counts as work: running, queued or suspended (state absent too), not a transcode. */
export function isActive(j: StoreJob): boolean {
  return ACTIVE_STATES.has(j.state) && j.kind !== 'xray.transcode';
}

export interface MoodInput {
  jobs: StoreJob[];
  recent: FinishedJob[];
  needsYou: number;
  now: number;
  override?: string | null;
}

export function moodOf({ jobs, recent, needsYou, now, override }: MoodInput): Mood {
  if (override && (MOODS as readonly string[]).includes(override)) return override as Mood;
  if (recent.some((r) => !r.outcome.ok)) return 'error';
  if (needsYou > 0 || jobs.some((j) => j.kind.startsWith('ingest') && j.state === 'paused')) return 'ask';
  if (jobs.some(isActive)) return 'work';
  const lastOk = Math.max(-Infinity, ...recent.filter((r) => r.outcome.ok && !r.outcome.cancelled).map((r) => r.finishedAt));
  if (now < lastOk + DONE_MOOD_MS) return 'done';
  return 'sleep';
}

/** When the "done" mood ends (for a timer), or null when it is not showing. */
export function doneMoodEnds(recent: FinishedJob[], now: number): number | null {
  const lastOk = Math.max(-Infinity, ...recent.filter((r) => r.outcome.ok && !r.outcome.cancelled).map((r) => r.finishedAt));
  return now < lastOk + DONE_MOOD_MS ? lastOk + DONE_MOOD_MS : null;
}

export interface BatchState {
  size: number;
  done: number;
  progress: number | null;
}

/**
 * The batch of the jobs active since the last idle moment. Finished members count 1, members
 * with no known progress 0; the mean is taken per kind and then over kinds, and it never
 * goes down while no new job joins.
 */
export class Batch {
  private kinds = new Map<string, string>();
  private last: number | null = null;

  constructor(private include: (j: StoreJob) => boolean = (j) => j.kind !== 'xray.transcode') {}

  update(jobs: StoreJob[]): BatchState {
    const active = jobs.filter((j) => this.include(j) && isActive(j));
    if (active.length === 0) {
      this.reset();
      return { size: 0, done: 0, progress: null };
    }
    let joined = false;
    for (const j of active) {
      if (!this.kinds.has(j.id)) {
        this.kinds.set(j.id, j.kind);
        joined = true;
      }
    }
    const listed = new Map(jobs.map((j) => [j.id, j]));
    const families = new Map<string, number[]>();
    let done = 0;
    for (const [id, kind] of this.kinds) {
      const j = listed.get(id);
      if (!j) done++;
      const v = j ? (j.progress ?? 0) : 1;
      const f = families.get(kind) ?? [];
      f.push(v);
      families.set(kind, f);
    }
    const means = [...families.values()].map((f) => f.reduce((a, b) => a + b, 0) / f.length);
    let progress = means.reduce((a, b) => a + b, 0) / means.length;
    if (!joined && this.last !== null) progress = Math.max(progress, this.last);
    this.last = progress;
    return { size: this.kinds.size, done, progress };
  }

  reset(): void {
    this.kinds.clear();
    this.last = null;
  }
}

/** The batch progress while a batch runs; else the ETA-weighted (or plain) mean of known progress. */
export function shownProgress(batch: BatchState, jobs: StoreJob[]): number | null {
  if (batch.size > 0) return batch.progress;
  const known = jobs.filter((j) => j.progress !== null);
  if (known.length === 0) return null;
  if (known.every((j) => (j.etaS ?? 0) > 0)) {
    const w = known.reduce((a, j) => a + j.etaS!, 0);
    return known.reduce((a, j) => a + j.progress! * j.etaS!, 0) / w;
  }
  return known.reduce((a, j) => a + j.progress!, 0) / known.length;
}

export const percent = (p: number | null): number | null => (p === null ? null : Math.round(p * 100));
const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export function buttonLabel(batch: BatchState, shown: number | null, jobs: StoreJob[], recent: FinishedJob[]): string {
  if (batch.size > 1) {
    const pct = percent(shown);
    return `${batch.done} of ${batch.size} background jobs finished` + (pct === null ? '' : `, ${pct}%`);
  }
  if (jobs.length > 0) return `${plural(jobs.length, 'background job', 'background jobs')} running`;
  if (recent.length === 0) return 'Background jobs: nothing running';
  return 'Recent background jobs';
}

export function moodText(mood: Mood, running: number): string {
  switch (mood) {
    case 'error':
      return 'A job failed.';
    case 'ask':
      return 'Ruxo needs you';
    case 'work':
      return `${plural(running, 'job', 'jobs')} running`;
    case 'done':
      return 'Done.';
    default:
      return 'Nothing running.';
  }
}

/** "~42 s", "~1 min", "~1 h 30 min"; empty for values that are not finite or negative. */
export function etaText(seconds: number | null | undefined): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '';
  if (seconds < 60) return `~${Math.round(seconds)} s`;
  const m = Math.round(seconds / 60);
  if (m < 60) return `~${m} min`;
  const h = Math.floor(m / 60);
  const rest = m % 60;
  return `~${h} h` + (rest ? ` ${rest} min` : '');
}

export const SYNC_PHASES: Record<string, string> = {
  probe: 'Reading clips',
  decode: 'Decoding audio',
  measure: 'Measuring pairs',
  solve: 'Solving',
  gate: 'Checking thresholds',
  refine: 'Refining',
};

export function phaseLabel(j: Pick<StoreJob, 'kind' | 'phase'>): string {
  if (!j.phase) return '';
  return j.kind === 'sync.run' ? (SYNC_PHASES[j.phase] ?? j.phase) : j.phase;
}

const STATE_WORDS: Record<string, string> = { queued: 'Queued', paused: 'Paused', suspended: 'Suspended' };

export function rowTitle(j: StoreJob): string {
  const word = j.state ? STATE_WORDS[j.state] : undefined;
  return word ? `${j.label} · ${word}` : j.label;
}

/** The row's meta line: phase, then percent and ETA. */
export function metaLine(j: StoreJob): string {
  const parts: string[] = [];
  const phase = phaseLabel(j);
  if (phase) parts.push(phase);
  const pct = percent(j.progress);
  if (pct !== null) parts.push(`${pct}%` + ((j.etaS ?? 0) > 0 ? ` · ${etaText(j.etaS)}` : ''));
  return parts.join(' · ');
}

export const CONFORM_TOOLTIP =
  "Conform can't be cancelled: playback, review and export need it. It pauses by itself while a card is copying.";
export const CANCEL_ARMED_TOOLTIP = 'Click again to cancel. What has already been copied is deleted.';
export const cancelArmedLabel = (label: string) => `Confirm cancelling ${label}. What has already been copied is deleted.`;

/** The folded row of several conform jobs. */
export function conformTitle(members: StoreJob[], batch: BatchState): string {
  if (members.some((j) => j.state === 'running' || j.state === undefined)) {
    return `Conforming ${batch.done} of ${plural(batch.size || members.length, 'clip', 'clips')}`;
  }
  if (members.every((j) => j.state === 'suspended')) return 'Paused while copying';
  return 'Queued';
}
