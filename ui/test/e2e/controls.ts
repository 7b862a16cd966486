// The rules every menu, dialog and toggle of the interface keeps, read from the page: the one
// look of a button that is on, dialogs drawn whole in the window with the interface's controls,
// and where the focus is. The fault cases use them one by one; the audit walks every screen with
// them (audit.ts).
import type { Locator, Page } from './driver/page';

/**
 * The focused element's name as the rules read names (`nameOf`: its label, else its text);
 * "body" when no control has the focus. Installs the rules on a page that has none yet.
 */
export async function focusedName(page: Page): Promise<string> {
  const read = () =>
    page.evaluate(() => {
      const c = (window as any).__controls;
      if (!c) return null;
      const a = document.activeElement;
      return !a || a === document.body ? 'body' : (c.nameOf(a) as string);
    });
  const name = await read();
  if (name !== null) return name;
  await installRules(page);
  return (await read()) ?? 'body';
}

/**
 * Installs the page side of the rules as `window.__controls` (kept across nothing: call it on
 * each page once it is open).
 */
export async function installRules(page: Page): Promise<void> {
  await page.evaluate(() => {
    const visible = (el: Element): boolean => {
      if (el.getClientRects().length === 0) return false;
      for (let n: Element | null = el; n; n = n.parentElement) {
        if (n.getAttribute('data-section-hidden') === 'true' || n.hasAttribute('hidden') || n.hasAttribute('inert')) return false;
        if (getComputedStyle(n).visibility === 'hidden') return false;
      }
      return true;
    };
    const nameOf = (el: Element): string => (el.getAttribute('aria-label') ?? el.textContent ?? '').replace(/\s+/g, ' ').trim();
    /** A button's look: background, text colour, and the border's colour where one is drawn. */
    const look = (el: Element): string => {
      const s = getComputedStyle(el);
      const border = parseFloat(s.borderTopWidth) > 0 && s.borderTopStyle !== 'none' ? s.borderTopColor : 'none';
      return `${s.backgroundColor} / ${s.color} / ${border}`;
    };
    let onLook: string[] | null = null;
    /** Whether a button looks on: the background and text of the style sheet's pressed button, and its border where one is drawn. */
    const looksOn = (el: Element): boolean => {
      if (onLook === null) {
        const b = document.createElement('button');
        b.type = 'button';
        b.setAttribute('aria-pressed', 'true');
        b.textContent = 'on';
        document.body.appendChild(b);
        onLook = look(b).split(' / ');
        b.remove();
      }
      const [bg, fg, border] = look(el).split(' / ');
      return bg === onLook[0] && fg === onLook[1] && (border === 'none' || border === onLook[2]);
    };
    const isOn = (el: Element) => el.getAttribute('aria-pressed') === 'true' || (el.getAttribute('role') === 'radio' && el.getAttribute('aria-checked') === 'true');
    /** Toggles and radio buttons under `root` that do not show their state in the one look. */
    const toggleProblems = (root: Element): string[] => {
      const out: string[] = [];
      for (const el of root.querySelectorAll('button[aria-pressed], button[role="radio"]')) {
        if (!visible(el)) continue;
        const on = looksOn(el);
        if (isOn(el) && !on) out.push(`"${nameOf(el)}" is on but looks ${look(el)}`);
        if (!isOn(el) && on) out.push(`"${nameOf(el)}" is off but looks on`);
      }
      return out;
    };
    /** The browser's own controls left unstyled under `root`. */
    const controlProblems = (root: Element): string[] => {
      const out: string[] = [];
      for (const el of root.querySelectorAll<HTMLInputElement>('input[type="checkbox"], input[type="radio"], input[type="range"]')) {
        if (!visible(el)) continue;
        const s = getComputedStyle(el);
        const label = nameOf(el) || el.closest('label')?.textContent?.trim() || el.type;
        if (el.getAttribute('role') === 'switch' && s.appearance !== 'none') out.push(`the switch "${label}" is the browser's checkbox`);
        else if (s.appearance !== 'none' && s.accentColor === 'auto') out.push(`the ${el.type} "${label}" has the browser's colours`);
      }
      for (const el of root.querySelectorAll('fieldset')) {
        if (visible(el) && getComputedStyle(el).borderTopStyle === 'groove') out.push("a fieldset has the browser's etched border");
      }
      for (const li of root.querySelectorAll('li')) {
        if (!visible(li) || !li.querySelector('input, button, select')) continue;
        const s = getComputedStyle(li);
        if (s.display === 'list-item' && s.listStyleType !== 'none') out.push(`a list of controls has bullets ("${nameOf(li).slice(0, 40)}")`);
      }
      return out;
    };
    /** How many lines a button's plain-text label takes. */
    const lines = (b: Element): number => {
      const r = document.createRange();
      r.selectNodeContents(b);
      return new Set([...r.getClientRects()].filter((q) => q.width > 0).map((q) => Math.round(q.top))).size;
    };
    /** What a dialog breaks: its box out of the window, a wrapped button label, unstyled controls, toggles. */
    const dialogProblems = (dialog: Element): string[] => {
      const out: string[] = [];
      const r = dialog.getBoundingClientRect();
      if (r.top < -0.5 || r.left < -0.5 || r.bottom > innerHeight + 0.5 || r.right > innerWidth + 0.5) {
        out.push(`its box (${Math.round(r.left)}, ${Math.round(r.top)}, ${Math.round(r.width)}×${Math.round(r.height)}) leaves the ${innerWidth}×${innerHeight} window`);
      }
      for (const b of dialog.querySelectorAll('button')) {
        const plain = [...b.childNodes].every((n) => n.nodeType === Node.TEXT_NODE || n instanceof SVGElement);
        if (plain && visible(b) && nameOf(b) && lines(b) > 1) out.push(`the button "${nameOf(b)}" wraps`);
      }
      return [...out, ...controlProblems(dialog), ...toggleProblems(dialog)];
    };
    (window as unknown as { __controls: unknown }).__controls = { visible, nameOf, look, looksOn, toggleProblems, controlProblems, dialogProblems };
  });
}

/** What the dialog breaks of the rules (an empty list when it keeps them). */
export function dialogProblems(dialog: Locator): Promise<string[]> {
  return dialog.evaluate((el) => (window as any).__controls.dialogProblems(el));
}

/** The toggles and radio buttons under `root` that do not show their state in the one look. */
export function toggleProblems(root: Locator): Promise<string[]> {
  return root.evaluate((el) => (window as any).__controls.toggleProblems(el));
}

/** The browser's own controls left unstyled under `root`. */
export function controlProblems(root: Locator): Promise<string[]> {
  return root.evaluate((el) => (window as any).__controls.controlProblems(el));
}

/** Whether the element looks as a button that is on. */
export function looksOn(el: Locator): Promise<boolean> {
  return el.evaluate((e) => (window as any).__controls.looksOn(e));
}
