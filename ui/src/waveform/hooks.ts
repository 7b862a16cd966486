// Views' hooks on the page's beat grid store and the session colour bands (cached per project
// and point count).
import { useEffect, useState, useSyncExternalStore } from 'react';
import { getSessionColorBands } from '../api/client';
import type { Bands } from './bands';
import type { GridState } from './beatgridStore';
import { beatgridStore } from './grids';

const LOADING: GridState = { status: 'loading', grid: null };

/** A beat grid while the view shows it (null device: none). */
export function useBeatgrid(project: string, device: string | null, clip: string): GridState {
  useEffect(() => (device ? beatgridStore.take(project, device, clip) : undefined), [project, device, clip]);
  return useSyncExternalStore(
    (fn) => (device ? beatgridStore.subscribe(project, device, clip, fn) : () => {}),
    () => (device ? beatgridStore.get(project, device, clip) : LOADING),
  );
}

// raw band series per project and point count (the colours depend on the drawn width)
const bandCache = new Map<string, Promise<Bands | null>>();

function sessionBands(project: string, points: number): Promise<Bands | null> {
  const key = JSON.stringify([project, points]);
  let hit = bandCache.get(key);
  if (!hit) {
    hit = getSessionColorBands(project, points).then((b) =>
      b && Array.isArray(b.low) && Array.isArray(b.mid) && Array.isArray(b.high) ? { low: b.low, mid: b.mid, high: b.high } : null,
    );
    hit.catch(() => bandCache.delete(key));
    bandCache.set(key, hit);
  }
  return hit;
}

/** Forgets a project's bands (a new DJ feed, a finished warm-up). */
export function clearSessionBands(project: string): void {
  for (const k of [...bandCache.keys()]) if ((JSON.parse(k) as [string])[0] === project) bandCache.delete(k);
}

/** The session's colour bands for `points` columns; null until known or when there are none. */
export function useSessionBands(project: string, points: number, epoch = 0): Bands | null {
  const [bands, setBands] = useState<Bands | null>(null);
  useEffect(() => {
    if (points <= 0) return;
    let live = true;
    sessionBands(project, points).then(
      (b) => live && setBands(b),
      () => live && setBands(null),
    );
    return () => {
      live = false;
    };
  }, [project, points, epoch]);
  return bands;
}
