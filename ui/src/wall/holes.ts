// The page-wide registry of elements the native wall must leave uncovered (menus, popovers,
// cell furniture). Furniture registers while it is shown, so a closed menu never blinds the wall.
import { useEffect, type RefObject } from 'react';

const holes = new Set<Element>();
const listeners = new Set<() => void>();

export function addHole(el: Element): () => void {
  holes.add(el);
  listeners.forEach((l) => l());
  return () => {
    if (holes.delete(el)) listeners.forEach((l) => l());
  };
}

/** The registered holes; an element no longer in the document is dropped with one log line. */
export function holeElements(): Element[] {
  for (const el of [...holes]) {
    if (!el.isConnected) {
      holes.delete(el);
      console.warn('[compositor] buco staccato dalla pagina: tolto dal registro');
    }
  }
  return [...holes];
}

export function subscribeHoles(l: () => void): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}

/** Registers the element as a hole while `shown` is true. */
export function useWallHole(ref: RefObject<Element | null>, shown = true): void {
  useEffect(() => {
    const el = ref.current;
    if (!shown || !el) return;
    return addHole(el);
  }, [ref, shown]);
}
