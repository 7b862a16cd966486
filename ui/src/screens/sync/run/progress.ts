// The run's progress figure from its phase counts.
import { SYNC_PHASES } from '../../../live/jobCenter';
import type { StoreJob } from '../../../live/jobsStore';

export const PHASES: readonly (readonly [string, number])[] = [
  ['probe', 5],
  ['decode', 30],
  ['measure', 36],
  ['solve', 1],
  ['gate', 23],
  ['refine', 5],
];
const WEIGHTED = new Set(PHASES.map(([p]) => p));

/** The phases' labels, the ones the Job Center shows. */
export const PHASE_LABELS: Record<string, string> = SYNC_PHASES;

export interface PhaseCount {
  phase: string;
  done: number;
  total: number;
}
export type PhaseTotals = Readonly<Record<string, { done: number; total: number }>>;

/** Merges one count into the totals: `done` only grows within a run. */
export function mergePhase(totals: PhaseTotals, c: PhaseCount): PhaseTotals {
  const prev = totals[c.phase];
  const done = Math.max(prev?.done ?? 0, Number(c.done) || 0);
  const total = Number(c.total) || 0;
  if (prev && prev.done === done && prev.total === total) return totals;
  return { ...totals, [c.phase]: { done, total } };
}

/** The figure 0..1: the largest (base + weight·clamp(done/total)) / 100 over weighted phases. */
export function progressFigure(totals: PhaseTotals): number {
  let base = 0;
  let best = 0;
  for (const [phase, weight] of PHASES) {
    const t = totals[phase];
    if (t && t.total > 0) {
      const f = (base + weight * Math.min(1, Math.max(0, t.done / t.total))) / 100;
      if (f > best) best = f;
    }
    base += weight;
  }
  return Math.min(1, best);
}

/** A running "sync.run" job's phase count, when its phase is weighted and its total above 0. */
export function jobPhaseCount(jobs: readonly StoreJob[], project: string): PhaseCount | null {
  const job = jobs.find((j) => j.kind === 'sync.run' && j.state === 'running' && (j.project === null || j.project === project));
  if (!job || !job.phase || !WEIGHTED.has(job.phase)) return null;
  const total = job.total ?? (job.phaseProgress !== null ? 1 : 0);
  if (!(total > 0)) return null;
  const done = job.phaseProgress !== null ? job.phaseProgress * total : job.done;
  return { phase: job.phase, done, total };
}

/** The stream's totals with the job's count merged in when it is further along. */
export function withJobCount(totals: PhaseTotals, job: PhaseCount | null): PhaseTotals {
  if (!job) return totals;
  const prev = totals[job.phase];
  if (prev && prev.total > 0 && prev.done / prev.total >= job.done / job.total) return totals;
  return { ...totals, [job.phase]: { done: job.done, total: job.total } };
}

/** The shown figure: capped at 0.99 and never lower than before while running. */
export function shownProgress(s: { running: boolean; figure: number; previous: number; doneFlag: boolean; synced: boolean }): number {
  if (s.running) return Math.max(s.previous, Math.min(0.99, s.figure));
  if (s.doneFlag) return 1;
  return s.synced ? 1 : 0;
}
