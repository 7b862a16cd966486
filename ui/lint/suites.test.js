// The kit's rules on the end-to-end suites, the style sheets and the HTML pages: the ways around
// each (each must be found) beside ordinary code that must pass.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import css from '@eslint/css';
import htmlParser from '@html-eslint/parser';
import { RuleTester } from 'eslint';
import { describe, expect, it } from 'vitest';
import { WALK_EXAMPLES, WALKED_COMMANDS, WRAPPER_CASES, WRAPPER_EXAMPLES, walked, wrapperWords } from './commands.js';
import kit from './plugin.js';
import pages from './pages.js';
import { unseededGenerator, unseededInWords } from './seeded.js';
import styles from './styles.js';
import { typedTester } from './tester.js';

typedTester('test/e2e/case.ts').run('waits', kit.rules.waits, {
  valid: [
    "import { connect } from 'node:net';\nexport const s = connect({ port: 8765, host: '127.0.0.1', timeout: 1000 });",
    "declare const loc: { waitFor(o?: object): Promise<void> };\nawait loc.waitFor({ timeout: 20 * 1000 });",
    'declare function until(c: () => boolean, ms?: number): Promise<void>;\nawait until(() => true);',
    'declare function holds(c: () => boolean, ms?: number): Promise<boolean>;\nconst STILL_MS = 20_000;\nawait holds(() => true, STILL_MS);',
    "export const note = 'the case once waited on a Date.now() deadline';",
    'declare const page: { clock: { runFor(ms: number): Promise<void> } };\nawait page.clock.runFor(800);',
    'declare const page: { setDefaultTimeout(ms: number): void };\npage.setDefaultTimeout(60_000);',
    'declare const frames: { now(): number };\nexport const shown = frames.now();',
    'export const day = new Date(0).toISOString();',
  ],
  invalid: [
    'declare const page: { setDefaultTimeout(ms: number): void };\npage.setDefaultTimeout(2000);',
    'Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 500);',
    "import { execFileSync } from 'node:child_process';\nexecFileSync('sleep', ['1']);",
    'const { now } = Date;\nexport { now };',
    'declare const page: { waitForTimeout(ms: number): Promise<void> };\nawait page.waitForTimeout(800);',
    'await new Promise((r) => setTimeout(r, 500));',
    { code: 'const t0 = Date.now();\nexport const late = () => Date.now() - t0 > 5000;', errors: 2 },
    'export const end = performance.now() + 3000;',
    'declare function until(c: () => boolean, ms?: number): Promise<void>;\nawait until(() => true, 3_000);',
    "declare const loc: { waitFor(o?: object): Promise<void> };\nawait loc.waitFor({ state: 'visible', timeout: 5_000 });",
    'declare const expect: { poll(f: () => number, o: object): { toBe(n: number): Promise<void> } };\nconst SHORT = 2000;\nawait expect.poll(() => 1, { timeout: SHORT }).toBe(1);',
    "import { vi } from 'vitest';\nawait vi.waitFor(() => true, 5000);",
    "import { setTimeout as sleep } from 'node:timers/promises';\nawait sleep(300);",
    'export const tick = () => new Promise((r) => globalThis.setTimeout(r, 50));',
    'export const stamp = () => new Date();',
    'export const end = globalThis.performance.now() + 3000;',
    "import { performance as perf } from 'node:perf_hooks';\nexport const end = perf.now() + 3000;",
    'const clock = Date;\nexport const late = (t0: number) => clock.now() - t0 > 5000;',
    'export const tick = () => globalThis.Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 50);',
    "import proc from 'node:process';\nexport const t = proc.hrtime.bigint();",
  ],
});

typedTester('test/e2e/case.ts').run('focus', kit.rules.focus, {
  valid: [
    "import type { Locator } from 'playwright-core';\ndeclare function focusOn(l: Locator): Promise<void>;\ndeclare const button: Locator;\nawait focusOn(button);",
    "import type { Locator } from 'playwright-core';\ndeclare const slider: Locator;\nawait slider.evaluate((el) => (el as HTMLElement).focus());",
    'declare const input: HTMLInputElement;\ninput.focus();',
    'declare const page: { bringToFront(): Promise<void>; focus(s: string): Promise<void> };\nawait page.bringToFront();',
    "export const note = 'the case once called button.focus() and pressed Enter';",
  ],
  invalid: [
    "import type { Page } from 'playwright-core';\ndeclare const page: Page;\nawait page.focus('#export');",
    "import type { ElementHandle } from 'playwright-core';\ndeclare const button: ElementHandle;\nawait button.focus();",
    "import type { Locator } from 'playwright-core';\ndeclare const button: Locator;\nawait button.focus();",
    "import type { Page } from 'playwright-core';\ndeclare const page: Page;\nawait page.getByRole('button', { name: 'New sequence' }).focus();",
    "import type { Locator } from './driver/page';\ndeclare const pick: Locator;\nawait pick.focus();",
    "import type { Locator } from 'playwright-core';\ndeclare const button: Locator;\nconst give = button.focus.bind(button);\nawait give();",
    "import type { Locator } from 'playwright-core';\ndeclare const button: Locator;\nawait button['focus']();",
    "import type { Locator } from 'playwright-core';\ndeclare const button: Locator;\nconst { focus } = button;\nawait focus.call(button);",
    "import type { Locator } from 'playwright-core';\ndeclare const a: Locator, b: Locator;\nawait (Math.random() > 0.5 ? a : b).focus();",
  ],
});

typedTester('test/e2e/case.ts').run('checkout', kit.rules.checkout, {
  valid: [
    "import { readdirSync } from 'node:fs';\nimport { join } from 'node:path';\nexport const src = readdirSync(join(import.meta.dirname, '..', '..', 'src'), { recursive: true });",
    "import { readdirSync } from 'node:fs';\nimport { join } from 'node:path';\nexport const top = readdirSync(join(import.meta.dirname, '..', '..', '..'));",
    "import { readdirSync } from 'node:fs';\nimport { tmpdir } from 'node:os';\nexport const own = readdirSync(tmpdir() + '/x', { recursive: true });",
    "import { globSync } from 'node:fs';\nexport const tests = globSync('test/**/*.test.ts');",
    "import { execFileSync } from 'node:child_process';\nimport { fileURLToPath } from 'node:url';\nexport const here = execFileSync('find', [fileURLToPath(new URL('.', import.meta.url)), '-name', '*.ts']);",
    "export const note = 'a walk once read the whole checkout: readdirSync(root, { recursive: true })';",
  ],
  invalid: [
    "import { readdirSync } from 'node:fs';\nimport { join } from 'node:path';\nconst ROOT = join(import.meta.dirname, '..', '..', '..');\nexport const all = readdirSync(ROOT, { recursive: true });",
    "import { readdir } from 'node:fs/promises';\nimport { fileURLToPath } from 'node:url';\nexport const all = await readdir(fileURLToPath(new URL('../..', import.meta.url)), { withFileTypes: true, recursive: true });",
    "import * as fs from 'node:fs';\nexport const all = fs.readdirSync('.', { recursive: true });",
    "import { globSync } from 'node:fs';\nexport const mains = globSync('**/*.cpp', { cwd: process.env.VONTRA_SOURCE_DIR });",
    "import { globSync } from 'node:fs';\nexport const pages = globSync('**/*.html');",
    "import { execFileSync } from 'node:child_process';\nimport { dirname, resolve } from 'node:path';\nexport const found = execFileSync('find', [resolve(dirname(import.meta.filename), '../../..'), '-name', '*.cpp']);",
    "import { opendirSync } from 'node:fs';\nconst opts = { recursive: true };\nexport const d = opendirSync(process.cwd(), opts);",
  ],
});

// Every program that walks all through a folder, as it is commonly written (the table the Python
// and shell checkers are held to): a finding on the checkout's root, none on a source folder.
const walkCode = (program, example, folder) => [
  "import { execFileSync } from 'node:child_process';",
  "import { dirname, resolve } from 'node:path';",
  `const at = resolve(dirname(import.meta.filename), ${JSON.stringify(folder)});`,
  `export const out = execFileSync(${JSON.stringify(program)}, [${example.map((w) => (w.startsWith('{}') ? `at${w.length > 2 ? ` + ${JSON.stringify(w.slice(2))}` : ''}` : JSON.stringify(w))).join(', ')}]);`,
].join('\n');
typedTester('test/e2e/case.ts').run('checkout: every walker', kit.rules.checkout, {
  valid: [...WALK_EXAMPLES].map(([program, example]) => walkCode(program, example, '../../../backend/src')),
  invalid: [
    ...[...WALK_EXAMPLES].map(([program, example]) => walkCode(program, example, '../../..')),
    "import { spawnSync } from 'node:child_process';\nimport { dirname, resolve } from 'node:path';\nconst ROOT = resolve(dirname(import.meta.filename), '../../..');\nexport const r = spawnSync('/usr/bin/cp', ['-r', '-t', '/tmp/copy', ROOT]);",
  ],
});

describe('walked', () => {
  it.each(WALKED_COMMANDS)('%s %j: %j', (program, words, folders) => expect(walked(program, words)).toEqual(folders));
});

describe('wrapperWords', () => {
  it.each(WRAPPER_CASES)('%s %j: %j', (name, words, own) => expect(wrapperWords(name, words)).toBe(own));
});

// A walk or a sleep behind every wrapper (the table the Python and shell checkers are held to),
// and in a command line handed whole to a shell.
const wrapped = (wrapper, example, tail) => `execFileSync(${JSON.stringify(wrapper)}, [${[...example.map((w) => JSON.stringify(w)), tail].join(', ')}]);`;
const atRoot = (folder) => [
  "import { execFileSync, execSync } from 'node:child_process';",
  "import { dirname, resolve } from 'node:path';",
  `const at = resolve(dirname(import.meta.filename), ${JSON.stringify(folder)});`,
].join('\n');
typedTester('test/e2e/case.ts').run('checkout: behind a wrapper or in a shell\'s command line', kit.rules.checkout, {
  valid: [
    ...[...WRAPPER_EXAMPLES].map(([w, example]) => `${atRoot('../../../backend/src')}\n${wrapped(w, example, "'grep', '-r', 'TODO', at")}`),
    `${atRoot('../../../backend/src')}\nexecSync('grep -r TODO ' + at);`,
    `${atRoot('../../..')}\nexecSync(\`grep -n TODO "\${at}/README.md"\`);`,
    `${atRoot('../../..')}\nexecSync(\`du -sh \${at}/backend/src && echo find \${at}\`);`,
    `${atRoot('../../../backend/src')}\nexecFileSync('bash', ['-c', \`grep -r TODO "\${at}"\`]);`,
  ],
  invalid: [
    ...[...WRAPPER_EXAMPLES].map(([w, example]) => `${atRoot('../../..')}\n${wrapped(w, example, "'grep', '-r', 'TODO', at")}`),
    `${atRoot('../../..')}\nexecSync('grep -r TODO ' + at);`,
    `${atRoot('../../..')}\nexecSync(\`nice -n 10 find "\${at}" -name '*.cpp'\`);`,
    `${atRoot('../../..')}\nexecSync(\`cd /tmp && du -sh \${at}/\`);`,
    `${atRoot('../../..')}\nexecFileSync('/usr/bin/timeout', ['60', 'ls', '-R', at]);`,
    `${atRoot('../../..')}\nexecFileSync('bash', ['-e', '-o', 'pipefail', '-c', \`grep -r TODO "\${at}"\`]);`,
    `${atRoot('../../..')}\nexecFileSync('nice', ['/bin/sh', '-ec', 'du -sh ' + at]);`,
  ],
});
typedTester('test/e2e/case.ts').run('waits: a sleep behind a wrapper or in a shell\'s command line', kit.rules.waits, {
  valid: [
    "import { execFileSync } from 'node:child_process';\nexecFileSync('timeout', ['60', 'ffmpeg', '-version']);",
    "import { execSync } from 'node:child_process';\nexecSync('echo sleep 1');",
    "import { execFileSync } from 'node:child_process';\nexecFileSync('nice', ['-n', '10', 'make']);",
    "import { execFileSync } from 'node:child_process';\nexecFileSync('sh', ['-c', 'echo sleep']);",
  ],
  invalid: [
    ...[...WRAPPER_EXAMPLES].map(([w, example]) => `import { execFileSync } from 'node:child_process';\n${wrapped(w, example, "'sleep', '1'")}`),
    "import { execSync } from 'node:child_process';\nexecSync('timeout 5 sleep 1');",
    "import { execSync } from 'node:child_process';\nexport const nap = (n: number) => execSync(`sleep ${n}`);",
    "import { execSync } from 'node:child_process';\nexecSync('make && /bin/sleep 1');",
    "import { spawnSync } from 'node:child_process';\nspawnSync('sleep', ['0.5']);",
    "import { execFileSync } from 'node:child_process';\nexecFileSync('sh', ['-c', 'sleep 1']);",
    "import { spawn } from 'node:child_process';\nspawn('/bin/bash', ['-ec', 'make; sleep 2']);",
    "import { spawn } from 'node:child_process';\nspawn('sleep 1', { shell: true });",
  ],
});

new RuleTester({ languageOptions: { sourceType: 'module' } }).run('file addresses', kit.rules.fileurls, {
  valid: [
    "import { fileURLToPath } from 'node:url';\nexport const here = fileURLToPath(new URL('.', import.meta.url));",
    "import { pathToFileURL } from 'node:url';\nexport const href = pathToFileURL('/tmp/x').href;",
    "export const root = import.meta.dirname;",
    "export const seg = (url) => new URL(url, 'http://127.0.0.1').pathname.split('/');",
    "export const page = new URL('/api/projects', 'http://127.0.0.1:8765').pathname;",
    "export const name = import.meta.url.endsWith('.mjs');",
  ],
  invalid: [
    "export const dist = new URL('../dist', import.meta.url).pathname;",
    "const here = new URL('.', import.meta.url);\nexport const dir = here.pathname;",
    "export const dir = decodeURIComponent(new URL(import.meta.url).pathname);",
    "export const file = import.meta.url.replace('file://', '');",
    "export const file = import.meta.url.slice(7);",
    "const { pathname } = new URL('..', import.meta.url);\nexport { pathname };",
    "import { pathToFileURL } from 'node:url';\nexport const p = pathToFileURL('/srv/a b').pathname;",
  ].map((code) => ({ code, errors: 1 })),
});

new RuleTester({ plugins: { css }, language: 'css/css' }).run('names in style sheets', styles.rules.names, {
  valid: [
    '.fit-text { display: block; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }',
    '.sr-only { position: absolute; overflow: hidden; white-space: nowrap; clip-path: inset(50%); }',
    '.log { white-space: nowrap; overflow: auto; }',
    '/* text-overflow: ellipsis */ .y { color: red; }',
    '.panel { overflow: hidden; }',
  ],
  invalid: [
    '.name { overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }',
    '.title { display: -webkit-box; -webkit-line-clamp: 2; -webkit-box-orient: vertical; overflow: hidden; }',
    '.note { line-clamp: 1; }',
    '.cell { white-space: nowrap; overflow: hidden; }',
    '.cell { white-space: nowrap;\n  overflow-x: clip; }',
    '.cell { text-wrap: nowrap; overflow: hidden; }',
    '.cell { text-wrap-mode: nowrap; overflow-inline: clip; }',
    '@media (max-width: 800px) { .n { text-overflow: clip; } }',
  ].map((code) => ({ code, errors: 1 })),
});

new RuleTester({ plugins: { css }, language: 'css/css' }).run('the fader in style sheets', styles.rules.fader, {
  valid: ['.fader { transform: translate(-50%, -50%) rotate(-90deg); }', '.x { writing-mode: horizontal-tb; }', '/* writing-mode: vertical-lr */ .y { color: red; }'],
  invalid: [
    'input[type=range] { writing-mode: vertical-lr; }',
    '.level { writing-mode: sideways-rl; }',
    '.level { -webkit-appearance: slider-vertical; }',
    '.level { appearance: slider-vertical; }',
    '@supports (writing-mode: vertical-rl) { .a { writing-mode: vertical-rl; } }',
  ].map((code) => ({ code, errors: 1 })),
});

new RuleTester({ plugins: { css }, language: 'css/css' }).run("the ring in style sheets", styles.rules.ring, {
  valid: [
    '.menu button:focus { background: #2a2b31; }',
    '.pin:focus { fill: var(--accent); outline-offset: -2px; }',
    '.box:focus-within { outline: 2px solid var(--accent); }',
    '.panel { outline: none; }',
    '/* .a:focus { outline: none } */ .b { color: red; }',
    '.item:focus { outline: 2px solid rgba(255, 200, 0, 0.8); }',
    '.item:focus { outline-color: #ffcc00; }',
    '.item:focus { outline: 2px solid rgb(0 0 0 / 50%); }',
  ],
  invalid: [
    '.item:focus { outline: none; }',
    '.item:focus-visible { outline: 0; }',
    '.item:is(:focus-visible, [data-focus-ring]:focus) { outline-style: hidden; }',
    '.item:focus { outline-width: 0px; }',
    '.item:focus { outline-color: transparent; }',
    '.item:focus { outline: 0 none; }',
    '@media (hover: hover) { .item:focus { outline: none; } }',
    '.item:focus { outline: 2px solid transparent; }',
    '.item:focus-visible { outline-color: rgba(0, 0, 0, 0); }',
    '.item:focus { outline-color: rgb(0 0 0 / 0%); }',
    '.item:focus { outline-color: #0000; }',
    '.item:focus { outline: 1px solid #12345600; }',
  ].map((code) => ({ code, errors: 1 })),
});

new RuleTester({ plugins: { css }, language: 'css/css' }).run('scrolling boxes in style sheets', styles.rules.scroll, {
  valid: [
    '.scroll-region { overflow: auto; scrollbar-gutter: stable; }',
    '.panel { overflow: hidden; }',
    '.cell { overflow: clip visible; }',
    '/* overflow: auto */ .y { color: red; }',
  ],
  invalid: [
    '.list { height: 52vh; overflow: auto; }',
    '.list { overflow-y: scroll; }',
    '.row { overflow-x: auto; }',
    '.log { overflow: hidden auto; }',
    '.log { overflow-block: auto; }',
    '.scroll-region, .other { overflow: auto; }',
    '@media (max-height: 700px) { .panel { overflow: auto; } }',
  ].map((code) => ({ code, errors: 1 })),
});

new RuleTester({ languageOptions: { parser: htmlParser } }).run('markup of the pages', pages.rules.markup, {
  valid: [
    '<!doctype html><html lang="en"><head><link rel="icon" href="/favicon.svg" /><script type="module" src="/src/main.tsx"></script></head><body><div id="root"></div></body></html>',
    '<body><!-- role="dialog" comes from the kit --><div id="root"></div></body>',
    '<link rel="preload" href="/fonts/archivo-latin.woff2" as="font" crossorigin />',
    '<img srcset="/icon-1x.png 1x, /icon-2x.png 2x" alt="" />',
    '<meta http-equiv="refresh" content="30" />',
  ],
  invalid: [
    '<dialog open>Saved</dialog>',
    '<div popover>Menu</div>',
    '<div role="dialog" aria-label="Jobs"></div>',
    '<div role="dialog region" aria-label="Jobs"></div>',
    '<button disabled>Export</button>',
    '<body onkeydown="go()"></body>',
    "<script>fetch('/api/projects')</script>",
    '<img src="http://127.0.0.1:8765/api/still" alt="" />',
    '<style>.a { text-overflow: ellipsis; }</style>',
    '<input type="range" orient="vertical" />',
    '<img srcset="/favicon.svg 1x, /api/still?w=2 2x" alt="" />',
    '<form><button formaction="/api/export">Export</button></form>',
    '<meta http-equiv="refresh" content="0; url=http://localhost:8765/api/projects" />',
  ].map((code) => ({ code, errors: 1 })),
});

const PAGE = "import type { Page } from 'playwright-core';\ndeclare const page: Page;\ndeclare function focused(p: Page): Promise<string>;\n";
typedTester('test/e2e/case.ts').run('readback', kit.rules.readback, {
  valid: [
    `${PAGE}await page.keyboard.press('Tab');\nawait expect.poll(() => focused(page)).toBe('Close');`,
    `${PAGE}await page.getByRole('button').click();\nawait page.getByRole('dialog').waitFor();\nconst box = await page.getByRole('dialog').boundingBox();`,
    `${PAGE}await page.keyboard.press('Tab');\nawait page.keyboard.press('Tab');`,
    `${PAGE}const sent: string[] = [];\nawait page.keyboard.press('Enter');\nexpect(sent).toEqual([]);`,
    `${PAGE}declare const list: { press(k: string): Promise<void> };\nawait list.press('x');\nexpect(await focused(page)).toBe('x');`,
    `${PAGE}let n = 0;\nawait page.keyboard.press('Enter');\nn = 1 + (await Promise.resolve(n));`,
    `${PAGE}await page.keyboard.press('Enter');\nif (await Promise.resolve(true)) throw new Error('x');`,
  ],
  invalid: [
    `${PAGE}await page.keyboard.press('Tab');\nexpect.soft(await focused(page)).toBe('Close');`,
    `${PAGE}declare const assert: { equal(a: unknown, b: unknown): void };\nawait page.keyboard.press('Tab');\nassert.equal(await focused(page), 'Close');`,
    `${PAGE}await page.keyboard.press('Tab');\nexpect(await focused(page)).toBe('Close');`,
    `${PAGE}await page.getByRole('button').click();\nexpect(await page.getByRole('dialog').count()).toBe(1);`,
    `${PAGE}await page.getByLabel('Height').selectOption('tall');\nconst kept = await page.evaluate(() => localStorage.length);`,
    `${PAGE}await page.mouse.move(10, 10);\nconst box = await page.getByRole('menu').boundingBox();`,
    `${PAGE}expect(await page.keyboard.press('Tab').then(() => focused(page))).toBe('Close');`,
    `${PAGE}const k = page.keyboard;\nawait k.down(' ');\nexpect(await page.getByTestId('n').textContent(), 'held').toBe('1');`,
    `${PAGE}await page.keyboard.press('Enter');\nexpect((await page.getByTestId('n').textContent())?.trim()).toBe('1');`,
    `${PAGE}declare const assert: { ok(a: unknown): void };\nawait page.getByRole('button').click();\nassert.ok((await page.title()).includes('Cuts'));`,
    `${PAGE}let shown: string | null = null;\nawait page.keyboard.press('Enter');\nshown = await page.getByTestId('n').textContent();`,
    `${PAGE}await page.getByRole('button').click();\nif ((await page.getByRole('dialog').count()) !== 1) throw new Error('no dialog');`,
  ],
});

// The page's code and the end-to-end suites are read with types, or the rules that decide by
// them say nothing: a script read without types is itself a finding.
new RuleTester({ languageOptions: { sourceType: 'module' } }).run('untyped code', kit.rules.typed, {
  valid: [],
  invalid: ["export const focus = (button) => button.focus();"].map((code) => ({ code, errors: 1 })),
});
typedTester('test/e2e/case.ts').run('typed code', kit.rules.typed, {
  valid: ["import type { Locator } from 'playwright-core';\nexport const focus = (button: Locator) => button.evaluate((el) => (el as HTMLElement).focus());"],
  invalid: [],
});

// A test's random input is drawn from a seed it names. ffmpeg's generators left without a seed take
// one from the clock, wherever a graph is handed to ffmpeg; in a test, Math.random() is a draw from
// no seed at all (the page's own variety is no test's).
const FFMPEG = "import { execFileSync, execSync, spawn } from 'node:child_process';\ndeclare const d: number, seed: number, src: string, out: string;\n";
const TEST = [{ test: true }];
const MULBERRY = "import { mulberry32 } from '../../src/screens/cuts/cook/preview';\n";
typedTester('test/e2e/case.ts').run('seeded', kit.rules.seeded, {
  valid: [
    ...[
      "execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'anoisesrc=r=48000:d=0.01:seed=1', out]);",
      "execFileSync('ffmpeg', ['-f', 'lavfi', '-i', `anoisesrc=c=pink:d=${d}:seed=${seed}`, out]);",
      "execFileSync('ffmpeg', ['-f', 'lavfi', '-i', 'sine=f=440:d=1', '-f', 'lavfi', '-i', `${src}=size=320x180:rate=25`, out]);",
      "execFileSync('ffmpeg', ['-i', 'anoisesrc=d=1', out]);",
      "execSync(`ffmpeg -f lavfi -i \"anoisesrc=d=${d}:seed=3\" ${out}`);",
      "export const note = 'anoisesrc -f lavfi takes its seed from the clock';",
    ].map((code) => ({ code: FFMPEG + code, name: code })),
    'Math.random = () => 0;',
    "import { vi } from 'vitest';\nvi.spyOn(Math, 'random').mockReturnValue(0.25);",
    'export const nonce = crypto.getRandomValues(new Uint8Array(16));',
    "import { mulberry32 } from '../../src/screens/cuts/cook/preview';\nconst draw = mulberry32(7);\nexport const x = draw();",
    'const rng = { random: () => 0.5 };\nexport const x = rng.random();',
    // a generator from a constant seed; the clock where it seeds nothing
    `${MULBERRY}const seed = 7;\nexport const draw = mulberry32(seed);`,
    `${MULBERRY}export const draw = mulberry32(new Date(2020, 0, 1).getTime());`,
    'export const stamp = new Date(Date.now()).toISOString();\nexport const t0 = performance.now();',
    'const shuffle = (xs: number[], seed: number) => xs.slice(seed % 1);\nexport const order = shuffle([1, 2], Date.now());',
    'const seeded = (seed: number) => () => seed;\nexport const later = () => seeded(7)() + Date.now();',
  ].map((c) => ({ ...(typeof c === 'string' ? { code: c } : c), options: TEST })),
  invalid: [
    ...[
      "execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'anoisesrc=r=48000:d=0.01', out]);",
      "execFileSync('ffmpeg', ['-f', 'lavfi', '-i', `anoisesrc=d=${d}:c=pink`, out]);",
      "declare const SRC: 'cellauto';\nexecFileSync('ffmpeg', ['-f', 'lavfi', '-i', `${SRC}=rule=110`, out]);",
      "const NOISE = 'anoisesrc=d=' + d;\nexecFileSync('ffmpeg', ['-f', 'lavfi', '-i', NOISE, out]);",
      "declare function ffmpeg(...args: string[]): void;\nffmpeg('-i', 'in.wav', '-filter_complex', 'sine=d=1[a];anoisesrc=d=1[b];[a][b]amix', out);",
      "execSync('ffmpeg -v error -y -f lavfi -i \"anoisesrc=d=1\" out.wav');",
      // eslint-disable-next-line kit/seeded -- a case of the rule's own: the code it reads, no command run here
      "const make = `ffmpeg -f lavfi -i anoisesrc=d=${d} ${out}`;\nexecSync(make);",
      "spawn('sh', ['-c', 'ffmpeg -i x.webm -vf noise=alls=9 y.webm']);",
    ].map((code) => ({ code: FFMPEG + code, name: code })),
    'export const x = Math.random();',
    'const { random } = Math;\nexport const x = random();',
    'const r = Math.random;\nexport const x = r();',
    'export const x = globalThis.Math.random();',
    "const M = Math;\nexport const x = M['random']() * 2;",
    'export const order = [3, 1, 2].sort(() => Math.random() - 0.5);',
    'export const shuffle = (xs: number[], draw: () => number = Math.random) => xs.map(draw);',
    // a generator (told by its type: a call that gives a draw) seeded from what changes at every run
    `${MULBERRY}export const draw = mulberry32(Date.now());`,
    `${MULBERRY}export const draw = mulberry32((performance.now() * 1000) >>> 0);`,
    `${MULBERRY}const seed = Date.now() % 1000;\nexport const draw = mulberry32(seed);`,
    `${MULBERRY}export const draw = mulberry32(process.pid);`,
    `${MULBERRY}export const draw = mulberry32(+new Date());`,
    `${MULBERRY}export const draw = mulberry32(new Date().getTime());`,
    `${MULBERRY}export const draw = mulberry32(Number(process.hrtime.bigint() % 1000n));`,
    `${MULBERRY}import { randomInt } from 'node:crypto';\nexport const draw = mulberry32(randomInt(1e9));`,
    `${MULBERRY}export const draw = mulberry32(crypto.getRandomValues(new Uint32Array(1))[0]);`,
    'const seeded = (seed: number) => () => (seed = (seed * 16807) % 2147483647) / 2147483647;\nexport const draw = seeded(Date.now());',
  ].map((c) => ({ ...(typeof c === 'string' ? { code: c } : c), options: TEST })),
});

typedTester().run('seeded in the page', kit.rules.seeded, {
  valid: [
    'export const pick = () => Math.floor(Math.random() * 3);',
    'declare function startLine(draw: () => number): string;\nexport const line = startLine(Math.random);',
  ],
  invalid: ["export const graph = ['-af', 'anoisesrc=d=1'];"],
});

new RuleTester({ languageOptions: { sourceType: 'module' } }).run('seeded, untyped', kit.rules.seeded, {
  valid: [
    'const Math = { random: () => 4 };\nexport const x = Math.random();',
    'Math.random = () => 0;',
    "import { execFileSync } from 'node:child_process';\nexecFileSync('ffmpeg', ['-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=25', 'a.webm']);",
  ].map((code) => ({ code, options: TEST })),
  invalid: [
    'export const x = Math.random();',
    'const { random } = globalThis.Math;\nexport const y = random();',
    'const M = Math;\nexport const z = M.random();',
    "import { execFileSync } from 'node:child_process';\nexport const make = (d) => execFileSync('ffmpeg', ['-f', 'lavfi', '-i', `anoisesrc=d=${d}`, 'a.wav']);",
  ].map((code) => ({ code, options: TEST, errors: 1 })),
});

// The Python checker reads the same graphs and commands: one table holds both readings.
describe('seeded graphs', () => {
  const table = JSON.parse(readFileSync(fileURLToPath(new URL('../../scripts/lintkit/seeded_graphs.json', import.meta.url)), 'utf8'));
  it.each(table.graphs)('%s: %s', (graph, generator) => expect(unseededGenerator(graph)).toBe(generator));
  it.each(table.commands)('%j: %s', (words, index) => {
    expect([...new Set([...unseededInWords(words)].map(([k]) => k))]).toEqual(index === null ? [] : [index]);
  });
});
