// The mixer's upright fader: a horizontal range input turned a quarter turn up inside a slot of
// the upright size. Both engines the interface meets draw it so: Chromium, and the desktop
// window's WebKitGTK, which takes no vertical writing mode on a range input and would draw a
// level slider squeezed across the slot, its thumb at one height whatever the level.
import type { InputHTMLAttributes } from 'react';
import { unavailableControl } from '../../../kit/busy';
import { FADER } from './format';

/** What a fader takes: an input's value, label, handlers and the rest, and whether it is unavailable. */
export interface FaderProps extends Omit<InputHTMLAttributes<HTMLInputElement>, 'type' | 'min' | 'max' | 'step' | 'className' | 'disabled'> {
  /** the fader keeps the focus, says it is disabled and takes no drag or key */
  unavailable?: boolean;
}

/** A fader over the mixer's gain range (its value, label, handlers and the rest as an input's). */
export function Fader({ unavailable = false, ...p }: FaderProps) {
  return (
    <span className="fader-slot">
      <input {...p} {...unavailableControl(unavailable)} className="fader" type="range" aria-orientation="vertical" min={FADER.min} max={FADER.max} step={FADER.step} />
    </span>
  );
}
