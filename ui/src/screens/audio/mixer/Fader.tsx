// The mixer's upright fader: a horizontal range input turned a quarter turn up inside a slot of
// the upright size. Both engines the interface meets draw it so: Chromium, and the desktop
// window's WebKitGTK, which takes no vertical writing mode on a range input and would draw a
// level slider squeezed across the slot, its thumb at one height whatever the level.
import type { InputHTMLAttributes } from 'react';
import { FADER } from './format';

/** A fader over the mixer's gain range (its value, label, handlers and the rest as an input's). */
export function Fader(p: Omit<InputHTMLAttributes<HTMLInputElement>, 'type' | 'min' | 'max' | 'step' | 'className'>) {
  return (
    <span className="fader-slot">
      <input {...p} className="fader" type="range" aria-orientation="vertical" min={FADER.min} max={FADER.max} step={FADER.step} />
    </span>
  );
}
