// The keyboard conventions shared by every screen: undo scopes and the Space toggle.
import { useRef } from 'react';
import { isInside, isTextField, ownsSpace } from './dom';
import { topModal } from './layers';
import { useWindowListener } from './listen';

export interface UndoScope {
  /** the scope's element */
  element(): Element | null;
  /** the scope counts itself active (pointer over it, say) */
  active?(): boolean;
}

/** "undo", "redo" or null: Command or Control with "z", Shift for redo, when the scope gets it. */
export function undoKey(e: KeyboardEvent, scope: UndoScope): 'undo' | 'redo' | null {
  if (!(e.metaKey || e.ctrlKey) || e.key.toLowerCase() !== 'z' || e.defaultPrevented) return null;
  const target = e.target instanceof Element ? e.target : null;
  if (isTextField(target)) return null;
  const el = scope.element();
  if (!el) return null;
  const top = topModal();
  if (top && !isInside(top, el)) return null;
  if (!(target && isInside(el, target)) && !scope.active?.()) return null;
  return e.shiftKey ? 'redo' : 'undo';
}

const isSpace = (e: KeyboardEvent) => e.key === ' ' || e.code === 'Space';

/**
 * The Space toggle, listening to the window while the component is mounted: a press without
 * Command, Control or Alt, not yet handled, on no control that acts on Space itself (a button,
 * a field, a select) and accepted by `accept`, toggles once; auto-repeats are swallowed while
 * the key is held. `accept` and `toggle` are those of the latest render.
 */
export function useSpaceToggle(accept: (e: KeyboardEvent) => boolean, toggle: () => void): void {
  const held = useRef(false);
  useWindowListener('keydown', (e) => {
    if (!isSpace(e) || e.metaKey || e.ctrlKey || e.altKey || e.defaultPrevented) return;
    if (held.current || e.repeat) {
      if (held.current) e.preventDefault();
      return;
    }
    if (ownsSpace(e.target instanceof Element ? e.target : null) || !accept(e)) return;
    e.preventDefault();
    held.current = true;
    toggle();
  });
  useWindowListener('keyup', (e) => {
    if (isSpace(e)) held.current = false;
  });
}
