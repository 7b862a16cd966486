// The tour's state machine: which chapter or moment shows, its step, and the moments waiting.
// Pure: readiness is a predicate passed in, and progress is part of the state.
import { chapterById, pairedChapter, PAIRS } from './chapters';

export interface TourState {
  active: string | null;
  stepIndex: number;
  queue: readonly string[];
  seen: readonly string[];
}

export interface TourEnv {
  /** a moment is ready when one of its steps can show; chapters always are */
  ready(id: string): boolean;
}

export const initialTour = (seen: readonly string[] = []): TourState => ({ active: null, stepIndex: 0, queue: [], seen });

const stepCount = (id: string | null) => (id ? (chapterById(id)?.steps.length ?? 0) : 0);

export function startChapter(s: TourState, id: string): TourState {
  if (!chapterById(id)) return s;
  return { ...s, active: id, stepIndex: 0 };
}

export function autoStartChapter(s: TourState, id: string): TourState {
  return s.active || s.seen.includes(id) ? s : startChapter(s, id);
}

export function queueMoment(s: TourState, id: string, env: TourEnv): TourState {
  if (!chapterById(id) || s.seen.includes(id) || s.active === id) return s;
  const chapter = pairedChapter(id);
  if (chapter && !s.seen.includes(chapter)) return s;
  if (s.active) return s.queue.includes(id) ? s : { ...s, queue: [...s.queue, id] };
  return env.ready(id) ? startChapter(s, id) : s;
}

/** Marks the active one seen (with its paired moment), then starts the first ready queued moment. */
export function finish(s: TourState, env: TourEnv): TourState {
  const seen = [...s.seen];
  const mark = (id: string | undefined) => id && !seen.includes(id) && seen.push(id);
  mark(s.active ?? undefined);
  if (s.active) mark(PAIRS[s.active]);
  const queue = [...s.queue];
  while (queue.length > 0) {
    const id = queue.shift()!;
    if (!seen.includes(id) && env.ready(id)) return { active: id, stepIndex: 0, queue, seen };
  }
  return { active: null, stepIndex: 0, queue: [], seen };
}

export function next(s: TourState, env: TourEnv): TourState {
  if (!s.active) return s;
  return s.stepIndex + 1 >= stepCount(s.active) ? finish(s, env) : { ...s, stepIndex: s.stepIndex + 1 };
}

export function back(s: TourState): TourState {
  return s.active && s.stepIndex > 0 ? { ...s, stepIndex: s.stepIndex - 1 } : s;
}

export const exit = finish;

export function resetAndRestart(_s: TourState): TourState {
  return { active: 'start', stepIndex: 0, queue: [], seen: [] };
}
