// A menu button and the menu it opens, the one way the interface's menus behave: the menu opens
// over the page with the focus on its chosen item (or its first), Arrow Up and Down move between
// the items, and Escape, a click outside or a choice closes it. Escape and a choice give the focus
// back to the button; a click outside leaves it where the click puts it.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type RefObject } from 'react';

const ITEMS = '[role="menuitem"], [role="menuitemradio"], [role="menuitemcheckbox"]';

/** The menu's enabled items, in document order. */
function itemsOf(menu: Element | null): HTMLElement[] {
  return [...(menu?.querySelectorAll<HTMLElement>(ITEMS) ?? [])].filter((el) => !(el as HTMLButtonElement).disabled);
}

export interface MenuButton {
  open: boolean;
  /** Opens a closed menu and closes an open one (the button's click). */
  toggle(): void;
  /** Closes the menu and gives the focus back to the button. */
  close(): void;
  /** Closes the menu, gives the focus back to the button, then runs the choice. */
  choose(choice: () => void): void;
  buttonRef: RefObject<HTMLButtonElement | null>;
  menuRef: RefObject<HTMLDivElement | null>;
  /** What the button element takes: its ref, popup attributes and click. */
  buttonProps: { ref: RefObject<HTMLButtonElement | null>; 'aria-haspopup': 'menu'; 'aria-expanded': boolean; onClick: () => void };
  /** What the menu element takes: its ref, role and arrow keys. */
  menuProps: { ref: RefObject<HTMLDivElement | null>; role: 'menu'; onKeyDown: (e: KeyboardEvent<HTMLElement>) => void };
}

/** The state and handlers of one menu button and its menu. */
export function useMenuButton(): MenuButton {
  const [open, setOpen] = useState(false);
  const buttonRef = useRef<HTMLButtonElement | null>(null);
  const menuRef = useRef<HTMLDivElement | null>(null);

  const close = useCallback(() => {
    buttonRef.current?.focus();
    setOpen(false);
  }, []);
  const choose = useCallback(
    (choice: () => void) => {
      close();
      choice();
    },
    [close],
  );
  const toggle = useCallback(() => setOpen((o) => !o), []);

  // The chosen item (or the first) takes the focus when the menu opens, and only then: a screen
  // that renders anew while the menu is open leaves the focus where the keys put it.
  useEffect(() => {
    if (!open) return;
    const menu = menuRef.current;
    const first = menu?.querySelector<HTMLElement>('[aria-checked="true"]') ?? itemsOf(menu)[0];
    first?.focus();
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const inside = (t: EventTarget | null) => t instanceof Node && (!!menuRef.current?.contains(t) || !!buttonRef.current?.contains(t));
    const away = (e: PointerEvent) => {
      if (!inside(e.target)) setOpen(false);
    };
    const esc = (e: globalThis.KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      e.preventDefault();
      close();
    };
    window.addEventListener('pointerdown', away, true);
    window.addEventListener('keydown', esc);
    return () => {
      window.removeEventListener('pointerdown', away, true);
      window.removeEventListener('keydown', esc);
    };
  }, [open, close]);

  const onKeyDown = useCallback((e: KeyboardEvent<HTMLElement>) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    e.preventDefault();
    const items = itemsOf(menuRef.current);
    if (items.length === 0) return;
    const i = items.indexOf(document.activeElement as HTMLElement);
    const next = i < 0 ? (e.key === 'ArrowDown' ? 0 : items.length - 1) : (i + (e.key === 'ArrowDown' ? 1 : items.length - 1)) % items.length;
    items[next].focus();
  }, []);

  return {
    open,
    toggle,
    close,
    choose,
    buttonRef,
    menuRef,
    buttonProps: { ref: buttonRef, 'aria-haspopup': 'menu', 'aria-expanded': open, onClick: toggle },
    menuProps: { ref: menuRef, role: 'menu', onKeyDown },
  };
}
