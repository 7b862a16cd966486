// The mixer's gestures: a drag, or a key pressed or held, is one gesture from its first change to
// the release of the pointer or the key (or the control losing focus), so that undo takes it back
// in one step however many values it passed through.
import { useLayoutEffect, useRef, type KeyboardEvent } from 'react';

/** The keys with which a slider changes its value. */
const STEP_KEYS = new Set(['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'PageUp', 'PageDown', 'Home', 'End']);

/** A key that steps a slider, pressed without Command, Control or Alt. */
export const stepKey = (e: KeyboardEvent) => STEP_KEYS.has(e.key) && !e.metaKey && !e.ctrlKey && !e.altKey;

export interface Gesture {
  /** Starts the gesture unless one runs. */
  begin(): void;
  /** Ends the running gesture, if any. */
  end(): void;
  /** Whether a gesture runs. */
  running(): boolean;
}

/**
 * A gesture of one control, told to `send` as "start" and "end".
 *
 * The returned handlers go on the control: a pointer press or a stepping key starts the gesture
 * (a key's auto-repeats stay inside it), the pointer's or the key's release or the loss of focus
 * ends it.
 */
export function useGesture(send: (phase: 'start' | 'end') => void): Gesture & {
  handlers: { onPointerDown(): void; onPointerUp(): void; onKeyDown(e: KeyboardEvent): void; onKeyUp(e: KeyboardEvent): void; onBlur(): void };
} {
  const on = useRef(false);
  const sendRef = useRef(send);
  useLayoutEffect(() => {
    sendRef.current = send;
  });
  const begin = () => {
    if (on.current) return;
    on.current = true;
    sendRef.current('start');
  };
  const end = () => {
    if (!on.current) return;
    on.current = false;
    sendRef.current('end');
  };
  return {
    begin,
    end,
    running: () => on.current,
    handlers: {
      onPointerDown: begin,
      onPointerUp: end,
      onKeyDown: (e) => {
        if (stepKey(e)) begin();
      },
      onKeyUp: (e) => {
        if (STEP_KEYS.has(e.key)) end();
      },
      onBlur: end,
    },
  };
}
