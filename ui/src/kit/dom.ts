// What the page's elements are to the keys and the focus: modal panels, visibility, portals,
// the Tab cycle and the elements that keep key presses for themselves.

export const isModal = (el: Element): boolean =>
  el.getAttribute('aria-modal') === 'true' || el.getAttribute('role') === 'alertdialog';

const DIALOGS = '[aria-modal="true"], [role="alertdialog"], [role="dialog"]';

/**
 * Whether the key is Tab, with Shift or without: the desktop window's WebKitGTK names Tab pressed
 * with Shift "Unidentified" (GTK's ISO_Left_Tab), and only its code says Tab.
 */
export const isTab = (e: { key: string; code: string }): boolean => e.key === 'Tab' || e.code === 'Tab';

/** Not inside a hidden section, `hidden` or `inert`, and no ancestor with display none or visibility hidden. */
export function isVisible(el: Element): boolean {
  for (let n: Element | null = el; n; n = n.parentElement) {
    if (n.getAttribute('data-section-hidden') === 'true' || n.hasAttribute('hidden') || n.hasAttribute('inert')) return false;
    const s = getComputedStyle(n);
    if (s.display === 'none' || s.visibility === 'hidden') return false;
  }
  return true;
}

// Portals: dialogs render at the end of the body, with a hidden origin marker where they belong.

export const PORTAL_ATTR = 'data-portal-id';
export const ORIGIN_ATTR = 'data-portal-origin';

function originOf(el: Element): Element | null {
  const portal = el.closest(`[${PORTAL_ATTR}]`);
  if (!portal) return null;
  return document.querySelector(`[${ORIGIN_ATTR}="${portal.getAttribute(PORTAL_ATTR)}"]`);
}

/** Descendant of the container, or inside a portal whose origin is inside it (recursively). */
export function isInside(container: Element, el: Element | null): boolean {
  for (let n: Element | null = el; n; n = originOf(n)) {
    if (container.contains(n)) return true;
  }
  return false;
}

/** The element's ancestors, innermost first; from a portal's content on through its origin. */
export function ancestorsOf(el: Element): Element[] {
  const out: Element[] = [];
  for (let n: Element | null = el.parentElement; n; ) {
    out.push(n);
    n = n.hasAttribute(PORTAL_ATTR) ? (originOf(n)?.parentElement ?? n.parentElement) : n.parentElement;
  }
  return out;
}

/** Orders two elements as they come in the document. */
export function documentOrder(a: Element, b: Element): number {
  if (a === b) return 0;
  return a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1;
}

/** The innermost dialog holding the element, across portals. */
export function closestDialog(el: Element): Element | null {
  for (let n: Element | null = el; n; n = originOf(n)) {
    const d = n.closest(DIALOGS);
    if (d) return d;
  }
  return null;
}

// Focusable elements and the Tab cycle.

/** The elements that may take the focus. */
export const FOCUSABLE = 'button, a[href], input, select, textarea, details > summary:first-of-type, [tabindex]';

function collectInOrder(root: Element, out: Element[]): void {
  for (const el of root.querySelectorAll(`${FOCUSABLE}, [${ORIGIN_ATTR}]`)) {
    const id = el.getAttribute(ORIGIN_ATTR);
    if (id !== null) {
      const portal = document.querySelector(`[${PORTAL_ATTR}="${id}"]`);
      if (portal) collectInOrder(portal, out);
    } else {
      out.push(el);
    }
  }
}

function inClosedDetails(el: Element, root: Element): boolean {
  for (let n = el.parentElement; n && n !== root; n = n.parentElement) {
    if (n instanceof HTMLDetailsElement && !n.open) {
      const summary = n.querySelector(':scope > summary');
      if (!(summary === el && el.parentElement === n)) return true;
    }
  }
  return false;
}

/** An element that can take the focus: the page's own, or a drawn one (an SVG control). */
export type Focusable = HTMLElement | SVGElement;

/** Whether the element is one that can take the focus (an HTML or SVG element). */
export const isFocusable = (el: Element | null): el is Focusable => el instanceof HTMLElement || el instanceof SVGElement;

/** The radio group the element belongs to (its name within its form, or the page), or null. */
function radioGroupOf(el: Element): string | null {
  if (!(el instanceof HTMLInputElement) || el.type !== 'radio' || !el.name) return null;
  return `${el.name}\u0000${el.form ? [...document.forms].indexOf(el.form) : -1}`;
}

/**
 * One stop for each radio group, as the browser makes it: its checked radio, else its first.
 * The other controls are kept as they are.
 */
function oneStopPerGroup(cycle: Focusable[]): Focusable[] {
  const stops = new Map<string, Focusable>();
  for (const el of cycle) {
    const group = radioGroupOf(el);
    if (group === null) continue;
    const kept = stops.get(group);
    if (!kept || (!(kept as HTMLInputElement).checked && (el as HTMLInputElement).checked)) stops.set(group, el);
  }
  return cycle.filter((el) => {
    const group = radioGroupOf(el);
    return group === null || stops.get(group) === el;
  });
}

/**
 * The modal's Tab cycle in document order: visible, enabled, tabindex ≥ 0, not in a nested modal
 * or a closed details, SVG controls included and each radio group one stop.
 */
export function tabCycle(modal: Element): Focusable[] {
  const all: Element[] = [];
  collectInOrder(modal, all);
  return oneStopPerGroup(
    all.filter((el): el is Focusable => {
      if (!isFocusable(el)) return false;
      if ((el as HTMLButtonElement).disabled) return false;
      if (el.tabIndex < 0) return false;
      if (!isVisible(el)) return false;
      const inner = closestDialog(el);
      if (inner && inner !== modal && isModal(inner) && isInside(modal, inner)) return false;
      return !inClosedDetails(el, modal);
    }),
  );
}

/**
 * The controls of `scope` in the order the focus should try them when it arrives there: those
 * that can act first, then those that say they cannot (a busy or unavailable control takes the
 * focus, but is no place to start from).
 */
export function arrivalOrder(scope: Element): Focusable[] {
  const cycle = tabCycle(scope);
  const unavailable = (el: Focusable) => el.getAttribute('aria-disabled') === 'true';
  return [...cycle.filter((el) => !unavailable(el)), ...cycle.filter(unavailable)];
}

// Key-owning elements: screens leave key presses to them.

const NON_TEXT_INPUTS = ['button', 'checkbox', 'color', 'file', 'hidden', 'image', 'radio', 'range', 'reset', 'submit'];
const OWNER_ROLES = ['checkbox', 'radio', 'switch', 'menuitem', 'menuitemradio', 'menuitemcheckbox', 'option', 'tab', 'treeitem', 'gridcell', 'combobox', 'listbox'];
const OWNER_CONTAINERS = '[role="menu"], [role="listbox"], [role="tree"], [role="grid"], [role="tablist"]';
const ARROW_ROLES = ['slider', 'spinbutton', 'scrollbar'];
const ARROW_CONTAINERS = '[role="toolbar"], [role="radiogroup"]';

export function isTextField(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLInputElement) return !NON_TEXT_INPUTS.includes(el.type);
  if (el instanceof HTMLTextAreaElement) return true;
  return el instanceof HTMLElement && el.isContentEditable;
}

/** Elements that keep key presses for themselves. */
export function ownsKeys(el: Element | null): boolean {
  if (!el || !(el instanceof Element)) return false;
  if (isTextField(el)) return true;
  if (OWNER_ROLES.includes(el.getAttribute('role') ?? '')) return true;
  if (el.closest(OWNER_CONTAINERS)) return true;
  if (el instanceof HTMLButtonElement) {
    const modal = closestDialog(el);
    if (modal && isModal(modal) && !modal.hasAttribute('data-transport-passthrough')) return true;
  }
  return false;
}

/** Elements that keep the arrow keys: the key owners, and sliders, selects and the like. */
export function ownsArrows(el: Element | null): boolean {
  if (ownsKeys(el)) return true;
  if (!el) return false;
  if (el instanceof HTMLSelectElement) return true;
  if (el instanceof HTMLInputElement && (el.type === 'range' || el.type === 'radio')) return true;
  const role = el.getAttribute('role') ?? '';
  if (ARROW_ROLES.includes(role)) return true;
  if (role === 'separator' && el instanceof HTMLElement && el.tabIndex >= 0) return true;
  return el.closest(ARROW_CONTAINERS) !== null;
}

/**
 * Elements that act on Space themselves (a button presses, a checkbox ticks, a select opens its
 * list, a text field types): the Space toggle leaves the key to them.
 */
export function ownsSpace(el: Element | null): boolean {
  if (ownsKeys(el)) return true;
  if (!el) return false;
  if (el instanceof HTMLButtonElement || el instanceof HTMLInputElement || el instanceof HTMLSelectElement || el instanceof HTMLTextAreaElement) return true;
  if (el instanceof HTMLElement && el.tagName === 'SUMMARY') return true;
  return el.getAttribute('role') === 'button';
}
