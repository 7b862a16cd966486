// The tour's provider: holds the state machine, saves the progress and renders the tour's layer
// with the card of the step shown.
import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useFeatureFlags } from '../api/flags';
import { chapterById, resolveStep, type Step, type TourSettings } from './chapters';
import { loadProgress, saveProgress } from './progress';
import * as model from './tourModel';
import { TourCard, TourLayer } from './TourCard';
import { findTarget } from './findTarget';
import { ScrollMemory } from './scrollMemory';

export interface TourApi {
  active: string | null;
  stepIndex: number;
  step: Step | null;
  startChapter(id: string): void;
  autoStartChapter(id: string): void;
  queueMoment(id: string): void;
  next(): void;
  back(): void;
  exit(): void;
  resetAndRestart(): void;
  hasSeen(id: string): boolean;
  /** the open project, for the folder tree (null on Home) */
  setProject(name: string | null): void;
}

const TourContext = createContext<TourApi | null>(null);

export const REFRAME_KEY = 'ruxo.cuts.reframe';

function reframeOn(): boolean {
  try {
    const v = localStorage.getItem(REFRAME_KEY);
    return v === null || v === '1';
  } catch {
    return true;
  }
}

/** A moment can show when one of its steps has its target on the page; chapters always can. */
export function tourReady(id: string, settings: TourSettings): boolean {
  const c = chapterById(id);
  if (!c) return false;
  if (c.kind === 'chapter') return true;
  return c.steps.some((src) => {
    const st = resolveStep(src, settings);
    return st.target !== null && (st.revealSection || findTarget(st.target) !== null);
  });
}

export function TourProvider({ children }: { children: ReactNode }) {
  const flags = useFeatureFlags();
  const [state, setState] = useState<model.TourState>(() => model.initialTour(loadProgress()));
  const [project, setProject] = useState<string | null>(null);
  const stateRef = useRef(state);
  const direction = useRef<1 | -1>(1);
  // the card of the step shown and its Next button
  const card = useRef<HTMLDivElement>(null);
  const next = useRef<HTMLButtonElement>(null);
  // what the steps scrolled goes back when the chapter or moment ends
  const scrolls = useMemo(() => new ScrollMemory(), []);
  const settings: TourSettings = { crowd: flags.crowd, reframe: reframeOn() };
  // the settings of the last render, for the chapters' readiness asked from handlers
  const settingsRef = useRef<TourSettings>(settings);
  useLayoutEffect(() => {
    settingsRef.current = settings;
  });

  const apply = useCallback((f: (s: model.TourState) => model.TourState) => {
    const before = stateRef.current;
    const after = f(before);
    if (after === before) return;
    if (before.active && after.active !== before.active) scrolls.restore();
    stateRef.current = after;
    if (after.seen !== before.seen) saveProgress(after.seen);
    setState(after);
  }, [scrolls]);

  const env = useMemo<model.TourEnv>(() => ({ ready: (id) => tourReady(id, settingsRef.current) }), []);

  const api = useMemo<Omit<TourApi, 'active' | 'stepIndex' | 'step'>>(
    () => ({
      startChapter: (id) => apply((s) => model.startChapter(s, id)),
      autoStartChapter: (id) => apply((s) => model.autoStartChapter(s, id)),
      queueMoment: (id) => apply((s) => model.queueMoment(s, id, env)),
      next: () => {
        direction.current = 1;
        apply((s) => model.next(s, env));
      },
      back: () => {
        direction.current = -1;
        apply(model.back);
      },
      exit: () => apply((s) => model.exit(s, env)),
      resetAndRestart: () => {
        direction.current = 1;
        apply(model.resetAndRestart);
      },
      hasSeen: (id) => stateRef.current.seen.includes(id),
      setProject,
    }),
    [apply, env],
  );

  const chapter = state.active ? chapterById(state.active) : undefined;
  const src = chapter?.steps[state.stepIndex];
  const step = src ? resolveStep(src, settings) : null;
  const value = useMemo<TourApi>(() => ({ ...api, active: state.active, stepIndex: state.stepIndex, step }), [api, state.active, state.stepIndex, step]);

  // a missing target moves on in the direction of travel; going back below the first step
  // (or past the last) ends the chapter
  const skip = useCallback(() => {
    apply((s) => {
      if (direction.current === -1 && s.stepIndex > 0) return { ...s, stepIndex: s.stepIndex - 1 };
      direction.current = 1;
      return model.next(s, env);
    });
  }, [apply, env]);

  useEffect(() => {
    // the state may change below this provider before a step is drawn: keep the ref current
    stateRef.current = state;
  }, [state]);

  return (
    <TourContext.Provider value={value}>
      {children}
      {chapter && step && (
        <TourLayer card={card} next={next} onNext={api.next} onBack={api.back} onExit={api.exit}>
          <TourCard
            key={`${chapter.id}:${state.stepIndex}`}
            chapter={chapter}
            step={step}
            index={state.stepIndex}
            project={project}
            scrolls={scrolls}
            card={card}
            next={next}
            onNext={api.next}
            onBack={api.back}
            onExit={api.exit}
            onMissing={skip}
          />
        </TourLayer>
      )}
    </TourContext.Provider>
  );
}

export function useTour(): TourApi {
  const t = useContext(TourContext);
  if (!t) throw new Error('useTour must be used inside TourProvider');
  return t;
}
