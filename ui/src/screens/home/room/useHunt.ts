// Runs the pointer hunt in animation frames over the room element: the pointer in room units,
// the eyes smoothed toward it, the loop asleep once the mascot is home and the pointer still.
// With reduced motion or a hidden window nothing moves.
import { useCallback, useEffect, useEffectEvent, useRef, useState, type RefObject } from 'react';
import { gaze, huntAsleep, huntBusy, parsePointer, smooth, startHunt, stepHunt, type Hunt, type Point } from './hunt';

export const POINTER_KEY = 'ruxo.debug.pointer';
/** Pixels per room unit for a mascot drawn `size` pixels tall: its standing head at mid-height. */
export const pxPerUnit = (size: number) => size / 316;
const GAZE_TAU_MS = 120;
const MAX_DT_MS = 50;

export interface HuntView {
  hunt: Hunt;
  /** eyes, -1..1 each, y up */
  look: Point;
  /** pixels from the mascot's home */
  offsetPx: number;
}

const stillNow = () => window.matchMedia('(prefers-reduced-motion: reduce)').matches || document.visibilityState !== 'visible';

function debugPointer(): Point | null {
  try {
    return parsePointer(localStorage.getItem(POINTER_KEY));
  } catch {
    return null;
  }
}

/**
 * `room` is the element whose pointer the mascot hunts, `stage` the box the mascot stands in
 * (its padded bottom is the floor, its centre home). `onAlmost` hears the third missed swipe.
 */
export function useHunt(room: RefObject<HTMLElement | null>, stage: RefObject<HTMLElement | null>, size: number, onAlmost: () => void): { view: HuntView; busy: () => boolean } {
  const k = pxPerUnit(size);
  const [view, setView] = useState<HuntView>(() => ({ hunt: startHunt(0, 0), look: { x: 0, y: 0 }, offsetPx: 0 }));
  const huntRef = useRef<Hunt | null>(null);
  const almost = useEffectEvent(() => onAlmost());

  useEffect(() => {
    const el = room.current;
    if (!el) return;
    const fixed = debugPointer();
    let pointer: Point | null = fixed;
    let movedAt = performance.now();
    let last = movedAt;
    let look: Point = { x: 0, y: 0 };
    let frame = 0;
    // the room's geometry in units: the floor's length and home
    const geometry = () => {
      const r = el.getBoundingClientRect();
      // the stage is not moved with the mascot: its centre is home, its padded bottom the floor
      const st = stage.current;
      const s = st?.getBoundingClientRect() ?? r;
      const pad = st ? parseFloat(getComputedStyle(st).paddingBottom) || 0 : 0;
      return { left: r.left, floor: s.bottom - pad, width: r.width / k, home: (s.left + s.width / 2 - r.left) / k };
    };
    const toUnits = (e: PointerEvent): Point => {
      const g = geometry();
      return { x: (e.clientX - g.left) / k, y: (g.floor - e.clientY) / k };
    };
    const tick = () => {
      frame = 0;
      const now = performance.now();
      const dt = Math.min(MAX_DT_MS, now - last);
      last = now;
      if (stillNow()) return;
      if (fixed) movedAt = now;
      const g = geometry();
      let h = huntRef.current ?? startHunt(g.home, now);
      if (h.mode === 'idle' && h.x === h.homeX) h = { ...h, x: g.home, homeX: g.home };
      const r = stepHunt(h, dt, { now, pointer, movedAt, width: g.width });
      huntRef.current = r.hunt;
      if (r.almost) almost();
      const aim = gaze(r.hunt, pointer);
      look = { x: smooth(look.x, aim.x, dt, GAZE_TAU_MS), y: smooth(look.y, aim.y, dt, GAZE_TAU_MS) };
      setView({ hunt: r.hunt, look, offsetPx: (r.hunt.x - r.hunt.homeX) * k });
      if (!huntAsleep(r.hunt, { now, pointer, movedAt })) frame = requestAnimationFrame(tick);
    };
    const wake = () => {
      if (frame === 0 && !stillNow()) {
        last = performance.now();
        frame = requestAnimationFrame(tick);
      }
    };
    const onMove = (e: PointerEvent) => {
      if (fixed) return;
      pointer = toUnits(e);
      movedAt = performance.now();
      wake();
    };
    const onLeave = () => {
      if (fixed) return;
      pointer = null;
      wake();
    };
    el.addEventListener('pointermove', onMove);
    el.addEventListener('pointerleave', onLeave);
    document.addEventListener('visibilitychange', wake);
    if (fixed) wake();
    return () => {
      el.removeEventListener('pointermove', onMove);
      el.removeEventListener('pointerleave', onLeave);
      document.removeEventListener('visibilitychange', wake);
      if (frame) cancelAnimationFrame(frame);
    };
  }, [room, stage, k]);

  const busy = useCallback(() => (huntRef.current ? huntBusy(huntRef.current) : false), []);
  return { view, busy };
}
