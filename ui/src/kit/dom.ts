// Which element gets a key press when dialogs, menus and screens overlap: modals, visibility,
// stacking levels, portals and the key-owning elements.

export const isModal = (el: Element): boolean =>
  el.getAttribute('aria-modal') === 'true' || el.getAttribute('role') === 'alertdialog';
export const isDialog = (el: Element): boolean => isModal(el) || el.getAttribute('role') === 'dialog';
export const isMenu = (el: Element): boolean => el.getAttribute('role') === 'menu';

const DIALOGS = '[aria-modal="true"], [role="alertdialog"], [role="dialog"]';
const MODALS = '[aria-modal="true"], [role="alertdialog"]';

/** Not inside a hidden section, `hidden` or `inert`, and no ancestor with display none or visibility hidden. */
export function isVisible(el: Element): boolean {
  for (let n: Element | null = el; n; n = n.parentElement) {
    if (n.getAttribute('data-section-hidden') === 'true' || n.hasAttribute('hidden') || n.hasAttribute('inert')) return false;
    const s = getComputedStyle(n);
    if (s.display === 'none' || s.visibility === 'hidden') return false;
  }
  return true;
}

/** The computed style properties the stacking level reads. */
export interface StackStyle {
  position: string;
  zIndex: string;
  transform?: string;
  translate?: string;
  rotate?: string;
  scale?: string;
  filter?: string;
  backdropFilter?: string;
  perspective?: string;
  opacity?: string;
  isolation?: string;
  mixBlendMode?: string;
  willChange?: string;
  contain?: string;
  /** the properties a running animation changes */
  animating?: readonly string[];
}

const NONE = (v: string | undefined) => v === undefined || v === '' || v === 'none' || v === 'auto';
const CONTEXT_PROPS = ['transform', 'translate', 'rotate', 'scale', 'filter', 'backdrop-filter', 'perspective', 'opacity', 'isolation', 'mix-blend-mode'];

/**
 * What one element decides about the stacking level: its z-index when it is positioned (or
 * a flex or grid item) with a finite z-index, 0 when it creates a stacking context in any
 * other way, nothing otherwise.
 */
export function stackingDecision(s: StackStyle, parentDisplay = ''): number | undefined {
  const z = Number.parseInt(s.zIndex, 10);
  const positioned = s.position !== 'static' || /(^|-)(flex|grid)$/.test(parentDisplay);
  if (positioned && Number.isFinite(z)) return z;
  if (s.position === 'fixed' || s.position === 'sticky') return 0;
  if (!NONE(s.transform) || !NONE(s.translate) || !NONE(s.rotate) || !NONE(s.scale)) return 0;
  if (!NONE(s.filter) || !NONE(s.backdropFilter) || !NONE(s.perspective)) return 0;
  if (s.opacity !== undefined && s.opacity !== '' && Number(s.opacity) < 1) return 0;
  if (s.isolation === 'isolate' || (s.mixBlendMode !== undefined && s.mixBlendMode !== '' && s.mixBlendMode !== 'normal')) return 0;
  const will = (s.willChange ?? '').split(',').map((w) => w.trim());
  if (will.some((w) => CONTEXT_PROPS.includes(w))) return 0;
  if (/\b(layout|paint|strict|content)\b/.test(s.contain ?? '')) return 0;
  if ((s.animating ?? []).some((p) => CONTEXT_PROPS.includes(p))) return 0;
  return undefined;
}

/** The level of a chain of styles from the element outwards: the outermost decision wins. */
export function stackingLevelOfChain(chain: readonly { style: StackStyle; parentDisplay?: string }[]): number {
  let level = 0;
  for (const { style, parentDisplay } of chain) {
    const d = stackingDecision(style, parentDisplay);
    if (d !== undefined) level = d;
  }
  return level;
}

function animatedProps(el: Element): string[] {
  const anims = typeof el.getAnimations === 'function' ? el.getAnimations() : [];
  const props: string[] = [];
  for (const a of anims) {
    if (a.playState !== 'running') continue;
    const eff = a.effect as KeyframeEffect | null;
    for (const k of eff?.getKeyframes?.() ?? []) {
      for (const p of Object.keys(k)) props.push(p.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase()));
    }
  }
  return props;
}

/** The stacking level of an element in the page. */
export function stackingLevel(el: Element): number {
  const chain: { style: StackStyle; parentDisplay?: string }[] = [];
  for (let n: Element | null = el; n && n !== document.documentElement; n = n.parentElement) {
    const s = getComputedStyle(n);
    const parent = n.parentElement;
    chain.push({
      style: {
        position: s.position,
        zIndex: s.zIndex,
        transform: s.transform,
        translate: s.translate,
        rotate: s.rotate,
        scale: s.scale,
        filter: s.filter,
        backdropFilter: s.backdropFilter,
        perspective: s.perspective,
        opacity: s.opacity,
        isolation: s.isolation,
        mixBlendMode: s.mixBlendMode,
        willChange: s.willChange,
        contain: s.contain,
        animating: animatedProps(n),
      },
      parentDisplay: parent ? getComputedStyle(parent).display : '',
    });
  }
  return stackingLevelOfChain(chain);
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

/** The highest stacking level wins; ties go to the later one in document order. */
function topOf(list: Element[]): Element | null {
  let best: Element | null = null;
  let bestLevel = -Infinity;
  for (const el of [...list].sort(documentOrder)) {
    const level = stackingLevel(el);
    if (level >= bestLevel) {
      best = el;
      bestLevel = level;
    }
  }
  return best;
}

export function visibleModals(): Element[] {
  return [...document.querySelectorAll(MODALS)].filter((m) => m.isConnected && isVisible(m));
}

export function topMostModal(): Element | null {
  return topOf(visibleModals());
}

/**
 * Whether the element is on the top layer: no modal is open, or the top-most modal holds it. A
 * menu or popover under a dialog leaves Escape and outside clicks to the dialog.
 */
export function onTopLayer(el: Element): boolean {
  const top = topMostModal();
  return !top || isInside(top, el);
}

/** The dialog that Escape closes: see the focus rules in the dialog hook. */
export function topMostDialog(): Element | null {
  let list = [...document.querySelectorAll(DIALOGS)].filter((d) => d.isConnected && isVisible(d));
  const top = topMostModal();
  if (top) list = list.filter((d) => d === top || isInside(top, d));
  const active = document.activeElement;
  const holder = active && active !== document.body ? closestDialog(active) : null;
  if (holder) list = list.filter((d) => isInside(d, holder) || isInside(holder, d));
  return topOf(list);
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

const FOCUSABLE = 'button, a[href], input, select, textarea, details > summary:first-of-type, [tabindex]';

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

/** The modal's Tab cycle: visible, enabled, tabindex ≥ 0, not in a nested modal or a closed details. */
export function tabCycle(modal: Element): HTMLElement[] {
  const all: Element[] = [];
  collectInOrder(modal, all);
  return all.filter((el): el is HTMLElement => {
    if (!(el instanceof HTMLElement)) return false;
    if ((el as HTMLButtonElement).disabled) return false;
    if (el.tabIndex < 0) return false;
    if (!isVisible(el)) return false;
    const inner = closestDialog(el);
    if (inner && inner !== modal && isModal(inner) && isInside(modal, inner)) return false;
    return !inClosedDetails(el, modal);
  });
}

/** The first enabled focusable element of a dialog. */
export function firstFocusable(root: Element): HTMLElement | null {
  return tabCycle(root)[0] ?? null;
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

// Open checks.

/** Whether a modal is open, optionally ignoring the tutorial dialog and passthrough modals. */
export function modalOpen(opts: { ignoreTutorial?: boolean; ignorePassthrough?: boolean } = {}): boolean {
  return visibleModals().some(
    (m) =>
      !(opts.ignoreTutorial && m.getAttribute('aria-label') === 'Tutorial') &&
      !(opts.ignorePassthrough && m.hasAttribute('data-transport-passthrough')),
  );
}

/** Whether a menu or a non-modal dialog is open. */
export function menuOrDialogOpen(): boolean {
  return [...document.querySelectorAll('[role="menu"], [role="dialog"]')].some((el) => !isModal(el) && isVisible(el));
}
