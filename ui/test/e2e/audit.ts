// The audit of what a screen shows: every menu button, dialog opener and toggle it finds (by
// their roles and popup attributes, so a control added later is found too), and what those open
// in turn, each checked against the rules of controls.ts:
// - a menu opens with the focus on an item and drawn on top; Escape closes it and gives the
//   focus back to its button; Tab out of it closes it, leaving the focus where Tab put it; each
//   of its items closes it at the choice, the focus back on the button, or on a dialog the item
//   opens, which gives it back to the button when it closes;
// - a dialog takes the focus, lies whole in the window with the interface's controls and its
//   button labels on one line, closes on Escape and gives the focus back to its opener (or, when
//   that is gone, to a control: never to the page's body); a press on a modal's backdrop closes
//   it the same way or leaves the focus in it, and a double click on its opener leaves it open;
//   Tab out of a popover closes it as it does a menu;
// - a toggle shows its state in the one look, and a press leaves the focus on a control;
// - a slider of the browser's own (a range input, which each engine draws its own way) has its
//   thumb where its value puts it, and follows a drag (controls.ts: sliderProblems).
// The walk uses real input and reads only the page, so it runs in both engines (harness.ts).
import { focusedName, installRules, sliderProblems } from './controls';
import type { Page } from './driver/page';
import { holds } from './harness';
import { clock } from './patience';

type Kind = 'menu' | 'dialog' | 'toggle' | 'slider';
interface Found {
  kind: Kind;
  /** the control's first class, which repeated controls share ("" for none) */
  group: string;
  name: string;
}
const MARK = 'data-audit-target';
const SEEN_DIALOG = 'data-audit-seen';
const NEW_DIALOG = 'data-audit-dialog';
/**
 * How long the walk lets the page finish its requests and animations before it lists or drags
 * controls: only a bound for a page that never does, so a loaded machine is given plenty.
 */
const STILL_MS = 60_000;
/** Repeated controls (one per camera, clip, channel) are audited this many times. */
const PER_GROUP = 3;

/** The page side: the controls under a scope, and marking one of them for a click. */
function installFinder(page: Page): Promise<void> {
  return page.evaluate(
    ([mark]) => {
      const c = (window as any).__controls;
      // sliders first and menus last: a menu's choices change the most (a new sequence, say)
      const KINDS: [string, string][] = [
        ['slider', 'input[type="range"]'],
        ['toggle', 'button[aria-pressed]'],
        ['dialog', '[aria-haspopup="dialog"]'],
        ['menu', '[aria-haspopup="menu"]'],
      ];
      const rootOf = (scope: string | null): Element | null => {
        if (scope) return document.querySelector(scope);
        // under a modal the page is out of reach
        if ([...document.querySelectorAll('[aria-modal="true"], [role="alertdialog"]')].some((m) => c.visible(m))) return null;
        return document.body;
      };
      const hittable = (el: Element) => {
        const r = el.getBoundingClientRect();
        const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return !!at && (at === el || el.contains(at));
      };
      const list = (scope: string | null, skip: string[]) => {
        const root = rootOf(scope);
        if (!root) return [];
        const out: { kind: string; group: string; name: string; el: Element }[] = [];
        for (const [kind, sel] of KINDS) {
          for (const el of root.querySelectorAll(sel)) {
            if ((el as HTMLButtonElement).disabled || el.getAttribute('aria-disabled') === 'true' || !c.visible(el) || !hittable(el)) continue;
            if (el.closest('[role="menu"]')) continue;
            if (!scope && el.closest('[role="dialog"], [role="alertdialog"]')) continue;
            if (skip.some((s) => el.closest(s))) continue;
            const first = (e: Element | null | undefined) => (e && typeof e.className === 'string' ? (e.className.trim().split(/\s+/)[0] ?? '') : '');
            // sliders come in rows (a pan per channel, a rhythm per moment) with a class or without
            const group = first(el) || (kind === 'slider' ? `range in ${first(el.parentElement?.closest('[class]'))}` : '');
            out.push({ kind, group, name: c.nameOf(el), el });
          }
        }
        return out;
      };
      (window as any).__audit = {
        list: (scope: string | null, skip: string[]) => list(scope, skip).map(({ kind, group, name }) => ({ kind, group, name })),
        mark: (scope: string | null, skip: string[], kind: string, name: string) => {
          document.querySelectorAll(`[${mark}]`).forEach((e) => e.removeAttribute(mark));
          const hit = list(scope, skip).find((f) => f.kind === kind && f.name === name);
          hit?.el.setAttribute(mark, '');
          return !!hit;
        },
      };
    },
    [MARK],
  );
}

export class Audit {
  readonly problems: string[] = [];
  /** What the walk opened or pressed, in its order ("menu: …", "dialog: …", "toggle: …"). */
  readonly walked: string[] = [];
  private readonly t0 = clock();
  private readonly done = new Set<string>();
  private readonly groups = new Map<string, number>();

  /** `skip`: selectors of parts of the page another audit covers (the top bar, say). */
  constructor(
    private readonly page: Page,
    private readonly screen: string,
    private readonly skip: string[] = [],
  ) {}

  /** Installs the rules and walks the page (or the scope) and whatever its controls open. */
  async run(): Promise<string[]> {
    await installRules(this.page);
    await installFinder(this.page);
    await countRequests(this.page);
    await this.walk(null, 0);
    return this.problems;
  }

  private note(where: string, what: string): void {
    const line = `${this.screen} › ${where}: ${what}`;
    if (!this.problems.includes(line)) this.problems.push(line);
  }

  /** The toggles and browser controls under the scope that break the rules. */
  private rootProblems(scope: string | null): Promise<string[]> {
    return this.page.evaluate((s) => {
      const c = (window as any).__controls;
      const root = s ? document.querySelector(s) : document.body;
      return root ? [...c.toggleProblems(root), ...c.controlProblems(root)] : [];
    }, scope);
  }

  private list(scope: string | null): Promise<Found[]> {
    return this.page.evaluate(([s, skip]) => (window as any).__audit.list(s, skip), [scope, this.skip] as const);
  }

  /**
   * Whether the page has every request answered and has drawn a frame since (with what the
   * answers brought), and has asked nothing more meanwhile.
   */
  private async idle(): Promise<boolean> {
    const open = () => this.page.evaluate(() => (window as any).__auditRequests.open as number);
    if ((await open()) > 0) return false;
    // a frame, then the task after it
    await this.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => {
      const ch = new MessageChannel();
      ch.port1.onmessage = r;
      ch.port2.postMessage(null);
    })));
    return (await open()) === 0;
  }

  /**
   * Whether the page is idle and nothing on it is moving: a block that lands or a panel that
   * slides is not where a press would find it until its animation ends (an endless one, a
   * spinner, is not waited for).
   */
  private async still(): Promise<boolean> {
    if (!(await this.idle())) return false;
    return (await this.moving()).length === 0;
  }

  /** The page's animations that run and will end, each as its element and name. */
  private moving(): Promise<string[]> {
    return this.page.evaluate(() =>
      document
        .getAnimations()
        .filter((a) => a.playState === 'running' && (a.effect?.getComputedTiming().endTime ?? 0) !== Infinity)
        .map((a) => {
          const el = (a.effect as KeyframeEffect | null)?.target;
          const what = a instanceof CSSAnimation ? a.animationName : a instanceof CSSTransition ? a.transitionProperty : 'script';
          return `${el ? `${el.tagName.toLowerCase()}.${String(el.className).trim().split(/\s+/)[0]}` : '?'} ${what}`;
        }),
    );
  }

  /** Waits until the page is still (`still`); what it is still doing when it never is. */
  private async settle(): Promise<string | null> {
    if (await holds(() => this.still(), STILL_MS)) return null;
    const open = await this.page.evaluate(() => (window as any).__auditRequests.open as number);
    const moving = await this.moving();
    const doing = [open ? `asking (${open} requests unanswered)` : '', moving.length ? `moving (${moving.join(', ')})` : ''].filter(Boolean);
    return `it never stops ${doing.join(' and ') || 'moving or asking'}`;
  }

  /** Checks the looks under the scope, then visits every control it shows. */
  private async walk(scope: string | null, depth: number): Promise<void> {
    await this.page.mouse.move(1, 1);
    // the controls are listed once: one that is still arriving or moving would be missed
    const busy = await this.settle();
    if (busy) this.note(scope ? 'a dialog' : 'the page', busy);
    for (const p of await this.rootProblems(scope)) this.note(scope ? 'a dialog' : 'the page', p);
    await this.visit(await this.list(scope), scope, depth);
  }

  private async visit(found: Found[], scope: string | null, depth: number): Promise<void> {
    if (depth > 3) return;
    for (const f of found) {
      const key = keyOf(f);
      if (this.done.has(key)) continue;
      this.done.add(key);
      if (f.group) {
        const n = this.groups.get(`${f.kind}|${f.group}`) ?? 0;
        if (n >= PER_GROUP) continue;
        this.groups.set(`${f.kind}|${f.group}`, n + 1);
      }
      this.walked.push(`${f.kind}: ${f.name}`);
      // RUXO_AUDIT_LOG=1 prints the walk as it goes
      if (process.env.RUXO_AUDIT_LOG) console.log(`${this.screen} ${((clock() - this.t0) / 1000).toFixed(1)} s ${'  '.repeat(depth)}${f.kind}: ${f.name}`);
      if (f.kind === 'menu') await this.menu(f, scope, depth);
      else if (f.kind === 'dialog') await this.opener(f, scope, depth);
      else if (f.kind === 'slider') await this.slider(f, scope);
      else await this.toggle(f, scope, depth);
    }
  }

  /** Marks the first control of that kind and name under the scope; false when it is gone. */
  private mark(scope: string | null, kind: Kind, name: string): Promise<boolean> {
    return this.page.evaluate(([s, skip, k, n]) => (window as any).__audit.mark(s, skip, k, n), [scope, this.skip, kind, name] as const);
  }

  /** Clicks the first control of that kind and name under the scope; false when it is gone. */
  private async click(scope: string | null, kind: Kind, name: string): Promise<boolean> {
    if (!(await this.mark(scope, kind, name))) return false;
    await this.page.locator(`[${MARK}]`).click();
    return true;
  }

  private menus = () => this.page.evaluate(() => [...document.querySelectorAll('[role="menu"]')].filter((m) => (window as any).__controls.visible(m)).length);

  /** Marks the dialogs shown now, so that the one a click opens can be told. */
  private markDialogs = () =>
    this.page.evaluate((seen) => document.querySelectorAll('[role="dialog"], [role="alertdialog"]').forEach((d) => d.setAttribute(seen, '')), SEEN_DIALOG);

  /** The dialog shown since `markDialogs`, marked with its depth; its selector or null. */
  private async newDialog(depth: number): Promise<string | null> {
    const sel = `[${NEW_DIALOG}="${depth}"]`;
    const got = await this.page.evaluate(
      ([seen, attr, d]) => {
        const el = [...document.querySelectorAll(`[role="dialog"]:not([${seen}]), [role="alertdialog"]:not([${seen}])`)].find((x) => (window as any).__controls.visible(x));
        el?.setAttribute(attr, String(d));
        return !!el;
      },
      [SEEN_DIALOG, NEW_DIALOG, depth] as const,
    );
    return got ? sel : null;
  }

  /** Whether the focus is back on the control named `name`, or, with no such control shown, on some control. */
  private async focusBack(name: string): Promise<boolean> {
    const now = await focusedName(this.page);
    if (now === name) return true;
    const present = await this.page.evaluate((n) => [...document.querySelectorAll('button, [role="button"], a[href]')].some((e) => (window as any).__controls.nameOf(e) === n && (window as any).__controls.visible(e) && !(e as HTMLButtonElement).disabled && e.getAttribute('aria-disabled') !== 'true'), name);
    return !present && now !== 'body';
  }

  private async menu(f: Found, scope: string | null, depth: number): Promise<void> {
    const where = `the menu of "${f.name}"`;
    if (!(await this.click(scope, 'menu', f.name))) return;
    if (!(await holds(async () => (await this.menus()) > 0))) return this.note(where, 'no menu opens');
    if (!(await holds(() => this.page.evaluate(() => !!document.activeElement?.closest('[role="menu"]'))))) this.note(where, 'the focus is not on an item');
    const state = await this.page.evaluate(() => {
      const c = (window as any).__controls;
      const menu = [...document.querySelectorAll('[role="menu"]')].find((m) => c.visible(m))!;
      const r = menu.getBoundingClientRect();
      const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      const items = [...menu.querySelectorAll('[role="menuitem"], [role="menuitemradio"], [role="menuitemcheckbox"]')].filter((i) => !(i as HTMLButtonElement).disabled && i.getAttribute('aria-disabled') !== 'true').map((i) => c.nameOf(i));
      return { onTop: !!at && menu.contains(at), whole: r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth, items, looks: c.toggleProblems(menu) as string[] };
    });
    if (!state.onTop) this.note(where, 'something is drawn over it');
    if (!state.whole) this.note(where, 'it leaves the window');
    for (const p of state.looks) this.note(where, p);
    await this.page.keyboard.press('Escape');
    if (!(await holds(async () => (await this.menus()) === 0))) return this.note(where, 'Escape leaves it open');
    if (!(await holds(() => this.focusBack(f.name)))) this.note(where, `after Escape the focus is on "${await focusedName(this.page)}"`);

    if (!(await this.click(scope, 'menu', f.name))) return;
    if (!(await holds(async () => (await this.menus()) > 0))) return this.note(where, 'the menu does not open again');
    if (!(await this.tabOut(where, '[role="menu"]', () => this.menus()))) return;

    for (const item of state.items) {
      const at = `${where}, its item "${item}"`;
      if (!(await this.click(scope, 'menu', f.name))) return;
      if (!(await holds(async () => (await this.menus()) > 0))) return this.note(at, 'the menu does not open again');
      await this.markDialogs();
      const found = await this.page.evaluate(
        ([m, name]) => {
          const c = (window as any).__controls;
          document.querySelectorAll(`[${m}]`).forEach((e) => e.removeAttribute(m));
          const menu = [...document.querySelectorAll('[role="menu"]')].find((x) => c.visible(x));
          const hit = [...(menu?.querySelectorAll('[role^="menuitem"]') ?? [])].find((i) => c.nameOf(i) === name && !(i as HTMLButtonElement).disabled && i.getAttribute('aria-disabled') !== 'true');
          hit?.setAttribute(m, '');
          return !!hit;
        },
        [MARK, item] as const,
      );
      // an earlier choice may have taken the item away (a sequence made, a proxy queued)
      if (!found) {
        await this.page.keyboard.press('Escape');
        continue;
      }
      await this.page.locator(`[${MARK}]`).click();
      if (!(await holds(async () => (await this.menus()) === 0))) {
        this.note(at, 'the choice leaves the menu open');
        await this.page.keyboard.press('Escape');
        continue;
      }
      let dialog: string | null = null;
      const settled = await holds(async () => (dialog = await this.newDialog(depth)) !== null || (await this.focusBack(f.name)));
      if (dialog) await this.dialog(dialog, f.name, `${at}, its dialog`, depth);
      else if (!settled) this.note(at, `after the choice the focus is on "${await focusedName(this.page)}"`);
    }
  }

  private async opener(f: Found, scope: string | null, depth: number): Promise<void> {
    const where = `"${f.name}"`;
    await this.markDialogs();
    if (!(await this.click(scope, 'dialog', f.name))) return;
    let dialog: string | null = null;
    if (!(await holds(async () => (dialog = await this.newDialog(depth)) !== null))) return this.note(where, 'no dialog opens');
    const modal = await this.page.locator(dialog!).evaluate((el) => el.getAttribute('aria-modal') === 'true' || el.getAttribute('role') === 'alertdialog');
    if (modal && (await this.backdrop(dialog!, f.name, `the dialog of ${where}`))) {
      // closed by its backdrop: opened again by a double click, whose second press lands on the backdrop
      await this.markDialogs();
      if (!(await this.mark(scope, 'dialog', f.name))) return;
      await this.page.locator(`[${MARK}]`).dblclick();
      if (!(await holds(() => this.idle())) || (dialog = await this.newDialog(depth)) === null) return this.note(where, 'a double click opens its dialog and closes it at once');
    }
    await this.dialog(dialog!, f.name, `the dialog of ${where}`, depth);
    if (modal) return;
    // a popover: Tab out of it closes it
    await this.markDialogs();
    if (!(await this.click(scope, 'dialog', f.name))) return;
    if (!(await holds(async () => (dialog = await this.newDialog(depth)) !== null))) return this.note(where, 'its dialog does not open again');
    await this.tabOut(`the dialog of ${where}`, dialog!, () => this.page.locator(dialog!).count());
  }

  /**
   * Presses Tab until the focus leaves the open menu or popover (`sel`): it is to close, the
   * focus on a control, where a later Escape leaves it. Whether it closed.
   */
  private async tabOut(where: string, sel: string, open: () => Promise<number>): Promise<boolean> {
    const inside = () => this.page.evaluate((s) => !!document.activeElement?.closest(s), sel);
    const controls = await this.page.evaluate((s) => document.querySelector(s)?.querySelectorAll('button, a[href], input, select, textarea, [tabindex]').length ?? 0, sel);
    // from its first control, or from its button into it first
    for (let i = 0; i === 0 || (i <= controls + 1 && (await inside())); i++) await this.page.keyboard.press('Tab');
    if (!(await holds(async () => (await open()) === 0))) {
      this.note(where, 'Tab out of it leaves it open');
      await this.page.keyboard.press('Escape');
      return false;
    }
    const after = await focusedName(this.page);
    if (after === 'body') this.note(where, 'Tab out of it leaves the focus on the page');
    await this.page.keyboard.press('Escape');
    if (!(await holds(() => this.idle()))) this.note(where, 'the requests of Escape go unanswered');
    const now = await focusedName(this.page);
    if (now !== after) this.note(where, `Escape after Tab out of it moves the focus from "${after}" to "${now}"`);
    return true;
  }

  /**
   * Presses the modal dialog's backdrop, beside its panel: it closes and gives the focus back
   * to its opener, or stays open with the focus in it. Whether it closed.
   */
  private async backdrop(sel: string, opener: string, where: string): Promise<boolean> {
    const d = this.page.locator(sel);
    const at = await d.evaluate((el) => {
      const spots: [number, number][] = [[4, 4], [innerWidth - 4, 4], [4, innerHeight - 4], [innerWidth - 4, innerHeight - 4]];
      return spots.find(([x, y]) => {
        const hit = document.elementFromPoint(x, y);
        return !!hit && hit !== el && hit.contains(el);
      });
    });
    if (!at) return false;
    await this.page.mouse.click(at[0], at[1]);
    if (!(await holds(() => this.idle()))) this.note(where, 'the requests of a press on its backdrop go unanswered');
    if ((await d.count()) > 0) {
      if (!(await d.evaluate((el) => el.contains(document.activeElement)))) this.note(where, `a press on its backdrop leaves the focus on "${await focusedName(this.page)}"`);
      return false;
    }
    if (!(await holds(() => this.focusBack(opener)))) this.note(where, `closed by a press on its backdrop, the focus is on "${await focusedName(this.page)}"`);
    return true;
  }

  private async dialog(sel: string, opener: string, where: string, depth: number): Promise<void> {
    const d = this.page.locator(sel);
    const modal = await d.evaluate((el) => el.getAttribute('aria-modal') === 'true' || el.getAttribute('role') === 'alertdialog');
    if (modal && !(await holds(() => d.evaluate((el) => el.contains(document.activeElement)))))
      this.note(where, `the focus stays on "${await focusedName(this.page)}"`);
    // the box after its opening animation
    await d.evaluate((el) =>
      Promise.all(
        el
          .getAnimations({ subtree: true })
          .filter((a) => Number.isFinite(Number(a.effect?.getComputedTiming().endTime)))
          .map((a) => a.finished.catch(() => undefined)),
      ),
    );
    await this.page.mouse.move(1, 1);
    for (const p of await d.evaluate((el) => (window as any).__controls.dialogProblems(el) as string[])) this.note(where, p);
    await this.walk(sel, depth + 1);
    await this.page.keyboard.press('Escape');
    if (!(await holds(async () => (await d.count()) === 0))) return this.note(where, 'Escape leaves it open');
    if (!(await holds(() => this.focusBack(opener)))) this.note(where, `once closed the focus is on "${await focusedName(this.page)}"`);
  }

  private async toggle(f: Found, scope: string | null, depth: number): Promise<void> {
    const where = `the toggle "${f.name}"`;
    const pressed = () => this.page.evaluate((m) => document.querySelector(`[${m}]`)?.getAttribute('aria-pressed') ?? null, MARK);
    const shown = new Set((await this.list(scope)).map(keyOf));
    if (!(await this.mark(scope, 'toggle', f.name))) return;
    const before = await pressed();
    await this.page.locator(`[${MARK}]`).click();
    if (!(await holds(async () => (await focusedName(this.page)) !== 'body'))) this.note(where, 'a press leaves the focus on the page');
    // what the press shows (a panel, say) is read once it is shown: a toggle that was off is on
    // (or gone with what it stood for), and the page has what it asked the backend for
    if (before === 'false' && !(await holds(async () => (await pressed()) !== 'false'))) this.note(where, 'a press leaves it off');
    if (!(await holds(() => this.idle()))) this.note(where, 'the requests of the press go unanswered');
    // the looks of the page as it is now, and the controls it shows anew walked too
    await this.page.mouse.move(1, 1);
    for (const p of await this.rootProblems(scope)) this.note(`after ${where}`, p);
    const now = await this.list(scope);
    await this.visit(now.filter((x) => !shown.has(keyOf(x))), scope, depth + 1);
    // a toggle switched on is switched off again, so that the walk goes on from the screen as it was
    if (before === 'false' && (await this.mark(scope, 'toggle', f.name)) && (await pressed()) === 'true') await this.page.locator(`[${MARK}]`).click();
  }

  /** The slider's thumb under the mouse (controls.ts: sliderProblems). */
  private async slider(f: Found, scope: string | null): Promise<void> {
    // what the page still asks (the rows a panel fills in as its answers come) moves the sliders
    const busy = await this.settle();
    if (busy) this.note(`the slider "${f.name}"`, `before it, the page: ${busy}`);
    if (!(await this.mark(scope, 'slider', f.name))) return;
    for (const p of await sliderProblems(this.page, this.page.locator(`[${MARK}]`))) this.note(`the slider "${f.name}"`, p);
  }
}

/**
 * Counts the page's requests to the backend not answered yet (`window.__auditRequests.open`):
 * a request counts until its answer's body has arrived whole, or it failed.
 */
function countRequests(page: Page): Promise<void> {
  return page.evaluate(() => {
    const w = window as unknown as { __auditRequests?: { open: number } };
    if (w.__auditRequests) return;
    const state = { open: 0 };
    w.__auditRequests = state;
    const send = window.fetch;
    window.fetch = function (this: unknown, ...args: Parameters<typeof fetch>) {
      state.open++;
      let done = false;
      const finish = () => {
        if (!done) state.open--;
        done = true;
      };
      return send.apply(this, args).then(
        (r) => {
          r.clone().arrayBuffer().then(finish, finish);
          return r;
        },
        (e) => {
          finish();
          throw e;
        },
      );
    } as typeof fetch;
  });
}

const keyOf = (f: Found) => `${f.kind}|${f.group}|${f.name}`;
