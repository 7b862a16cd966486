// The room's clock and line: read every 30 s (or the debug clock), a new line every 240 s while
// the room is enabled (window visible and focused, motion not reduced).
import { useEffect, useEffectEvent, useRef, useState } from 'react';
import { ACTIVITY_KEY, CLOCK_KEY, CLOCK_READ_MS, LAST_LINE_KEY, parseClock, slotAt, startLine, swapLine, SWAP_CHOICE_MS, SWAP_END_MS, SWAP_EVERY_MS, SWAP_RETRY_MS, type RoomLine } from './roomLine';
import type { Slot } from './slots';

const read = (k: string) => {
  try {
    return localStorage.getItem(k);
  } catch {
    return null;
  }
};

function hourNow(): number {
  return parseClock(read(CLOCK_KEY))?.hour ?? new Date().getHours();
}

function enabledNow(): boolean {
  return document.visibilityState === 'visible' && document.hasFocus() && !window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

const never = () => false;

export function useRoomLine(busy: () => boolean = never): { slot: Slot; hour: number; line: RoomLine; swapping: boolean } {
  const [hour, setHour] = useState(hourNow);
  const slot = slotAt(hour);
  const [line, setLine] = useState<RoomLine>(() => startLine(slot, read(LAST_LINE_KEY), read(ACTIVITY_KEY), Math.random));
  const [swapping, setSwapping] = useState(false);
  const lastSlotLine = useRef<string | null>(line.activity ? null : line.line);

  useEffect(() => {
    try {
      localStorage.setItem(LAST_LINE_KEY, line.line);
    } catch {
      // not remembered
    }
    if (!line.activity) lastSlotLine.current = line.line;
  }, [line]);

  useEffect(() => {
    const t = setInterval(() => setHour(hourNow()), CLOCK_READ_MS);
    return () => clearInterval(t);
  }, []);

  // the next line follows the slot and line of the latest render, whenever its timer fires
  const nextLine = useEffectEvent(() => swapLine(slot, line.activity, lastSlotLine.current, Math.random));

  useEffect(() => {
    const timers: ReturnType<typeof setTimeout>[] = [];
    const later = (fn: () => void, ms: number) => timers.push(setTimeout(fn, ms));
    const swap = () => {
      if (!enabledNow()) return later(swap, SWAP_EVERY_MS);
      if (busy()) return later(swap, SWAP_RETRY_MS);
      setSwapping(true);
      later(() => {
        setLine(nextLine());
        later(() => {
          setSwapping(false);
          later(swap, SWAP_EVERY_MS);
        }, SWAP_END_MS);
      }, SWAP_CHOICE_MS);
    };
    later(swap, SWAP_EVERY_MS);
    return () => timers.forEach(clearTimeout);
  }, [busy]);

  return { slot, hour, line, swapping };
}
