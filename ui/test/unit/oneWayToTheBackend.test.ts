// The page reaches the network only through src/api/backend.ts, which checks the backend's
// address with the window and sends the run's key: every other source file is read for a fetch,
// a WebSocket, an event stream, an XMLHttpRequest, a beacon or the page's address globals.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { pageSources, SRC } from '../pageSources';

const THE_WAY = 'api/backend.ts';

const BYPASSES: [string, RegExp][] = [
  ['fetch', /(?<![\w$.])fetch\s*\(/],
  ['fetch through the global object', /\b(?:window|globalThis|self)\s*(?:\.\s*fetch\b|\[\s*['"`]fetch['"`]\s*\])/],
  ['fetch kept under another name', /[=(,:]\s*fetch\s*(?:[,;)}\]]|$)/],
  ['a WebSocket, event stream or XMLHttpRequest', /\bnew\s+(?:(?:window|globalThis|self)\s*\.\s*)?(?:WebSocket|EventSource|XMLHttpRequest)\b/],
  ['a beacon', /\bsendBeacon\b/],
  ['the page\'s backend globals', /__QUARN_API_(?:BASE|KEY)__/],
];

/** The text without its comments (a "//" after ":" or a quote stays: it is an address). */
function code(text: string): string {
  return text.replace(/\/\*[\s\S]*?\*\//g, (c) => c.replace(/[^\n]/g, ' ')).replace(/(^|[^:'"`\\])\/\/.*$/gm, '$1');
}

/** Each line that reaches the network another way, as "<line>: <what>". */
function bypasses(text: string): string[] {
  const found: string[] = [];
  code(text)
    .split('\n')
    .forEach((line, i) => {
      for (const [what, re] of BYPASSES) if (re.test(line)) found.push(`${i + 1}: ${what}`);
    });
  return found;
}

describe('one way to the backend', () => {
  it.each([
    ['const r = await fetch(url);', 1],
    ['window.fetch(u, init)', 1],
    ["globalThis['fetch'](u)", 1],
    ['const f = fetch;', 1],
    ['useThing({ get: fetch })', 1],
    ['new WebSocket(u, protocols)', 1],
    ['const s = new window.EventSource(u);', 1],
    ['new XMLHttpRequest()', 1],
    ['navigator.sendBeacon(u, body)', 1],
    ['const b = window.__QUARN_API_BASE__;', 1],
    ['this.fetchFn(url, init); fetchXRay(p); api.fetch(x)', 0],
    ["if (typeof EventSource === 'undefined') return;", 0],
    ['// fetch(url) in a comment', 0],
    ["const u = 'http://x'; // new WebSocket(u)", 0],
    ['/* new EventSource(u) */ run()', 0],
  ])('reads %j as %i way around', (line, n) => {
    expect(bypasses(line)).toHaveLength(n);
  });

  it('finds none in the page’s sources', () => {
    const files = pageSources();
    expect(files.length).toBeGreaterThan(100);
    const found = files
      .filter((f) => f !== THE_WAY && f !== 'desktop/bridge.ts')
      .flatMap((f) => bypasses(readFileSync(join(SRC, f), 'utf8')).map((b) => `${f}:${b}`));
    expect(found).toEqual([]);
  });

  it('declares the page’s globals only in the bridge', () => {
    const declared = bypasses(readFileSync(join(SRC, 'desktop', 'bridge.ts'), 'utf8'));
    expect(declared.every((b) => b.endsWith("the page's backend globals"))).toBe(true);
  });
});
