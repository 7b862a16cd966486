// The page side of the WebDriver pages (webkit.ts): what a locator's chain of steps finds, read
// as Playwright reads it (roles and accessible names, text, labels, visibility), so that a case
// finds the same elements in both engines. `finder` is sent to the page as its source text and
// must stay self-contained.

/** A text to match: a string (or a regular expression's source and flags). */
export type Text = string | { re: string; flags: string };

/** One step of a locator's chain, applied to what the steps before it found. */
export type Step =
  | { css: string }
  | { role: string; name?: Text; exact?: boolean; pressed?: boolean; checked?: boolean; selected?: boolean; expanded?: boolean; disabled?: boolean; includeHidden?: boolean; level?: number }
  | { text: Text; exact?: boolean }
  | { label: Text; exact?: boolean }
  | { testId: string }
  | { nth: number }
  | { and: Step[] }
  | { hasText?: Text; hasNotText?: Text; has?: Step[]; hasNot?: Step[]; visible?: boolean };

/** What the page side offers, as `window.__ruxoDriver`. */
export interface Finder {
  /** The elements the chain finds, in document order. */
  find(chain: Step[]): Element[];
  /** Whether Playwright would call the element visible: a box with an area, and not hidden by `visibility`. */
  visible(el: Element): boolean;
  /** Whether the element is disabled: natively (a disabled fieldset's controls too) or by `aria-disabled`. */
  disabled(el: Element): boolean;
  /** The element's accessible name. */
  nameOf(el: Element): string;
  /** The text Playwright's `innerText` reads. */
  innerText(el: Element): string;
}

/** Installs the finder as `window.__ruxoDriver` (once per document) and returns it. */
export function finder(): Finder {
  const w = window as unknown as { __ruxoDriver?: Finder };
  if (w.__ruxoDriver) return w.__ruxoDriver;

  const norm = (s: string) => s.replace(/\s+/g, ' ').trim();
  const matches = (value: string, t: Text, exact: boolean | undefined): boolean => {
    const v = norm(value);
    if (typeof t !== 'string') return new RegExp(t.re, t.flags).test(v);
    return exact ? v === norm(t) : v.toLowerCase().includes(norm(t).toLowerCase());
  };

  const style = (el: Element) => getComputedStyle(el);
  const visible = (el: Element): boolean => {
    if (style(el).visibility !== 'visible') return false;
    if (style(el).display === 'contents') return [...el.children].some(visible);
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  };
  const hiddenForAria = (el: Element): boolean => {
    for (let n: Element | null = el; n; n = n.parentElement) {
      if (n.getAttribute('aria-hidden') === 'true') return true;
      if (style(n).display === 'none') return true;
    }
    const v = style(el).visibility;
    return v === 'hidden' || v === 'collapse';
  };

  const FORM = 'button, input, select, textarea, optgroup, option, fieldset';
  const disabled = (el: Element): boolean => {
    if (el.matches(FORM) && (el as HTMLButtonElement).disabled) return true;
    const set = el.closest('fieldset[disabled]');
    if (set && el.matches(FORM) && !set.querySelector(':scope > legend')?.contains(el)) return true;
    return !!el.closest('[aria-disabled="true"]');
  };

  const inputRole = (el: HTMLInputElement): string | null => {
    const t = (el.getAttribute('type') ?? 'text').toLowerCase();
    if (['button', 'image', 'reset', 'submit'].includes(t)) return 'button';
    if (t === 'checkbox') return 'checkbox';
    if (t === 'radio') return 'radio';
    if (t === 'range') return 'slider';
    if (t === 'number') return 'spinbutton';
    if (t === 'hidden') return null;
    if (el.hasAttribute('list')) return 'combobox';
    return t === 'search' ? 'searchbox' : 'textbox';
  };
  const IMPLICIT: Record<string, string> = {
    ARTICLE: 'article', ASIDE: 'complementary', BUTTON: 'button', DATALIST: 'listbox', DD: 'definition', DETAILS: 'group',
    DIALOG: 'dialog', DT: 'term', FIELDSET: 'group', FIGURE: 'figure', H1: 'heading', H2: 'heading', H3: 'heading',
    H4: 'heading', H5: 'heading', H6: 'heading', HR: 'separator', LI: 'listitem', MAIN: 'main', MENU: 'list',
    METER: 'meter', NAV: 'navigation', OL: 'list', OPTGROUP: 'group', OPTION: 'option', OUTPUT: 'status', P: 'paragraph',
    PROGRESS: 'progressbar', TABLE: 'table', TBODY: 'rowgroup', TD: 'cell', TEXTAREA: 'textbox', TFOOT: 'rowgroup',
    TH: 'columnheader', THEAD: 'rowgroup', TR: 'row', UL: 'list',
  };
  const roleOf = (el: Element): string | null => {
    const explicit = el.getAttribute('role')?.trim().split(/\s+/)[0];
    if (explicit) return explicit;
    const tag = el.tagName.toUpperCase();
    if (tag === 'A' || tag === 'AREA') return el.hasAttribute('href') ? 'link' : null;
    if (tag === 'INPUT') return inputRole(el as HTMLInputElement);
    if (tag === 'SELECT') return (el as HTMLSelectElement).multiple || (el as HTMLSelectElement).size > 1 ? 'listbox' : 'combobox';
    if (tag === 'IMG') return el.getAttribute('alt') === '' ? 'presentation' : 'img';
    if (tag === 'SVG') return 'img';
    if (tag === 'SECTION') return el.hasAttribute('aria-label') || el.hasAttribute('aria-labelledby') ? 'region' : null;
    if (tag === 'FORM') return el.hasAttribute('aria-label') || el.hasAttribute('aria-labelledby') ? 'form' : null;
    if (tag === 'HEADER' || tag === 'FOOTER') {
      if (el.closest('article, aside, main, nav, section') !== null) return null;
      return tag === 'HEADER' ? 'banner' : 'contentinfo';
    }
    return IMPLICIT[tag] ?? null;
  };
  const FROM_CONTENT = new Set([
    'button', 'cell', 'checkbox', 'columnheader', 'gridcell', 'heading', 'link', 'menuitem', 'menuitemcheckbox',
    'menuitemradio', 'option', 'radio', 'row', 'rowheader', 'switch', 'tab', 'tooltip', 'treeitem',
  ]);

  /** The text a subtree gives a name, as the accessible name computation gathers it. */
  const contentText = (el: Element, seen: Set<Element>): string => {
    const parts: string[] = [];
    const pseudo = (which: '::before' | '::after') => {
      const c = getComputedStyle(el, which).content;
      return c && c !== 'none' && c !== 'normal' && /^".*"$/.test(c) ? c.slice(1, -1) : '';
    };
    parts.push(pseudo('::before'));
    for (const n of el.childNodes) {
      if (n.nodeType === Node.TEXT_NODE) parts.push(n.textContent ?? '');
      else if (n instanceof Element) {
        if (hiddenForAria(n)) continue;
        const inline = style(n).display.startsWith('inline');
        const t = nameFor(n, seen, true);
        parts.push(inline ? t : ` ${t} `);
      }
    }
    parts.push(pseudo('::after'));
    return parts.join('');
  };
  const labelsText = (el: Element, seen: Set<Element>): string => {
    const labels = (el as HTMLInputElement).labels;
    if (!labels || labels.length === 0) return '';
    return [...labels].map((l) => norm(contentTextSkipping(l, el, seen))).join(' ');
  };
  // a label's text without the control it labels (a wrapped control names itself by its value)
  const contentTextSkipping = (label: Element, control: Element, seen: Set<Element>) => {
    seen.add(control);
    try {
      return contentText(label, seen);
    } finally {
      seen.delete(control);
    }
  };
  const nameFor = (el: Element, seen: Set<Element>, inContent: boolean): string => {
    if (seen.has(el)) return '';
    seen.add(el);
    try {
      const by = el.getAttribute('aria-labelledby');
      if (by && !inContent) {
        const t = by
          .split(/\s+/)
          .map((id) => document.getElementById(id))
          .filter((x): x is HTMLElement => !!x)
          .map((x) => norm(x.getAttribute('aria-label') ?? contentText(x, seen)))
          .join(' ');
        if (norm(t)) return t;
      }
      const aria = el.getAttribute('aria-label');
      if (aria && norm(aria)) return aria;
      const role = roleOf(el);
      const tag = el.tagName.toUpperCase();
      if (inContent && tag === 'INPUT' && role !== 'button') return (el as HTMLInputElement).value;
      if (inContent && tag === 'SELECT') return (el as HTMLSelectElement).selectedOptions[0]?.text ?? '';
      if (tag === 'INPUT' || tag === 'SELECT' || tag === 'TEXTAREA' || tag === 'METER' || tag === 'PROGRESS' || tag === 'OUTPUT') {
        const t = labelsText(el, seen);
        if (norm(t)) return t;
        if (tag === 'INPUT') {
          const type = (el.getAttribute('type') ?? '').toLowerCase();
          if (['button', 'submit', 'reset'].includes(type)) return (el as HTMLInputElement).value || (type === 'reset' ? 'Reset' : type === 'submit' ? 'Submit' : '');
          if (type === 'image') return el.getAttribute('alt') ?? '';
        }
      }
      if (tag === 'IMG') {
        const alt = el.getAttribute('alt');
        if (alt) return alt;
      }
      if (tag === 'FIELDSET') {
        const legend = el.querySelector(':scope > legend');
        if (legend) return contentText(legend, seen);
      }
      if (tag === 'TABLE') {
        const caption = el.querySelector(':scope > caption');
        if (caption) return contentText(caption, seen);
      }
      if (inContent || (role && FROM_CONTENT.has(role))) {
        const t = contentText(el, seen);
        if (norm(t)) return t;
      }
      const title = el.getAttribute('title');
      if (title) return title;
      if (tag === 'INPUT' || tag === 'TEXTAREA') return el.getAttribute('placeholder') ?? '';
      return '';
    } finally {
      seen.delete(el);
    }
  };
  const nameOf = (el: Element) => norm(nameFor(el, new Set(), false));

  const stateOf = (el: Element, attr: string): boolean | 'mixed' | undefined => {
    const a = el.getAttribute(attr);
    if (a === 'mixed') return 'mixed';
    if (a !== null) return a === 'true';
    return undefined;
  };
  const checkedOf = (el: Element) => {
    if (el instanceof HTMLInputElement && (el.type === 'checkbox' || el.type === 'radio')) return el.indeterminate ? 'mixed' : el.checked;
    return stateOf(el, 'aria-checked') ?? false;
  };
  const selectedOf = (el: Element) => (el instanceof HTMLOptionElement ? el.selected : stateOf(el, 'aria-selected') === true);
  const levelOf = (el: Element) => {
    const m = /^H([1-6])$/.exec(el.tagName.toUpperCase());
    return Number(el.getAttribute('aria-level') ?? (m ? m[1] : NaN));
  };

  /** The text of the element as the text engine reads it: its text, inputs' values for buttons. */
  const textOf = (el: Element, memo = new Map<Element, string>()): string => {
    const known = memo.get(el);
    if (known !== undefined) return known;
    let s = '';
    if (el instanceof HTMLInputElement && ['button', 'submit', 'reset'].includes(el.type)) s = el.value;
    else {
      for (const n of el.childNodes) {
        if (n.nodeType === Node.TEXT_NODE) s += n.textContent ?? '';
        else if (n instanceof Element && !['SCRIPT', 'STYLE', 'NOSCRIPT', 'TEMPLATE'].includes(n.tagName.toUpperCase())) s += textOf(n, memo);
      }
    }
    memo.set(el, s);
    return s;
  };
  const innerText = (el: Element) => (el instanceof HTMLElement ? el.innerText : (el.textContent ?? ''));

  const all = (roots: (Element | Document)[], sel: string): Element[] => {
    const out = new Set<Element>();
    for (const r of roots) for (const el of r.querySelectorAll(sel)) out.add(el);
    return order([...out]);
  };
  const order = (els: Element[]) => els.sort((a, b) => (a === b ? 0 : a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1));

  const apply = (roots: (Element | Document)[], step: Step): Element[] => {
    if ('css' in step) return all(roots, step.css);
    if ('testId' in step) return all(roots, `[data-testid=${JSON.stringify(step.testId)}]`);
    if ('nth' in step) {
      const els = roots as Element[];
      const at = step.nth < 0 ? els.length + step.nth : step.nth;
      return els[at] ? [els[at]] : [];
    }
    if ('and' in step) {
      const also = new Set(run([document], step.and));
      return (roots as Element[]).filter((el) => also.has(el));
    }
    if ('role' in step) {
      return all(roots, '*').filter((el) => {
        if (roleOf(el) !== step.role) return false;
        if (!step.includeHidden && hiddenForAria(el)) return false;
        if (step.name !== undefined && !matches(nameOf(el), step.name, step.exact)) return false;
        if (step.pressed !== undefined && stateOf(el, 'aria-pressed') !== step.pressed) return false;
        if (step.checked !== undefined && checkedOf(el) !== step.checked) return false;
        if (step.selected !== undefined && selectedOf(el) !== step.selected) return false;
        if (step.expanded !== undefined && (stateOf(el, 'aria-expanded') ?? false) !== step.expanded) return false;
        if (step.disabled !== undefined && disabled(el) !== step.disabled) return false;
        if (step.level !== undefined && levelOf(el) !== step.level) return false;
        return true;
      });
    }
    if ('text' in step) {
      // the innermost elements that hold the text: not those whose child element holds it whole
      const skip = new Set(['SCRIPT', 'STYLE', 'NOSCRIPT', 'TEMPLATE', 'HEAD', 'HTML']);
      const memo = new Map<Element, string>();
      return all(roots, '*').filter((el) => {
        if (skip.has(el.tagName.toUpperCase()) || !matches(textOf(el, memo), step.text, step.exact)) return false;
        return ![...el.children].some((c) => matches(textOf(c, memo), step.text, step.exact));
      });
    }
    if ('label' in step) {
      return all(roots, '*').filter((el) => {
        const names: string[] = [];
        const aria = el.getAttribute('aria-label');
        if (aria) names.push(aria);
        const by = el.getAttribute('aria-labelledby');
        if (by) names.push(by.split(/\s+/).map((id) => document.getElementById(id)?.textContent ?? '').join(' '));
        const labels = (el as HTMLInputElement).labels;
        if (labels) for (const l of labels) names.push(l.textContent ?? '');
        return names.some((n) => matches(n, step.label, step.exact));
      });
    }
    // a filter
    return (roots as Element[]).filter((el) => {
      if (step.visible !== undefined && visible(el) !== step.visible) return false;
      if (step.hasText !== undefined && !matches(textOf(el), step.hasText, false)) return false;
      if (step.hasNotText !== undefined && matches(textOf(el), step.hasNotText, false)) return false;
      if (step.has && run([el], step.has).length === 0) return false;
      if (step.hasNot && run([el], step.hasNot).length > 0) return false;
      return true;
    });
  };
  const run = (roots: (Element | Document)[], chain: Step[]): Element[] => {
    let now = roots;
    for (const step of chain) now = apply(now, step);
    return now as Element[];
  };

  const api: Finder = { find: (chain) => run([document], chain), visible, disabled, nameOf, innerText };
  w.__ruxoDriver = api;
  return api;
}
