// A button and the popup it opens (a menu, or a popover such as the jobs list), the one way the
// interface's popups behave, as a layer of the page's stack: Escape, a click outside, the focus
// leaving it or a choice closes it. Escape and a choice give the focus back to the button; a
// click outside or Tab leaves it where they put it. Under a dialog a popup leaves Escape and
// clicks to the dialog: they act on the top layer only.
// A menu opens with the focus on its chosen item (or its first). Its controls are one stop of the
// page's Tab order: Arrow Up and Down, Home, End and a typed letter move among them, and Tab or
// Shift+Tab from any of them closes the menu and goes on from its button to the control after (or
// before) it. A click on an item (or Enter on it) runs the item's action and closes the menu, so a
// dialog the action opens opens from the button, with the menu gone.
import { useCallback, useEffect, useEffectEvent, useLayoutEffect, useRef, useState, type KeyboardEvent, type MouseEvent, type RefObject } from 'react';
import { FOCUSABLE } from './dom';
import { useLayer } from './layers';

const ITEMS = '[role="menuitem"], [role="menuitemradio"], [role="menuitemcheckbox"]';

const enabled = (el: HTMLElement) => !(el as HTMLButtonElement).disabled;

/** The menu's enabled items, in document order. */
function itemsOf(menu: Element | null): HTMLElement[] {
  return [...(menu?.querySelectorAll<HTMLElement>(ITEMS) ?? [])].filter(enabled);
}

/** The menu's enabled controls, its items and any other (the zoom link's letters), in document order. */
function controlsOf(menu: Element | null): HTMLElement[] {
  return [...(menu?.querySelectorAll<HTMLElement>(FOCUSABLE) ?? [])].filter((el) => enabled(el) && el !== menu);
}

/** What a typed letter matches a control by: its label, else its text. */
const nameOf = (el: HTMLElement) => (el.getAttribute('aria-label') ?? el.textContent ?? '').trim().toLowerCase();

/**
 * The control a key moves the focus to among `controls` from the one at `at` (-1: none): the
 * arrows step and wrap, Home and End go to the ends, a letter goes to the next control whose
 * name starts with it (wrapping). Null when the key moves nothing.
 */
export function rovingTarget(controls: readonly HTMLElement[], at: number, key: string): HTMLElement | null {
  const n = controls.length;
  if (n === 0) return null;
  switch (key) {
    case 'ArrowDown':
      return controls[at < 0 ? 0 : (at + 1) % n];
    case 'ArrowUp':
      return controls[at < 0 ? n - 1 : (at + n - 1) % n];
    case 'Home':
      return controls[0];
    case 'End':
      return controls[n - 1];
  }
  if ([...key].length !== 1 || key === ' ') return null;
  const letter = key.toLowerCase();
  for (let i = 1; i <= n; i++) {
    const el = controls[(at + i + n) % n];
    if (nameOf(el).startsWith(letter)) return el;
  }
  return null;
}

export interface Popup {
  open: boolean;
  /** Opens a closed popup and closes an open one (the button's click). */
  toggle(): void;
  /** Closes the popup and gives the focus back to the button. */
  close(): void;
  buttonRef: RefObject<HTMLButtonElement | null>;
  panelRef: RefObject<HTMLDivElement | null>;
  /** What a popover's panel element takes: its ref and role (a non-modal dialog). */
  panelProps: { ref: RefObject<HTMLDivElement | null>; role: 'dialog' };
}

export interface PopupOptions {
  /** A menu: its controls are one Tab stop, Tab from them going on from its button. */
  menu?: boolean;
  /** Escape's first say: true when it handled the key itself (an armed button disarmed), the popup staying open. */
  onEscape?: () => boolean;
  /** Runs whenever the popup closes, whichever way. */
  onClose?: () => void;
}

/** The state of a button and its popup: open, closed by Escape, a click outside, the focus leaving it or `close`. */
export function usePopup(opts: PopupOptions = {}): Popup {
  const [open, setOpen] = useState(false);
  const buttonRef = useRef<HTMLButtonElement | null>(null);
  const panelRef = useRef<HTMLDivElement | null>(null);

  const close = useCallback(() => {
    buttonRef.current?.focus();
    setOpen(false);
  }, []);
  const toggle = useCallback(() => setOpen((o) => !o), []);

  // a popup whose panel its owner no longer draws (the menu has nothing left to offer, say) is
  // closed: open with nothing shown, it would take the next Escape and come back by itself
  // eslint-disable-next-line react-hooks/exhaustive-deps -- whether the owner drew the panel is known only after each commit; it closes once and then holds
  useLayoutEffect(() => {
    if (open && !panelRef.current) setOpen(false);
  });

  const onClose = useEffectEvent(() => opts.onClose?.());
  const wasOpen = useRef(false);
  useEffect(() => {
    if (wasOpen.current && !open) onClose();
    wasOpen.current = open;
  }, [open]);

  useLayer(panelRef, {
    modal: false,
    menu: opts.menu,
    open,
    button: buttonRef,
    onEscape: () => {
      if (!opts.onEscape?.()) close();
    },
    onDismiss: () => setOpen(false),
  });

  return { open, toggle, close, buttonRef, panelRef, panelProps: { ref: panelRef, role: 'dialog' } };
}

export interface MenuButton {
  open: boolean;
  /** Opens a closed menu and closes an open one (the button's click). */
  toggle(): void;
  /** Closes the menu and gives the focus back to the button. */
  close(): void;
  buttonRef: RefObject<HTMLButtonElement | null>;
  menuRef: RefObject<HTMLDivElement | null>;
  /** What the button element takes: its ref, popup attributes and click. */
  buttonProps: { ref: RefObject<HTMLButtonElement | null>; 'aria-haspopup': 'menu'; 'aria-expanded': boolean; onClick: () => void };
  /** What the menu element takes: its ref, role, arrow keys and the items' clicks. */
  menuProps: {
    ref: RefObject<HTMLDivElement | null>;
    role: 'menu';
    onKeyDown: (e: KeyboardEvent<HTMLElement>) => void;
    onClick: (e: MouseEvent<HTMLElement>) => void;
  };
}

/** The state and handlers of one menu button and its menu. */
export function useMenuButton(): MenuButton {
  const { open, toggle, close, buttonRef, panelRef: menuRef } = usePopup({ menu: true });

  // The chosen item (or the first) takes the focus when the menu opens, and only then: a screen
  // that renders anew while the menu is open leaves the focus where the keys put it.
  useEffect(() => {
    if (!open) return;
    const menu = menuRef.current;
    const first = menu?.querySelector<HTMLElement>('[aria-checked="true"]') ?? itemsOf(menu)[0];
    first?.focus();
  }, [open, menuRef]);

  const onKeyDown = useCallback(
    (e: KeyboardEvent<HTMLElement>) => {
      if (e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey) return;
      const controls = controlsOf(menuRef.current);
      const to = rovingTarget(controls, controls.indexOf(document.activeElement as HTMLElement), e.key);
      if (!to) return;
      e.preventDefault();
      to.focus();
    },
    [menuRef],
  );

  // Every item is a choice: its click closes the menu and gives the focus back to the button once
  // the item's own handler has run (in the same event, before anything it opens is drawn, so a
  // dialog it opens takes the button for its opener). Other controls in the menu (the zoom
  // link's letters) leave it open.
  const onClick = useCallback(
    (e: MouseEvent<HTMLElement>) => {
      const item = e.target instanceof Element ? e.target.closest(ITEMS) : null;
      if (item && e.currentTarget.contains(item) && !(item as HTMLButtonElement).disabled) close();
    },
    [close],
  );

  return {
    open,
    toggle,
    close,
    buttonRef,
    menuRef,
    buttonProps: { ref: buttonRef, 'aria-haspopup': 'menu', 'aria-expanded': open, onClick: toggle },
    menuProps: { ref: menuRef, role: 'menu', onKeyDown, onClick },
  };
}
