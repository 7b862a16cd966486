// The layers over the page (dialogs, menus, popovers, the tour's card) in one stack, in the order
// they opened, and the page's one focus manager, which acts on it. The stack alone says whether
// a modal is open and which layer is on top, and it draws the modals in its order. The manager
// gives Escape to the top layer, keeps Tab inside the top modal, closes a modal on a press on its
// backdrop and a popup on a press outside it or when the focus leaves it, and decides where the
// focus goes when a layer or a focused control goes away: back to the control that opened the
// layer, or to the control nearest the one the user was on, never to the page's body.
import { useLayoutEffect, useRef, useState, type RefObject } from 'react';
import { ancestorsOf, arrivalOrder, closestDialog, documentOrder, FOCUSABLE, isFocusable, isInside, isModal, isTab, isVisible, tabCycle, type Focusable } from './dom';

/** The z-index of the lowest modal's backdrop; each modal above it is drawn one higher. */
export const MODAL_Z = 100;

/**
 * What a modal's panel element takes when it is drawn by its owner, not by the kit's Dialog (the
 * tour's card): its role, and a place for the focus, so that a press on its text keeps the focus
 * in it.
 */
export const MODAL_PANEL = { role: 'dialog', 'aria-modal': true, tabIndex: -1 } as const;

export interface LayerOptions {
  /** A modal (a dialog, the tour's card) keeps the page out of reach; a popup (a menu, a popover) does not. */
  modal: boolean;
  /** Escape while the layer is on top; a layer without it keeps Escape from the page all the same. */
  onEscape?: () => void;
  /** A modal: a press on its backdrop. A popup: a press outside it, or the focus leaving it. */
  onDismiss?: () => void;
  /**
   * A menu: its controls are one stop of the page's Tab order, the arrows moving among them;
   * Tab or Shift+Tab from any of them goes on from its button, leaving the menu (which closes).
   */
  menu?: boolean;
}

/** One layer of the stack: its panel, what opened it and what it does on Escape and dismissal. */
export class Layer {
  /** Mouse presses seen since the layer opened (a double click that opened it began before). */
  presses = 0;
  /** Whether the focus goes back to the opener when the layer closes (not after a press outside it). */
  returnFocus = true;
  private lastPanel: HTMLElement | null = null;

  constructor(
    private readonly panelRef: RefObject<HTMLElement | null>,
    private readonly backdropRef: RefObject<HTMLElement | null> | undefined,
    /** the control that opened the layer, or the one focused when it opened */
    readonly opener: Element | null,
    /** the opener's ancestors, for when it is gone by the time the layer closes */
    readonly trail: readonly Element[],
    private readonly options: () => LayerOptions,
    /** a popup's button, which counts as part of it */
    private readonly button: RefObject<HTMLElement | null> | undefined,
  ) {}

  get modal(): boolean {
    return this.options().modal;
  }

  /** The panel drawn now, if any. */
  private drawn(): HTMLElement | null {
    const el = this.panelRef.current;
    if (el) this.lastPanel = el;
    return el;
  }

  /** The layer's panel (the last one drawn, once its owner has stopped drawing it). */
  get panel(): HTMLElement | null {
    return this.drawn() ?? this.lastPanel;
  }

  get backdrop(): HTMLElement | null {
    return this.backdropRef?.current ?? null;
  }

  /** Drawn and not inside a hidden part of the page. */
  shown(): boolean {
    const el = this.drawn();
    return !!el && el.isConnected && isVisible(el);
  }

  /** Whether the element is part of the layer: in its panel (across portals) or a popup's button. */
  holds(el: Element | null): boolean {
    if (!el) return false;
    const panel = this.drawn();
    if (panel && isInside(panel, el)) return true;
    const button = this.button?.current;
    return !!button && button.contains(el);
  }

  /** A menu's button, when the layer is a menu. */
  get menuButton(): HTMLElement | null {
    return this.options().menu ? (this.button?.current ?? null) : null;
  }

  escape(): void {
    this.options().onEscape?.();
  }

  dismiss(): void {
    this.options().onDismiss?.();
  }
}

// ---- the stack ----

const stack: Layer[] = [];
const watchers = new Set<() => void>();

function changed(): void {
  let level = MODAL_Z;
  for (const l of stack) {
    if (!l.modal) continue;
    const b = l.backdrop;
    if (b) b.style.zIndex = String(level);
    level++;
  }
  watchers.forEach((w) => w());
}

/**
 * Puts the layer on top; a layer opened in the same commit as one it holds (whose effects ran
 * first) goes under it. Whether it went on top.
 */
function push(layer: Layer): boolean {
  const panel = layer.panel;
  if (panel) closedPanels.delete(panel);
  const inner = panel ? stack.findIndex((l) => l.panel !== null && l.panel !== panel && isInside(panel, l.panel)) : -1;
  if (inner < 0) stack.push(layer);
  else stack.splice(inner, 0, layer);
  changed();
  return inner < 0;
}

/**
 * Takes the layer off; once its panel has left the page, the focus goes back (see `giveBack`).
 * Its controls leaving the page are the layer's to answer from now on, not the manager's.
 */
function remove(layer: Layer): void {
  const i = stack.indexOf(layer);
  if (i < 0) return;
  stack.splice(i, 1);
  changed();
  const panel = layer.panel;
  if (panel) closedPanels.add(panel);
  queueMicrotask(() => {
    // a remount (a development double mount) keeps the panel: nothing to give back
    if (panel?.isConnected) return;
    giveBack(layer, panel);
  });
}

const shownLayers = () => stack.filter((l) => l.shown());

/** The top layer shown, if any. */
export function topLayer(): Layer | null {
  const shown = shownLayers();
  return shown[shown.length - 1] ?? null;
}

/** The panel of the top modal shown, if any. */
export function topModal(): HTMLElement | null {
  const shown = shownLayers().filter((l) => l.modal);
  return shown[shown.length - 1]?.panel ?? null;
}

/** Whether a modal is shown. */
export function modalOpen(): boolean {
  return stack.some((l) => l.modal && l.shown());
}

/** Whether any layer is shown: a modal, a menu or a popover. */
export function layerOpen(): boolean {
  return stack.some((l) => l.shown());
}

/**
 * How many modals are open, drawn or about to be (the tour's card is drawn once its target is
 * found): what the video wall hides under, told by `subscribeLayers`.
 */
export function modalCount(): number {
  return stack.filter((l) => l.modal).length;
}

/** Calls `w` whenever a layer opens or closes. */
export function subscribeLayers(w: () => void): () => void {
  watchers.add(w);
  return () => watchers.delete(w);
}

export interface UseLayerOptions extends LayerOptions {
  /** the layer is in the stack while this holds (a popup's open state); true when left out */
  open?: boolean;
  /** a modal's backdrop: drawn in the stack's order, a press on it dismisses the layer */
  backdrop?: RefObject<HTMLElement | null>;
  /** a popup's button: part of the popup, and where the focus goes back to */
  button?: RefObject<HTMLElement | null>;
  /** a modal's first focused element (else its first control, else its panel) */
  initialFocus?: RefObject<HTMLElement | null>;
}

/**
 * Keeps a layer in the stack while the component is mounted and `open` holds. A modal takes the
 * focus when it opens; whichever way the layer closes, the focus goes back to its button or to
 * the control focused when it first rendered, unless the user put the focus elsewhere meanwhile.
 * Returns the layer (null while closed).
 */
export function useLayer(panel: RefObject<HTMLElement | null>, opts: UseLayerOptions): RefObject<Layer | null> {
  const latest = useRef(opts);
  useLayoutEffect(() => {
    latest.current = opts;
  });
  // the element focused when the component first rendered (a development double mount must not
  // take the layer's own initial element for it) and its ancestors, read before the commit that
  // draws the layer may take it away
  const [origin] = useState(() => {
    const el = typeof document === 'undefined' ? null : document.activeElement;
    return el && el !== document.body ? { el, trail: ancestorsOf(el) } : null;
  });
  const layer = useRef<Layer | null>(null);
  const open = opts.open ?? true;
  const modal = opts.modal;
  useLayoutEffect(() => {
    if (!open) return;
    const o = latest.current;
    const button = o.button?.current;
    const opener = button ?? origin?.el ?? null;
    const trail = button ? ancestorsOf(button) : (origin?.trail ?? []);
    const l = new Layer(panel, o.backdrop, opener, trail, () => latest.current, o.button);
    layer.current = l;
    // a modal opened under one already open inside it (whose effects ran first) leaves it the focus
    if (push(l) && modal) {
      const el = o.initialFocus?.current ?? (panel.current ? arrivalOrder(panel.current)[0] : null);
      if (el) el.focus();
      else if (panel.current) focusPanel(panel.current);
    }
    return () => {
      if (layer.current === l) layer.current = null;
      remove(l);
    };
  }, [open, modal, panel, origin]);
  return layer;
}

// ---- where the focus goes ----

function focusPanel(panel: Element): void {
  if (!(panel instanceof HTMLElement)) return;
  if (!panel.hasAttribute('tabindex')) panel.setAttribute('tabindex', '-1');
  panel.setAttribute('data-modal-panel', '');
  panel.focus();
}

function focusModal(modal: Element): void {
  const first = tabCycle(modal)[0];
  if (first) {
    first.focus();
    if (document.activeElement === first) return;
  }
  focusPanel(modal);
}

/** Tab or Shift+Tab inside the modal's cycle, wrapping; elements that refuse focus are skipped. */
function moveTab(modal: Element, dir: 1 | -1): void {
  const cycle = tabCycle(modal);
  if (cycle.length === 0) {
    focusPanel(modal);
    return;
  }
  const active = document.activeElement;
  let start: number;
  const at = isFocusable(active) ? cycle.indexOf(active) : -1;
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

/** Focuses the first control of `scope` that takes the focus; whether one did. */
function focusFirst(scope: Element): boolean {
  for (const c of arrivalOrder(scope)) {
    c.focus();
    if (document.activeElement === c) return true;
  }
  return false;
}

/**
 * Focuses the first control of the nearest element of `trail` (ancestors, innermost first)
 * that is still shown, within the top modal when one is open; else that modal. With no modal
 * open and nothing of the place left (the screen it was on is gone), the first control of the
 * screen's main region takes the focus: it is never left on the page. Whether a control took
 * the focus.
 */
export function focusNearest(trail: readonly Element[]): boolean {
  const top = topModal();
  const main = top ? null : mainRegion();
  for (const el of trail) {
    if (!el.isConnected || !isVisible(el)) continue;
    if (top && !isInside(top, el)) break;
    // a place that holds the whole screen is no longer near the control
    if (!top && (el === document.body || (main && el.contains(main)))) break;
    if (focusFirst(el)) return true;
  }
  if (top) {
    focusModal(top);
    return false;
  }
  return (main !== null && focusFirst(main)) || focusFirst(document.body);
}

/** The screen's main region shown, if any. */
function mainRegion(): Element | null {
  return [...document.querySelectorAll('main, [role="main"]')].find(isVisible) ?? null;
}

/**
 * A layer has closed and its panel has left the page: unless the user put the focus on another
 * control meanwhile (a press outside a popup, a choice that focused the popup's button), it goes
 * back to the layer's opener when that is shown and no other modal lies over it, else to the
 * nearest control of the opener's place, within the top modal left.
 */
function giveBack(layer: Layer, panel: HTMLElement | null): void {
  if (!layer.returnFocus) return;
  const active = document.activeElement;
  if (active && active !== document.body && active.isConnected && !panel?.contains(active)) return;
  const { opener, trail } = layer;
  const top = topModal();
  if ((!top || isInside(top, opener)) && isFocusable(opener) && opener.isConnected && isVisible(opener)) {
    opener.focus();
    if (document.activeElement === opener) return;
  }
  focusNearest(trail);
}

/** Panels of closed layers (until opened again). */
const closedPanels = new WeakSet<Element>();

function inClosedLayer(el: Element): boolean {
  for (let n: Element | null = el; n; n = n.parentElement) if (closedPanels.has(n)) return true;
  return false;
}

// ---- the manager ----

/**
 * The mark of a control the keyboard put the focus on, which the style sheet draws the focus ring
 * from (as it draws it from `:focus-visible`).
 */
export const RING_ATTR = 'data-focus-ring';

const MODIFIERS = new Set(['Shift', 'Control', 'Alt', 'Meta', 'AltGraph', 'CapsLock', 'Fn', 'OS', 'Super', 'Hyper']);

class FocusManager {
  private users = 0;
  private observer: MutationObserver | null = null;
  private lastFocused: Element | null = null;
  /** the modal whose backdrop the current press started on */
  private pressed: Layer | null = null;
  /** whether the user's last input was a key (not a press of the mouse or a touch) */
  private keyboard = false;
  /** a Tab the browser is moving inside a modal: the cycle's next control, where the focus goes should the browser's differ */
  private tabbing: { next: Focusable } | null = null;

  acquire(): () => void {
    if (this.users++ === 0) this.start();
    let held = true;
    return () => {
      if (!held) return;
      held = false;
      if (--this.users === 0) this.stop();
    };
  }

  private start(): void {
    this.observer = new MutationObserver((records) => this.recover(records));
    this.observer.observe(document.body, { childList: true, subtree: true });
    document.addEventListener('focusin', this.onFocusIn, true);
    document.addEventListener('focusout', this.onFocusOut, true);
    document.addEventListener('keydown', this.onKey, true);
    document.addEventListener('keydown', this.onTab, true);
    document.addEventListener('keydown', this.onEscape);
    document.addEventListener('pointerdown', this.onPointerDown, true);
    document.addEventListener('mousedown', this.onMouseDown, true);
    document.addEventListener('click', this.onClick, true);
  }

  private stop(): void {
    this.observer?.disconnect();
    this.observer = null;
    document.removeEventListener('focusin', this.onFocusIn, true);
    document.removeEventListener('focusout', this.onFocusOut, true);
    document.removeEventListener('keydown', this.onKey, true);
    document.removeEventListener('keydown', this.onTab, true);
    document.removeEventListener('keydown', this.onEscape);
    document.removeEventListener('pointerdown', this.onPointerDown, true);
    document.removeEventListener('mousedown', this.onMouseDown, true);
    document.removeEventListener('click', this.onClick, true);
  }

  /**
   * Remembers the focused control, and closes each popup the focus has left for a place that is
   * neither in it nor in a layer opened over it (Tab out of a menu, say).
   */
  private onFocusIn = (e: FocusEvent) => {
    const target = e.target instanceof Element ? e.target : null;
    if (!target || target === document.body) return;
    if (this.keyboard && isFocusable(target)) target.setAttribute(RING_ATTR, '');
    const tabbing = this.tabbing;
    this.tabbing = null;
    if (tabbing && target !== tabbing.next && tabbing.next.isConnected) {
      tabbing.next.focus();
      return;
    }
    this.lastFocused = target;
    const shown = shownLayers();
    for (let i = shown.length - 1; i >= 0; i--) {
      const l = shown[i];
      if (l.holds(target)) return;
      if (l.modal) return;
      if (shown.slice(i + 1).some((above) => above.holds(target))) continue;
      l.returnFocus = false;
      l.dismiss();
    }
  };

  /**
   * A focused control that is disabled or hidden would leave the focus on the page's body: it
   * goes to the nearest control instead, read once the change is done. A control the user left
   * for the page's background is forgotten, so that its leaving later moves nothing. A control
   * that leaves the document is not told here: not every browser blurs it (see `recover`).
   */
  private onFocusOut = (e: FocusEvent) => {
    if (e.target instanceof Element) e.target.removeAttribute(RING_ATTR);
    // a Tab the browser moved out of the page: the focus goes where the modal's cycle goes
    const tabbing = this.tabbing;
    if (tabbing && e.relatedTarget === null) {
      queueMicrotask(() => {
        const active = document.activeElement;
        if (this.tabbing !== tabbing || (active && active !== document.body)) return;
        this.tabbing = null;
        tabbing.next.focus();
      });
    }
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
   * The focused control left the document (the control replaced, a card drawn anew) and the focus
   * fell to the page's body, which not every browser tells with an event: the focus goes to the
   * nearest control of the place it was removed from, within the top modal. A closing layer gives
   * the focus back itself (to what opened it).
   */
  private recover(records: readonly MutationRecord[]): void {
    const last = this.lastFocused;
    if (!last || last.isConnected || document.activeElement !== document.body || inClosedLayer(last)) return;
    for (const r of records) {
      if (!(r.target instanceof Element) || !r.target.isConnected) continue;
      if (![...r.removedNodes].some((n) => n === last || n.contains(last))) continue;
      focusNearest([r.target, ...ancestorsOf(r.target)]);
      return;
    }
  }

  /**
   * Tab and Shift+Tab from a menu go on from its button; Tab and Shift+Tab stay inside the top
   * modal.
   */
  private onTab = (e: KeyboardEvent) => {
    if (!isTab(e) || e.defaultPrevented) return;
    if (!this.leaveMenu(e)) return;
    const modal = topModal();
    if (!modal) return;
    const dir = e.shiftKey ? -1 : 1;
    // inside the cycle, short of its ends, the browser's own Tab moves the focus (and shows where
    // it went as it does for any Tab); the manager steps in at the ends, and should the browser's
    // order differ from the cycle's (a control with a tabindex above 0 leads out of the modal, or
    // out of the page), puts the focus where the cycle goes (see `onFocusIn`, `onFocusOut`)
    const cycle = tabCycle(modal);
    const active = document.activeElement;
    const at = isFocusable(active) ? cycle.indexOf(active) : -1;
    if (at >= 0 && at + dir >= 0 && at + dir < cycle.length) {
      const tabbing = { next: cycle[at + dir] };
      this.tabbing = tabbing;
      // the browser moves the focus after the key's listeners (and their microtasks) have run
      setTimeout(() => {
        if (this.tabbing === tabbing) this.tabbing = null;
      }, 0);
      return;
    }
    e.preventDefault();
    moveTab(modal, dir);
    // a cycle of one control keeps the focus where it was, with no focus event: its ring shows all the same
    const now = document.activeElement;
    if (isFocusable(now) && now !== document.body) now.setAttribute(RING_ATTR, '');
  };

  /**
   * The focus is in a menu on top: its controls leave the Tab order and the focus goes to its
   * button, from which the browser's own Tab goes on (leaving the menu closes it). Whether the
   * key goes on to the modal's cycle.
   */
  private leaveMenu(e: KeyboardEvent): boolean {
    const top = topLayer();
    const active = document.activeElement;
    const button = top?.menuButton;
    if (!top || !button || !active || active === button || !top.holds(active)) return true;
    for (const el of top.panel?.querySelectorAll(FOCUSABLE) ?? []) if (isFocusable(el)) el.tabIndex = -1;
    button.focus();
    if (document.activeElement === button) return true;
    // a button that no longer takes the focus: the menu closes where the focus is
    e.preventDefault();
    top.dismiss();
    return false;
  }

  /**
   * Escape goes to the top layer, once the focused control has had its say (an armed button
   * disarms) and before the screens' keys see it.
   */
  private onEscape = (e: KeyboardEvent) => {
    if (e.key !== 'Escape' || e.defaultPrevented) return;
    const top = topLayer();
    if (!top) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    top.escape();
  };

  /**
   * A key (but a modifier alone) makes the keyboard the user's way: from now until the next press
   * of the mouse, each control the focus goes to shows its ring, whether the browser or a script
   * moved it there (WebKit shows `:focus-visible` after a scripted move only when the control
   * left had it).
   */
  private onKey = (e: KeyboardEvent) => {
    if (MODIFIERS.has(e.key)) return;
    this.keyboard = true;
  };

  /** A press outside the popups on top closes them; the focus stays where the press puts it. */
  private onPointerDown = (e: PointerEvent) => {
    this.pointed();
    const target = e.target instanceof Element ? e.target : null;
    const shown = shownLayers();
    for (let i = shown.length - 1; i >= 0; i--) {
      const l = shown[i];
      if (l.modal || l.holds(target)) return;
      l.returnFocus = false;
      l.dismiss();
    }
  };

  /**
   * A press outside the top modal's panel (on its backdrop, or on the dimmed page around the
   * tour's card) keeps the focus where it is, in the modal; one that starts on the backdrop
   * closes the modal if it ends there too. The later presses of a double click that opened the
   * modal began before it: they count for nothing.
   */
  private onMouseDown = (e: MouseEvent) => {
    this.pointed();
    for (const l of stack) l.presses++;
    this.pressed = null;
    const top = topLayer();
    if (!top?.modal) return;
    if (!top.holds(e.target instanceof Element ? e.target : null)) e.preventDefault();
    if (e.target === top.backdrop && e.detail <= top.presses) this.pressed = top;
  };

  /** A press of the mouse or a touch: the focused control's ring goes, and the next ones show none. */
  private pointed(): void {
    this.keyboard = false;
    document.activeElement?.removeAttribute(RING_ATTR);
  }

  private onClick = (e: MouseEvent) => {
    const l = this.pressed;
    this.pressed = null;
    if (l && stack.includes(l) && e.target === l.backdrop) l.dismiss();
  };
}

/** The page's one focus manager: running while a `FocusManagerMount` is mounted. */
export const focusManager = new FocusManager();
