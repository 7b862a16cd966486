// The page's one focus manager, the open-modal count and the keyboard conventions shared by
// every screen (undo scopes, the Space toggle).
import { ancestorsOf, closestDialog, documentOrder, isInside, isModal, isTextField, isVisible, tabCycle, topMostModal, visibleModals } from './dom';

// ---- open-modal count (the video wall hides while it is above 0) ----

const modalCounts = new Map<string, number>();
const countListeners = new Set<() => void>();

/** Counts one open modal under `key` until the returned function is called. */
export function holdModal(key = ''): () => void {
  modalCounts.set(key, (modalCounts.get(key) ?? 0) + 1);
  countListeners.forEach((l) => l());
  let held = true;
  return () => {
    if (!held) return;
    held = false;
    modalCounts.set(key, (modalCounts.get(key) ?? 1) - 1);
    countListeners.forEach((l) => l());
  };
}

/** Open modals under `key`, or in all when no key is given. */
export function openModalCount(key?: string): number {
  if (key !== undefined) return modalCounts.get(key) ?? 0;
  let n = 0;
  for (const v of modalCounts.values()) n += v;
  return n;
}

export function subscribeModalCount(l: () => void): () => void {
  countListeners.add(l);
  return () => countListeners.delete(l);
}

// ---- focus manager ----

type ModalListener = (top: Element | null) => void;

class FocusManager {
  private users = 0;
  private observer: MutationObserver | null = null;
  private modals: Element[] = [];
  private top: Element | null = null;
  private lastFocused: Element | null = null;
  private listeners = new Set<ModalListener>();

  acquire(): () => void {
    if (this.users++ === 0) this.start();
    let held = true;
    return () => {
      if (!held) return;
      held = false;
      if (--this.users === 0) this.stop();
    };
  }

  onModalChange(l: ModalListener): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  /** The element focused last (outside the body). */
  last(): Element | null {
    return this.lastFocused;
  }

  private start(): void {
    this.observer = new MutationObserver((records) => {
      this.recover(records);
      this.check();
    });
    this.observer.observe(document.body, {
      childList: true,
      subtree: true,
      attributes: true,
      attributeFilter: ['aria-modal', 'role', 'hidden', 'inert', 'data-section-hidden', 'style', 'class'],
    });
    document.addEventListener('focusin', this.onFocusIn, true);
    document.addEventListener('focusout', this.onFocusOut, true);
    document.addEventListener('keydown', this.onKeyDown, true);
    this.check();
  }

  private stop(): void {
    this.observer?.disconnect();
    this.observer = null;
    document.removeEventListener('focusin', this.onFocusIn, true);
    document.removeEventListener('focusout', this.onFocusOut, true);
    document.removeEventListener('keydown', this.onKeyDown, true);
  }

  private onFocusIn = (e: FocusEvent) => {
    if (e.target instanceof Element && e.target !== document.body) this.lastFocused = e.target;
  };

  /**
   * A focused control that is disabled or hidden would leave the focus on the page's body: it
   * goes to the nearest control instead, read once the change is done. A control the user left
   * for the page's background is forgotten, so that its leaving later moves nothing. A control
   * that leaves the document is not told here: not every browser blurs it (see `recover`).
   */
  private onFocusOut = (e: FocusEvent) => {
    if (e.relatedTarget !== null || !(e.target instanceof Element) || e.target === document.body) return;
    const left = e.target;
    const trail = ancestorsOf(left);
    queueMicrotask(() => {
      const active = document.activeElement;
      if ((active && active !== document.body) || !left.isConnected) return;
      if (!(left as HTMLButtonElement).disabled && isVisible(left)) {
        if (this.lastFocused === left) this.lastFocused = null;
        return;
      }
      // a modal's own controls are left to the modal: a closing one gives the focus back itself
      const holder = closestDialog(left);
      if (!(holder && isModal(holder))) focusNearest(trail);
    });
  };

  /**
   * The focused control left the document (its panel closed, the control replaced) and the focus
   * fell to the page's body, which not every browser tells with an event: the focus goes to the
   * nearest control of the place it was removed from, within the top-most modal. A closing modal
   * gives the focus back itself (to what opened it).
   */
  private recover(records: readonly MutationRecord[]): void {
    const last = this.lastFocused;
    if (!last || last.isConnected || document.activeElement !== document.body) return;
    const holder = closestDialog(last);
    if (holder && isModal(holder) && !holder.isConnected) return;
    for (const r of records) {
      if (!(r.target instanceof Element) || !r.target.isConnected) continue;
      if (![...r.removedNodes].some((n) => n === last || n.contains(last))) continue;
      focusNearest([r.target, ...ancestorsOf(r.target)]);
      return;
    }
  }

  /** Moves focus into the top-most modal when the set of modals changes. */
  check(): void {
    const modals = visibleModals();
    const top = topMostModal();
    const changed = top !== this.top || modals.length !== this.modals.length || modals.some((m, i) => m !== this.modals[i]);
    this.modals = modals;
    this.top = top;
    if (changed && top) {
      const active = document.activeElement;
      if (!active || !isInside(top, active)) focusModal(top);
    }
    if (changed) this.listeners.forEach((l) => l(top));
  }

  private onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== 'Tab' || e.defaultPrevented) return;
    const modal = topMostModal();
    if (!modal) return;
    e.preventDefault();
    moveTab(modal, e.shiftKey ? -1 : 1);
  };
}

function focusModal(modal: Element): void {
  const first = tabCycle(modal)[0];
  if (first) {
    first.focus();
    if (document.activeElement === first) return;
  }
  focusPanel(modal);
}

function focusPanel(modal: Element): void {
  if (!(modal instanceof HTMLElement)) return;
  if (!modal.hasAttribute('tabindex')) modal.setAttribute('tabindex', '-1');
  modal.setAttribute('data-modal-panel', '');
  modal.focus();
}

/** Tab or Shift+Tab inside the modal's cycle, wrapping; elements that refuse focus are skipped. */
export function moveTab(modal: Element, dir: 1 | -1): void {
  const cycle = tabCycle(modal);
  if (cycle.length === 0) {
    focusPanel(modal);
    return;
  }
  const active = document.activeElement;
  let start: number;
  const at = active ? cycle.indexOf(active as HTMLElement) : -1;
  if (at >= 0) start = at + dir;
  else if (!active || active === document.body || active === modal) start = dir > 0 ? 0 : cycle.length - 1;
  else {
    // from outside the cycle: the nearest following (or preceding) element in document order
    const after = cycle.findIndex((el) => documentOrder(active, el) < 0);
    start = dir > 0 ? (after < 0 ? 0 : after) : (after < 0 ? cycle.length : after) - 1;
  }
  for (let i = 0; i < cycle.length; i++) {
    const el = cycle[(((start + dir * i) % cycle.length) + cycle.length) % cycle.length];
    el.focus();
    if (document.activeElement === el) return;
  }
  focusPanel(modal);
}

export const focusManager = new FocusManager();

// ---- undo and Space ----

/**
 * Focuses the first control of the nearest element of `trail` (ancestors, innermost first)
 * that is still shown, within the top-most modal when one is open; else that modal. Whether a
 * control took the focus.
 */
export function focusNearest(trail: readonly Element[]): boolean {
  const top = topMostModal();
  for (const el of trail) {
    if (!el.isConnected || !isVisible(el)) continue;
    if (top && !isInside(top, el)) break;
    for (const c of tabCycle(el)) {
      c.focus();
      if (document.activeElement === c) return true;
    }
  }
  if (top) focusModal(top);
  return false;
}

/**
 * Where focus goes when a dialog closes: back to `previous` when it is shown and no other modal
 * lies over it (a dialog opened from another gives the focus back inside that one); when it is
 * gone, to the nearest control of `trail` (its ancestors when the dialog opened), within the
 * top-most modal left.
 */
export function restoreFocus(previous: Element | null, trail: readonly Element[] = []): void {
  const top = topMostModal();
  if ((!top || isInside(top, previous)) && previous instanceof HTMLElement && previous.isConnected && isVisible(previous)) {
    previous.focus();
    if (document.activeElement === previous) return;
  }
  focusNearest(trail);
}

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
  const top = topMostModal();
  if (top && !isInside(top, el)) return null;
  if (!(target && isInside(el, target)) && !scope.active?.()) return null;
  return e.shiftKey ? 'redo' : 'undo';
}

/**
 * The Space toggle: a press without Command, Control or Alt, not yet handled and accepted
 * by `accept`, toggles once; auto-repeats are swallowed while the key is held.
 */
export function listenSpaceToggle(target: EventTarget, accept: (e: KeyboardEvent) => boolean, toggle: () => void): () => void {
  let held = false;
  const isSpace = (e: KeyboardEvent) => e.key === ' ' || e.code === 'Space';
  const down = (ev: Event) => {
    const e = ev as KeyboardEvent;
    if (!isSpace(e) || e.metaKey || e.ctrlKey || e.altKey || e.defaultPrevented) return;
    if (held || e.repeat) {
      if (held) e.preventDefault();
      return;
    }
    if (!accept(e)) return;
    e.preventDefault();
    held = true;
    toggle();
  };
  const up = (ev: Event) => {
    if (isSpace(ev as KeyboardEvent)) held = false;
  };
  target.addEventListener('keydown', down);
  target.addEventListener('keyup', up);
  return () => {
    target.removeEventListener('keydown', down);
    target.removeEventListener('keyup', up);
  };
}

export { closestDialog };
