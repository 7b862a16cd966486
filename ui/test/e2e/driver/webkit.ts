// Pages in the desktop window's engine: the WebKitGTK library the window is built on, driven
// through Debian's WebKitWebDriver (a W3C WebDriver server for that library) in its MiniBrowser,
// on a private Xvfb. Input is real: clicks, drags and keys are WebDriver actions, which WebKit
// turns into the same GTK events a user's mouse and keyboard make.
//
// WebDriver has no scripts that run before a page's own, so a page's init scripts reach it
// through the page server (`PRELUDES`, which the stand-in's page server takes): the page's first
// request names it, and its entry page then runs them first.
import { spawn, type ChildProcess } from 'node:child_process';
import { readdirSync, readFileSync, writeFileSync, existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { clock, poll, reach } from '../patience';
import { finder, type Finder, type Step, type Text } from './finder';
import type { Box, Keyboard, Locator, Modifier, Mouse, MouseButton, Name, Page, RoleOptions } from './page';

const DRIVER = '/usr/bin/WebKitWebDriver';

/** The library's MiniBrowser, in the multiarch folder of this machine. */
function miniBrowser(): string {
  for (const dir of readdirSync('/usr/lib')) {
    const p = `/usr/lib/${dir}/webkit2gtk-4.1/MiniBrowser`;
    if (existsSync(p)) return p;
  }
  throw new Error('WebKitGTK 4.1 has no MiniBrowser here: install libwebkit2gtk-4.1-0 (scripts/apt-packages.txt)');
}

/** The init scripts of each WebKit page, by its id. */
const scripts = new Map<string, string[]>();

/**
 * What the page server needs of the WebKit pages: the query parameter and cookie that name a
 * page, and the scripts its entry page runs first.
 */
export const PRELUDES = { param: 'ruxo-page', scripts: (id: string): string[] => scripts.get(id) ?? [] };

/**
 * GTK's double-click time for the driven browser, which WebKit counts a page's clicks by. WebKit
 * stamps a press when it makes it, and makes the second press of a double click only once the
 * page has handled the first: a page slowed by a loaded machine (a dialog opening on the first
 * press) stretches the two apart, so the time is set wide, for the browser alone. A press of its
 * own near the last one waits it out (`WebKitMouse`).
 */
export const DOUBLE_CLICK_MS = 2_000;

/** The browser's own GTK settings (no user's settings.ini reaches it): its double-click time. */
const gtkConfig = mkdtempSync(join(tmpdir(), 'ruxo-webkit-gtk-'));
mkdirSync(join(gtkConfig, 'gtk-3.0'));
writeFileSync(join(gtkConfig, 'gtk-3.0', 'settings.ini'), `[Settings]\ngtk-double-click-time=${DOUBLE_CLICK_MS}\ngtk-double-click-distance=5\n`);

// the processes started here end with this one
const started = new Set<ChildProcess>();
process.on('exit', () => {
  rmSync(gtkConfig, { recursive: true, force: true });
  for (const p of started) {
    try {
      if (p.pid) process.kill(-p.pid, 'SIGKILL');
    } catch {
      // gone already
    }
  }
});

function startGroup(cmd: string, args: string[], env: NodeJS.ProcessEnv, stdio: ('ignore' | 'pipe')[]): ChildProcess {
  const p = spawn(cmd, args, { env, stdio, detached: true });
  started.add(p);
  p.on('exit', () => started.delete(p));
  return p;
}

/** Ends a process started here and everything it started (its own process group). */
async function stopGroup(p: ChildProcess): Promise<void> {
  if (!p.pid || p.exitCode !== null || p.signalCode !== null) return;
  const gone = new Promise((ok) => p.once('exit', ok));
  try {
    process.kill(-p.pid, 'SIGTERM');
  } catch {
    return;
  }
  await gone;
}

const freePort = () =>
  new Promise<number>((ok, fail) => {
    const s = createServer();
    s.once('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const port = (s.address() as { port: number }).port;
      s.close(() => ok(port));
    });
  });

/** A private X server; its display's name once it is ready. */
async function startXvfb(): Promise<{ display: string; proc: ChildProcess }> {
  // -displayfd: the server picks a free display and writes its number once it accepts clients
  const proc = startGroup('Xvfb', ['-displayfd', '3', '-screen', '0', '2600x1700x24', '-nolisten', 'tcp', '-noreset'], process.env, ['ignore', 'ignore', 'pipe', 'pipe']);
  const display = await new Promise<string>((ok, fail) => {
    let got = '';
    let err = '';
    proc.stderr!.on('data', (c) => (err += c));
    proc.stdio[3]!.on('data', (c) => {
      got += c;
      if (got.includes('\n')) ok(`:${got.trim()}`);
    });
    proc.once('exit', (code) => fail(new Error(`Xvfb ended (status ${code}) before it was ready: ${err.trim()}`)));
  });
  return { display, proc };
}

class WebDriverError extends Error {}
class DriverEnded extends Error {}

/** One WebDriver session on its own WebKitWebDriver. */
class Session {
  private constructor(
    private readonly base: string,
    private readonly id: string,
    readonly driver: ChildProcess,
  ) {}

  /** A session on a driver of its own; a driver that could not take its port is started again on another. */
  static async start(display: string): Promise<Session> {
    for (let attempt = 1; ; attempt++) {
      try {
        return await Session.startOn(display, await freePort());
      } catch (e) {
        if (attempt === 3 || !(e instanceof DriverEnded)) throw e;
      }
    }
  }

  private static async startOn(display: string, port: number): Promise<Session> {
    const env = { ...process.env, DISPLAY: display, GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1', XDG_CONFIG_HOME: gtkConfig };
    const driver = startGroup(DRIVER, [`--port=${port}`], env, ['ignore', 'ignore', 'pipe']);
    let log = '';
    driver.stderr!.on('data', (c) => (log = (log + c).slice(-4000)));
    const base = `http://127.0.0.1:${port}`;
    try {
      const ready = await poll(async () => {
        if (driver.exitCode !== null || driver.signalCode !== null) throw new DriverEnded(`WebKitWebDriver ended (${driver.exitCode ?? driver.signalCode}): ${log.trim()}`);
        return fetch(`${base}/status`).then((r) => r.json()).then((j) => j.value?.ready === true, () => false);
      }, 60_000, 20);
      if (!ready) throw new Error(`WebKitWebDriver did not answer on ${base}: ${log.trim()}`);
      const caps = {
        'webkitgtk:browserOptions': { binary: miniBrowser(), args: ['--automation'] },
        pageLoadStrategy: 'normal',
        timeouts: { script: 300_000, pageLoad: 120_000, implicit: 0 },
      };
      const r = await fetch(`${base}/session`, { method: 'POST', body: JSON.stringify({ capabilities: { alwaysMatch: caps } }) });
      const j = await r.json();
      if (!j.value?.sessionId) throw new Error(`WebKitWebDriver made no session: ${JSON.stringify(j.value)} ${log.trim()}`);
      return new Session(base, j.value.sessionId, driver);
    } catch (e) {
      await stopGroup(driver);
      throw e;
    }
  }

  async cmd<T = unknown>(method: 'GET' | 'POST' | 'DELETE', path: string, body?: unknown): Promise<T> {
    const r = await fetch(`${this.base}/session/${this.id}${path}`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: method === 'POST' ? JSON.stringify(body ?? {}) : undefined,
    });
    const j = await r.json();
    if (j.value && typeof j.value === 'object' && 'error' in j.value) throw new WebDriverError(`${j.value.error}: ${j.value.message}`);
    return j.value as T;
  }

  async end(): Promise<void> {
    await this.cmd('DELETE', '').catch(() => undefined);
    await stopGroup(this.driver);
  }
}

// W3C WebDriver's codes of the keys that have no character
const KEYS: Record<string, string> = {
  Cancel: '\uE001', Help: '\uE002', Backspace: '\uE003', Tab: '\uE004', Clear: '\uE005', Enter: '\uE007',
  Shift: '\uE008', Control: '\uE009', Alt: '\uE00A', Pause: '\uE00B', Escape: '\uE00C', Space: ' ',
  PageUp: '\uE00E', PageDown: '\uE00F', End: '\uE010', Home: '\uE011', ArrowLeft: '\uE012', ArrowUp: '\uE013',
  ArrowRight: '\uE014', ArrowDown: '\uE015', Insert: '\uE016', Delete: '\uE017', Meta: '\uE03D',
  F1: '\uE031', F2: '\uE032', F3: '\uE033', F4: '\uE034', F5: '\uE035', F6: '\uE036', F7: '\uE037', F8: '\uE038',
  F9: '\uE039', F10: '\uE03A', F11: '\uE03B', F12: '\uE03C',
};
const keyCode = (key: string): string => {
  if (key === 'ControlOrMeta') return KEYS.Control;
  const code = KEYS[key] ?? ([...key].length === 1 ? key : undefined);
  if (code === undefined) throw new Error(`unknown key "${key}"`);
  return code;
};
/** "Shift+Tab" as its keys; a chord's last key may be "+" itself ("Shift++"). */
const chord = (keys: string): string[] => (keys === '+' ? ['+'] : keys.endsWith('++') ? [...keys.slice(0, -2).split('+'), '+'] : keys.split('+'));
const BUTTONS: Record<MouseButton, number> = { left: 0, middle: 1, right: 2 };

type KeyAction = { type: 'keyDown' | 'keyUp'; value: string };
type PointerAction = { type: 'pointerMove'; x: number; y: number; origin: 'viewport'; duration: number } | { type: 'pointerDown' | 'pointerUp'; button: number };

class WebKitKeyboard implements Keyboard {
  constructor(private readonly s: Session) {}
  private send(actions: KeyAction[]) {
    return this.s.cmd('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
  }
  async press(keys: string): Promise<void> {
    const codes = chord(keys).map(keyCode);
    await this.send([...codes.map((value) => ({ type: 'keyDown' as const, value })), ...[...codes].reverse().map((value) => ({ type: 'keyUp' as const, value }))]);
  }
  async down(key: string): Promise<void> {
    await this.send([{ type: 'keyDown', value: keyCode(key) }]);
  }
  async up(key: string): Promise<void> {
    await this.send([{ type: 'keyUp', value: keyCode(key) }]);
  }
  async type(text: string): Promise<void> {
    await this.send([...text].flatMap((c) => [{ type: 'keyDown' as const, value: c }, { type: 'keyUp' as const, value: c }]));
  }
}

/**
 * The mouse. Each press is a click of its own, as Playwright's are: WebKit counts a press near the
 * last one, within GTK's double-click time, as the next click of a double click, so such a press
 * first lets that time pass (counted from the last release, which WebKit has handled by then, so
 * from after the last press whatever the load).
 */
class WebKitMouse implements Mouse {
  private x = 0;
  private y = 0;
  private lastUp = { x: -100, y: -100, t: -Infinity };
  constructor(private readonly s: Session) {}

  /** Lets the double-click time pass when a press at (x, y) would be the next click of the last; whether it waited. */
  async apart(x: number, y: number): Promise<boolean> {
    const near = Math.abs(x - this.lastUp.x) <= 5 && Math.abs(y - this.lastUp.y) <= 5;
    const apartAt = this.lastUp.t + DOUBLE_CLICK_MS;
    if (!near || clock() >= apartAt) return false;
    await reach(apartAt);
    return true;
  }

  private send(actions: PointerAction[]) {
    return this.s.cmd('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions }] });
  }
  private to(x: number, y: number): PointerAction {
    this.x = x;
    this.y = y;
    return { type: 'pointerMove', x: Math.round(x), y: Math.round(y), origin: 'viewport', duration: 0 };
  }
  async move(x: number, y: number, o: { steps?: number } = {}): Promise<void> {
    const steps = Math.max(1, o.steps ?? 1);
    const [x0, y0] = [this.x, this.y];
    await this.send(Array.from({ length: steps }, (_, i) => this.to(x0 + ((x - x0) * (i + 1)) / steps, y0 + ((y - y0) * (i + 1)) / steps)));
  }
  async down(o: { button?: MouseButton; clickCount?: number } = {}): Promise<void> {
    if ((o.clickCount ?? 1) === 1) await this.apart(this.x, this.y);
    await this.send([{ type: 'pointerDown', button: BUTTONS[o.button ?? 'left'] }]);
  }
  async up(o: { button?: MouseButton } = {}): Promise<void> {
    await this.send([{ type: 'pointerUp', button: BUTTONS[o.button ?? 'left'] }]);
    this.lastUp = { x: this.x, y: this.y, t: clock() };
  }
  async click(x: number, y: number, o: { button?: MouseButton; clickCount?: number } = {}): Promise<void> {
    const button = BUTTONS[o.button ?? 'left'];
    const n = o.clickCount ?? 1;
    if (n === 1) await this.apart(x, y);
    await this.send([this.to(x, y)]);
    await this.send(Array.from({ length: n }, () => [{ type: 'pointerDown' as const, button }, { type: 'pointerUp' as const, button }]).flat());
    this.lastUp = { x, y, t: clock() };
  }
  dblclick(x: number, y: number): Promise<void> {
    return this.click(x, y, { clickCount: 2 });
  }
}

const FINDER = `(${finder.toString()})()`;
const text = (t: Name): Text => (typeof t === 'string' ? t : { re: t.source, flags: t.flags });
const describeText = (t: Name) => (typeof t === 'string' ? JSON.stringify(t) : String(t));
/** A page function's source, to be called with the arguments the script gives it. */
const source = (fn: unknown) => (typeof fn === 'function' ? fn.toString() : `() => (0, eval)(${JSON.stringify(String(fn))})`);

type Gate = 'attached' | 'visible' | 'none';
type Answer<R> = { ok: true; value: R } | { ok: false; why: string; strict?: number };

class WebKitLocator implements Locator {
  constructor(
    private readonly page: WebKitPage,
    readonly chain: Step[],
    private readonly what: string,
  ) {}

  private with(step: Step, what: string): WebKitLocator {
    return new WebKitLocator(this.page, [...this.chain, step], this.what ? `${this.what}.${what}` : what);
  }
  locator(selector: string, o?: { hasText?: Name; hasNotText?: Name; has?: WebKitLocator; hasNot?: WebKitLocator }) {
    const found = this.with({ css: selector }, `locator(${JSON.stringify(selector)})`);
    return o ? found.filter(o) : found;
  }
  getByRole(role: string, o: RoleOptions = {}) {
    const { name, ...rest } = o;
    return this.with({ role, ...rest, ...(name !== undefined ? { name: text(name) } : {}) }, `getByRole('${role}'${name !== undefined ? `, { name: ${describeText(name)} }` : ''})`);
  }
  getByText(t: Name, o: { exact?: boolean } = {}) {
    return this.with({ text: text(t), exact: o.exact }, `getByText(${describeText(t)})`);
  }
  getByLabel(t: Name, o: { exact?: boolean } = {}) {
    return this.with({ label: text(t), exact: o.exact }, `getByLabel(${describeText(t)})`);
  }
  getByTestId(id: string) {
    return this.with({ testId: id }, `getByTestId(${JSON.stringify(id)})`);
  }
  first() {
    return this.with({ nth: 0 }, 'first()');
  }
  last() {
    return this.with({ nth: -1 }, 'last()');
  }
  nth(i: number) {
    return this.with({ nth: i }, `nth(${i})`);
  }
  filter(o: { hasText?: Name; hasNotText?: Name; has?: WebKitLocator; hasNot?: WebKitLocator; visible?: boolean }) {
    return this.with(
      {
        ...(o.hasText !== undefined ? { hasText: text(o.hasText) } : {}),
        ...(o.hasNotText !== undefined ? { hasNotText: text(o.hasNotText) } : {}),
        ...(o.has ? { has: o.has.chain } : {}),
        ...(o.hasNot ? { hasNot: o.hasNot.chain } : {}),
        ...(o.visible !== undefined ? { visible: o.visible } : {}),
      },
      'filter(…)',
    );
  }

  and(other: WebKitLocator) {
    return this.with({ and: other.chain }, 'and(…)');
  }

  /** Runs `fn(elements, arg, finder)` in the page on what the chain finds now. */
  private all_<R>(fn: (els: Element[], arg: any, d: Finder) => R, arg?: unknown): Promise<R> {
    return this.page.script(`const d = ${FINDER}; return (${source(fn)})(d.find(arguments[0]), arguments[1], d);`, [this.chain, arg ?? null]);
  }

  /**
   * Runs `fn(element, arg, finder)` on the one element the chain finds, once it is there (and
   * shown, for "visible"), waiting for it as Playwright does; `fn` answers `{ wait: why }` to be
   * asked again.
   */
  private async one<R>(gate: Gate, fn: (el: any, arg: any, d: Finder) => R | { wait: string } | Promise<R>, arg?: unknown, timeout = this.page.timeout): Promise<R> {
    const script = `const d = ${FINDER}; const els = d.find(arguments[0]);
      if (els.length > 1) return { ok: false, strict: els.length, why: 'strict' };
      const el = els[0];
      if (!el) return { ok: false, why: 'no element matches' };
      if (arguments[2] === 'visible' && !d.visible(el)) return { ok: false, why: 'the element is not visible' };
      return Promise.resolve((${source(fn)})(el, arguments[1], d)).then((v) =>
        v && typeof v === 'object' && 'wait' in v && Object.keys(v).length === 1 ? { ok: false, why: v.wait } : { ok: true, value: v });`;
    let a = { ok: false, why: 'not asked yet' } as Answer<R>;
    const found = await poll(async () => {
      a = await this.page.script<Answer<R>>(script, [this.chain, arg ?? null, gate]);
      if (!a.ok && a.strict) throw new Error(`strict mode violation: ${this.what} resolved to ${a.strict} elements`);
      return a.ok;
    }, timeout, 20);
    if (!a.ok || !found) throw new Error(`Timeout ${timeout} ms waiting for ${this.what}: ${a.ok ? '' : a.why}`);
    return a.value;
  }

  /**
   * The point to press on the element, once it is shown, enabled (unless forced) and not covered.
   * With `guard`, the page then keeps the next press from everything else: a press whose first
   * event lands elsewhere (the page moved the element since) reaches nothing, and `pressed` says so.
   */
  private point(o: { position?: { x: number; y: number }; force?: boolean; enabled?: boolean; guard?: boolean } = {}): Promise<[number, number]> {
    return this.one(
      'visible',
      (el: Element, a: { position?: { x: number; y: number }; force?: boolean; enabled?: boolean; guard?: boolean }, d: Finder) => {
        if (a.enabled && !a.force && d.disabled(el)) return { wait: 'the element is disabled' };
        let r = el.getBoundingClientRect();
        if (r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth) {
          el.scrollIntoView({ block: 'center', inline: 'center' });
          r = el.getBoundingClientRect();
        }
        const x = a.position ? r.left + a.position.x : r.left + r.width / 2;
        const y = a.position ? r.top + a.position.y : r.top + r.height / 2;
        if (!a.force) {
          const at = document.elementFromPoint(x, y);
          if (!at || !(at === el || el.contains(at))) return { wait: `${at ? at.outerHTML.slice(0, 120) : 'nothing'} is where the element is` };
        }
        if (a.guard) {
          type Press = { missed: boolean | null; counts: number[]; off(): void };
          const w = window as unknown as { __ruxoPress?: Press };
          w.__ruxoPress?.off();
          const kinds = ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'click', 'dblclick', 'auxclick', 'contextmenu'];
          const press: Press = { missed: null, counts: [], off: () => kinds.forEach((k) => removeEventListener(k, on, true)) };
          function on(e: Event) {
            if (!e.isTrusted) return;
            if (press.missed === null && (e.type === 'pointerdown' || e.type === 'mousedown')) press.missed = !(e.target instanceof Node && el.contains(e.target));
            if (e.type === 'mousedown') press.counts.push((e as MouseEvent).detail);
            if (press.missed) {
              e.preventDefault();
              e.stopImmediatePropagation();
            }
          }
          kinds.forEach((k) => addEventListener(k, on, true));
          w.__ruxoPress = press;
        }
        return [x, y] as [number, number];
      },
      o,
    );
  }

  /**
   * How the guarded press went: whether its first event landed on the element, and the click
   * counts of its presses as the page had them (the guard ends here). A page that went away with
   * the press (a link followed) counts as landed.
   */
  private async pressed(): Promise<{ landed: boolean; counts: number[] }> {
    const r = await this.page.script<{ missed: boolean | null; counts: number[] } | null>(
      'const p = window.__ruxoPress; if (!p) return null; p.off(); delete window.__ruxoPress; return { missed: p.missed, counts: p.counts };',
    );
    return { landed: !r?.missed, counts: r?.counts ?? [] };
  }

  /**
   * Presses the element `clicks` times at its point, as a user would: the point is taken again
   * after any wait for the double-click time, and a press that the page's changes sent elsewhere
   * is made again, as Playwright does. A press that WebKit counts otherwise than asked (two clicks
   * for a double click the page took too long to answer) fails at once: the page had other input.
   */
  private async pressAt(clicks: 1 | 2, o: { button?: MouseButton; position?: { x: number; y: number }; modifiers?: Modifier[]; force?: boolean } = {}): Promise<void> {
    const landed = await poll(async () => {
      const [x, y] = await this.point({ ...o, enabled: true, guard: !o.force });
      if (clicks === 1 && (await this.page.mouse.apart(x, y))) return false;
      for (const m of o.modifiers ?? []) await this.page.keyboard.down(m);
      await this.page.mouse.click(x, y, { button: o.button, clickCount: clicks });
      for (const m of [...(o.modifiers ?? [])].reverse()) await this.page.keyboard.up(m);
      const { landed, counts } = await this.pressed();
      if (!landed) return false;
      const want = clicks === 1 ? [1] : [1, 2];
      if (counts.length === clicks && counts.some((c, i) => c !== want[i]))
        throw new Error(`${this.what}: WebKit counted the presses as clicks ${counts.join(', ')}, not ${want.join(', ')}`);
      return true;
    }, this.page.timeout, 0);
    if (!landed) throw new Error(`Timeout ${this.page.timeout} ms pressing ${this.what}: each press landed on something else`);
  }

  async all(): Promise<Locator[]> {
    return Array.from({ length: await this.count() }, (_, i) => this.nth(i));
  }
  count(): Promise<number> {
    return this.all_((els) => els.length);
  }
  async click(o: { button?: MouseButton; clickCount?: number; position?: { x: number; y: number }; modifiers?: Modifier[]; force?: boolean } = {}): Promise<void> {
    const clicks = o.clickCount ?? 1;
    if (clicks !== 1 && clicks !== 2) throw new Error(`a click of ${clicks} presses: the WebKit pages make one or two`);
    await this.pressAt(clicks, o);
  }
  dblclick(o: { position?: { x: number; y: number } } = {}): Promise<void> {
    return this.pressAt(2, o);
  }
  async hover(o: { position?: { x: number; y: number } } = {}): Promise<void> {
    const [x, y] = await this.point(o);
    await this.page.mouse.move(x, y);
  }
  async focus(): Promise<void> {
    await this.one('attached', (el: HTMLElement) => void el.focus());
  }
  async press(key: string): Promise<void> {
    await this.focus();
    await this.page.keyboard.press(key);
  }
  async fill(value: string): Promise<void> {
    await this.one('visible', (el: HTMLInputElement) => {
      el.focus();
      el.select?.();
      return true;
    });
    await this.page.keyboard.press('Backspace');
    if (value) await this.page.keyboard.type(value);
  }
  selectOption(values: string | string[]): Promise<string[]> {
    const wanted = Array.isArray(values) ? values : [values];
    return this.one(
      'visible',
      (el: HTMLSelectElement, want: string[]) => {
        const opts = [...el.options].filter((o) => want.includes(o.value) || want.includes(o.label));
        if (opts.length < want.length) return { wait: `no option ${JSON.stringify(want)}` };
        for (const o of el.options) o.selected = opts.includes(o);
        el.dispatchEvent(new Event('input', { bubbles: true }));
        el.dispatchEvent(new Event('change', { bubbles: true }));
        return opts.map((o) => o.value);
      },
      wanted,
    );
  }
  async waitFor(o: { state?: 'attached' | 'detached' | 'visible' | 'hidden'; timeout?: number } = {}): Promise<void> {
    const state = o.state ?? 'visible';
    const timeout = o.timeout ?? this.page.timeout;
    const done = await poll(async () => {
      const seen = await this.all_((els, _a, d) => ({ n: els.length, shown: els.length === 1 && d.visible(els[0]) }));
      if (seen.n > 1 && state !== 'detached' && state !== 'hidden') throw new Error(`strict mode violation: ${this.what} resolved to ${seen.n} elements`);
      return { attached: seen.n === 1, detached: seen.n === 0, visible: seen.shown, hidden: seen.n === 0 || (seen.n === 1 && !seen.shown) }[state];
    }, timeout, 20);
    if (!done) throw new Error(`Timeout ${timeout} ms waiting for ${this.what} to be ${state}`);
  }
  boundingBox(): Promise<Box | null> {
    return this.one('attached', (el: Element, _a: unknown, d: Finder) => {
      if (!d.visible(el)) return null;
      const r = el.getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    });
  }
  evaluate: Locator['evaluate'] = ((fn: unknown, arg?: unknown) =>
    this.one('attached', new Function('el', 'arg', `return (${source(fn)})(el, arg);`) as never, arg)) as Locator['evaluate'];
  evaluateAll: Locator['evaluateAll'] = ((fn: unknown, arg?: unknown) =>
    this.all_(new Function('els', 'arg', `return (${source(fn)})(els, arg);`) as never, arg)) as Locator['evaluateAll'];
  innerText(): Promise<string> {
    return this.one('attached', (el: Element, _a: unknown, d: Finder) => d.innerText(el));
  }
  allInnerTexts(): Promise<string[]> {
    return this.all_((els, _a, d) => els.map((el) => d.innerText(el)));
  }
  allTextContents(): Promise<string[]> {
    return this.all_((els) => els.map((el) => el.textContent ?? ''));
  }
  textContent(): Promise<string | null> {
    return this.one('attached', (el: Element) => el.textContent);
  }
  getAttribute(name: string): Promise<string | null> {
    return this.one('attached', (el: Element, n: string) => el.getAttribute(n), name);
  }
  inputValue(): Promise<string> {
    return this.one('attached', (el: HTMLInputElement) => el.value);
  }
  async isVisible(): Promise<boolean> {
    const r = await this.all_((els, _a, d) => ({ n: els.length, shown: els.length === 1 && d.visible(els[0]) }));
    if (r.n > 1) throw new Error(`strict mode violation: ${this.what} resolved to ${r.n} elements`);
    return r.shown;
  }
  isEnabled(): Promise<boolean> {
    return this.one('attached', (el: Element, _a: unknown, d: Finder) => !d.disabled(el));
  }
  isDisabled(): Promise<boolean> {
    return this.one('attached', (el: Element, _a: unknown, d: Finder) => d.disabled(el));
  }
  isChecked(): Promise<boolean> {
    return this.one('attached', (el: Element) => (el instanceof HTMLInputElement ? el.checked : el.getAttribute('aria-checked') === 'true'));
  }
  async screenshot(o: { path?: string } = {}): Promise<Buffer> {
    // the element as WebDriver refers to it, shown in the window
    const ref = await this.one('visible', (el: Element) => {
      el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      return el;
    });
    const id = Object.values(ref as unknown as Record<string, string>)[0];
    const png = Buffer.from(await this.page.session.cmd<string>('GET', `/element/${id}/screenshot`), 'base64');
    if (o.path) writeFileSync(o.path, png);
    return png;
  }
}

let pages = 0;

export class WebKitPage implements Page {
  readonly keyboard: WebKitKeyboard;
  readonly mouse: WebKitMouse;
  timeout = 30_000;
  private readonly id = `${process.pid}-${++pages}`;
  private readonly named = new Set<string>();
  private address = 'about:blank';
  private closed = false;
  private readonly root: WebKitLocator;

  constructor(
    readonly session: Session,
    private viewport: { width: number; height: number },
  ) {
    this.keyboard = new WebKitKeyboard(session);
    this.mouse = new WebKitMouse(session);
    this.root = new WebKitLocator(this, [], '');
    scripts.set(this.id, []);
  }

  /** Runs a script's body in the page (with `arguments`), its answer once any promise it returns settles. */
  async script<R>(body: string, args: unknown[] = []): Promise<R> {
    try {
      return await this.session.cmd<R>('POST', '/execute/sync', { script: body, args });
    } catch (e) {
      if (e instanceof WebDriverError) throw new Error(`in the page: ${e.message}`);
      throw e;
    }
  }

  /**
   * Sizes the window so that the page's viewport is `size`. The page learns a new window size
   * some time after the window has it (on a loaded machine, after a reading or two), so the
   * window is sized again only from a reading that two frames later still holds: a reading of
   * the size before would move it the wrong way, and the next one back.
   */
  async resize(size: { width: number; height: number }): Promise<void> {
    this.viewport = size;
    let { width, height } = size;
    let last: [number, number] = [0, 0];
    const fits = await poll(async () => {
      await this.session.cmd('POST', '/window/rect', { width, height });
      const read = () => this.script<[number, number]>(
        'return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r([innerWidth, innerHeight]))))');
      const [w, h] = (last = await read());
      const [w2, h2] = await read();
      if (w !== w2 || h !== h2) return false;
      if (w === size.width && h === size.height) return true;
      width += size.width - w;
      height += size.height - h;
      return false;
    });
    if (!fits) throw new Error(`the window does not give the page ${size.width}×${size.height} (it gives ${last[0]}×${last[1]})`);
  }

  locator(selector: string, o?: { hasText?: Name; hasNotText?: Name; has?: WebKitLocator; hasNot?: WebKitLocator }) {
    return this.root.locator(selector, o);
  }
  getByRole(role: Parameters<Page['getByRole']>[0], o?: RoleOptions) {
    return this.root.getByRole(role, o);
  }
  getByText(t: Name, o?: { exact?: boolean }) {
    return this.root.getByText(t, o);
  }
  getByLabel(t: Name, o?: { exact?: boolean }) {
    return this.root.getByLabel(t, o);
  }
  getByTestId(id: string) {
    return this.root.getByTestId(id);
  }

  async goto(url: string): Promise<null> {
    const u = new URL(url);
    // the first request to a server names the page, whose scripts its entry page then runs
    if (!this.named.has(u.origin)) {
      u.searchParams.set(PRELUDES.param, this.id);
      this.named.add(u.origin);
    }
    await this.session.cmd('POST', '/url', { url: u.href });
    this.address = url;
    return null;
  }
  async reload(): Promise<null> {
    await this.session.cmd('POST', '/refresh');
    return null;
  }
  url(): string {
    return this.address;
  }
  async close(): Promise<void> {
    if (this.closed) return;
    this.closed = true;
    scripts.delete(this.id);
    await this.session.end();
  }
  isClosed(): boolean {
    return this.closed;
  }
  async addInitScript(script: ((arg: any) => unknown) | string | { path?: string; content?: string }, arg?: unknown): Promise<void> {
    let code: string;
    if (typeof script === 'function') code = `(${script.toString()})(${arg === undefined ? '' : JSON.stringify(arg)});`;
    else if (typeof script === 'string') code = script;
    else {
      const s = script as { path?: string; content?: string };
      code = s.path ? readFileSync(s.path, 'utf8') : (s.content ?? '');
    }
    scripts.get(this.id)?.push(code);
  }
  evaluate: Page['evaluate'] = ((fn: unknown, arg?: unknown) =>
    this.script(`return (${source(fn)}).apply(null, arguments);`, arg === undefined ? [] : [arg])) as Page['evaluate'];
  async waitForFunction<Arg>(fn: (arg: Arg) => unknown, arg?: Arg, o: { timeout?: number } = {}): Promise<unknown> {
    const timeout = o.timeout ?? this.timeout;
    let v: unknown;
    const held = await poll(async () => Boolean((v = await this.script(`return (${source(fn)}).apply(null, arguments);`, arg === undefined ? [] : [arg]))), timeout, 20);
    if (!held) throw new Error(`Timeout ${timeout} ms waiting for ${fn}`);
    return v;
  }
  setDefaultTimeout(ms: number): void {
    this.timeout = ms;
  }
  viewportSize() {
    return this.viewport;
  }
  async screenshot(o: { path?: string } = {}): Promise<Buffer> {
    const png = Buffer.from(await this.session.cmd<string>('GET', '/screenshot'), 'base64');
    if (o.path) writeFileSync(o.path, png);
    return png;
  }
}

/** The WebKit browser of a test file: a private X server, and a MiniBrowser per page. */
export class WebKitBrowser {
  private readonly open = new Set<WebKitPage>();
  private constructor(private readonly x: { display: string; proc: ChildProcess }) {}

  static async launch(): Promise<WebKitBrowser> {
    if (!existsSync(DRIVER)) throw new Error(`${DRIVER} is missing: install webkit2gtk-driver (scripts/apt-packages.txt)`);
    return new WebKitBrowser(await startXvfb());
  }

  /** A page of its own (its own browser process and storage), its viewport `viewport`. */
  async newPage(opts: { viewport?: { width: number; height: number } } = {}): Promise<WebKitPage> {
    const page = new WebKitPage(await Session.start(this.x.display), opts.viewport ?? { width: 1280, height: 720 });
    this.open.add(page);
    const close = page.close.bind(page);
    page.close = async () => {
      this.open.delete(page);
      await close();
    };
    await page.resize(page.viewportSize());
    return page;
  }

  async close(): Promise<void> {
    await Promise.all([...this.open].map((p) => p.close()));
    await stopGroup(this.x.proc);
  }
}
