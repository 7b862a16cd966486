// The tutorial tour's provider. The tour itself is not part of this build: every operation
// is accepted and does nothing, and no chapter is ever active.
import { createContext, useContext, type ReactNode } from 'react';

export interface TourApi {
  /** the running chapter, or null */
  active: string | null;
  startChapter(chapter: string): void;
  queueMoment(moment: string): void;
  seen(chapter: string): boolean;
  stop(): void;
}

const idle: TourApi = {
  active: null,
  startChapter: () => {},
  queueMoment: () => {},
  seen: () => true,
  stop: () => {},
};

const TourContext = createContext<TourApi>(idle);

export function TourProvider({ children }: { children: ReactNode }) {
  return <TourContext.Provider value={idle}>{children}</TourContext.Provider>;
}

export function useTour(): TourApi {
  return useContext(TourContext);
}
