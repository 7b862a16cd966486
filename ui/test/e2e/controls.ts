// The rules every menu, dialog, toggle and slider of the interface keeps, read from the page: the
// one look of a button that is on, dialogs drawn whole in the window with the interface's
// controls, sliders drawn at their values, and where the focus is. The fault cases use them one by one; the audit walks every screen with
// them (audit.ts).
import type { Locator, Page } from './driver/page';
import { holds } from './harness';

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

/** A range input's box, limits, value and direction. */
interface SliderShape {
  left: number;
  top: number;
  width: number;
  height: number;
  min: number;
  max: number;
  value: number;
  rtl: boolean;
}

function shapeOf(slider: Locator): Promise<SliderShape> {
  return slider.evaluate((el: HTMLInputElement) => {
    el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    const r = el.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height, min: Number(el.min || 0), max: Number(el.max || 100), value: Number(el.value), rtl: getComputedStyle(el).direction === 'rtl' };
  });
}

/**
 * The slider's shape once the page has stopped moving it, with its thumb's point on the slider
 * itself: a row that grows as an answer arrives moves a slider beside it, and a press read from
 * the shape before that lands on a neighbour. Read again, a frame apart, until two reads agree;
 * what covers the thumb when it never comes free.
 */
async function settledShapeOf(page: Page, slider: Locator): Promise<SliderShape | string> {
  let last = '';
  let shape: SliderShape | null = null;
  let over = '';
  const settled = await holds(async () => {
    const s = await shapeOf(slider);
    over = await slider.evaluate((el, [x, y]) => {
      const at = document.elementFromPoint(x, y);
      return at === el ? '' : at ? `${at.tagName.toLowerCase()}${at.className && typeof at.className === 'string' ? '.' + at.className.trim().split(/\s+/).join('.') : ''}` : 'nothing';
    }, thumbOf(s).point);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(null))));
    const now = JSON.stringify(s);
    const same = now === last;
    last = now;
    shape = s;
    return same && over === '';
  });
  if (settled && shape) return shape;
  return over ? `its thumb, where its value puts it, is under ${over}` : 'it never stops moving';
}

/**
 * Where a range input's thumb stands for a value, by the rule: along the way its box runs (up for
 * a box taller than wide, towards the line's end otherwise), its centre running from half a thumb
 * (about as wide as the box is thick) in from one end to as far from the other.
 */
function thumbOf(s: SliderShape, v = s.value): { point: [number, number]; vertical: boolean; run: number } {
  const vertical = s.height > s.width;
  const length = vertical ? s.height : s.width;
  const inset = Math.min(vertical ? s.width : s.height, length / 4) / 2;
  const run = length - 2 * inset;
  const along = inset + ((v - s.min) / (s.max - s.min)) * run;
  if (vertical) return { point: [s.left + s.width / 2, s.top + s.height - along], vertical, run };
  return { point: [s.rtl ? s.left + s.width - along : s.left + along, s.top + s.height / 2], vertical, run };
}

/** Where the range input's thumb stands for its value, by the rule (see `sliderProblems`). */
export async function thumbPoint(slider: Locator): Promise<[number, number]> {
  return thumbOf(await shapeOf(slider)).point;
}

/**
 * What a slider of the browser's own (a range input, which each engine draws its own way) breaks
 * of the rules, found with the mouse: its thumb stands where its value puts it (`thumbOf`), so a
 * press there leaves the value; a drag a quarter of its length away from the nearer end moves the
 * value by a quarter of its range; the focus is on it after the drag. It is dragged back
 * afterwards, and stepped by the keys to the value it had. The values read are those the
 * slider's input events carry, so a slider whose page refuses the move (the zoom amount of a cut
 * without a zoom) is read as the engine moved it.
 */
export async function sliderProblems(page: Page, slider: Locator): Promise<string[]> {
  const out: string[] = [];
  const s = await settledShapeOf(page, slider);
  if (typeof s === 'string') return [s];
  await slider.evaluate((el: HTMLInputElement & { __movedTo?: number | null }) => {
    if (el.__movedTo === undefined) el.addEventListener('input', () => (el.__movedTo = Number(el.value)));
    el.__movedTo = null;
  });
  /** The value the slider's last input event carried since the last read (its value when none came). */
  const read = () =>
    slider.evaluate((el: HTMLInputElement & { __movedTo?: number | null }) => {
      const v = el.__movedTo ?? Number(el.value);
      el.__movedTo = null;
      return v;
    });
  const range = s.max - s.min;
  const fmt = (v: number) => String(Math.round(v * 100) / 100);
  const near = (a: number, b: number) => Math.abs(a - b) <= range * 0.08;
  const up = (s.value - s.min) / range <= 0.5 ? 1 : -1;
  const { point: [x0, y0], vertical, run } = thumbOf(s);
  const step = (up * run) / 4;
  const by = (d: number): [number, number] => (vertical ? [x0, y0 - d] : [x0 + (s.rtl ? -d : d), y0]);
  await page.mouse.move(x0, y0);
  await page.mouse.down();
  const pressed = await read();
  if (!near(pressed, s.value)) out.push(`a press on its thumb, where ${fmt(s.value)} puts it, sets it to ${fmt(pressed)}`);
  await page.mouse.move(...by(step), { steps: 4 });
  const dragged = await read();
  await page.mouse.up();
  const want = Math.min(s.max, Math.max(s.min, pressed + (up * range) / 4));
  if (!near(dragged, want)) out.push(`a drag of ${Math.round(Math.abs(step))} px ${vertical ? (up > 0 ? 'up' : 'down') : 'along it'} sets it to ${fmt(dragged)}, not about ${fmt(want)}`);
  if (!(await slider.evaluate((el) => el === document.activeElement))) out.push(`after a drag the focus is on "${await focusedName(page)}"`);
  // and back, so that the page is left as it was: dragged to about its value, then stepped to it by the keys
  await page.mouse.move(...thumbOf(s, Number(await slider.inputValue())).point);
  await page.mouse.down();
  await page.mouse.move(...by(0), { steps: 4 });
  await page.mouse.up();
  const unit = Number(await slider.getAttribute('step')) || 1;
  const steps = Math.round((s.value - Number(await slider.inputValue())) / unit);
  if (await slider.evaluate((el) => el === document.activeElement))
    for (let i = 0; i < Math.min(Math.abs(steps), 8); i++) await page.keyboard.press(steps > 0 ? 'ArrowUp' : 'ArrowDown');
  return out;
}
