// The end-to-end cases wait for their conditions through the harness (`until`, `holds`, and the
// driver's own waits), whose patience is one generous figure: every case file is read for a
// deadline loop of its own or a patience shorter than the harness's, which a loaded two-core
// machine outlasts. (`until` and `holds` raise a shorter patience to the harness's.)
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, expect, it } from 'vitest';

const E2E = join(__dirname, '..', 'e2e');
/** The harness and the driver keep the waits; everything else uses them. */
const KEEPERS = ['harness.ts', 'driver/'];
/** The harness's patience and Vitest's poll patience in the end-to-end configuration. */
const PATIENCE_MS = 15_000;

const RULES: [string, (line: string) => boolean][] = [
  ['a deadline loop of its own', (l) => /\bDate\.now\(\)\s*\+/.test(l)],
  [
    `a patience under ${PATIENCE_MS} ms for until or holds`,
    (l) => [...l.matchAll(/\b(?:until|holds)\(.*,\s*([\d_]+)\)/g)].some((m) => Number(m[1].replace(/_/g, '')) < PATIENCE_MS),
  ],
  [
    `a patience under ${PATIENCE_MS} ms`,
    (l) => [...l.matchAll(/\btimeout\s*:\s*([\d_]+)/g)].some((m) => Number(m[1].replace(/_/g, '')) < PATIENCE_MS),
  ],
];

/** Each line that breaks a rule, as "<line>: <what>". */
function breaks(text: string): string[] {
  return text.split('\n').flatMap((line, i) => RULES.filter(([, bad]) => bad(line)).map(([what]) => `${i + 1}: ${what}`));
}

function caseFiles(dir = E2E): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = join(dir, e.name);
    if (e.isDirectory()) return caseFiles(p);
    return e.name.endsWith('.ts') ? [relative(E2E, p)] : [];
  });
}

describe('waits in the end-to-end cases', () => {
  it.each([
    ['const end = Date.now() + 5_000;', ['1: a deadline loop of its own']],
    ['const end = Date.now()+ms', ['1: a deadline loop of its own']],
    ['await until(() => puts().length === 1, 3_000);', [`1: a patience under ${PATIENCE_MS} ms for until or holds`]],
    ['if (!(await holds(() => this.still(), 2_000))) note();', [`1: a patience under ${PATIENCE_MS} ms for until or holds`]],
    ['if (await holds(() => this.still(), STILL_MS)) return null;', []],
    ["await page.locator('.x').waitFor({ timeout: 5_000 });", [`1: a patience under ${PATIENCE_MS} ms`]],
    ['await expect.poll(() => n(), { timeout: 2000 }).toBe(1);', [`1: a patience under ${PATIENCE_MS} ms`]],
    ['await until(() => puts().length === 1);', []],
    ["await page.locator('.x').waitFor({ timeout: 15_000 });", []],
    ['testTimeout: 180_000,', []],
    ['const at = Date.now() - t0;', []],
  ])('the rules read %s', (line, found) => {
    expect(breaks(line)).toEqual(found);
  });

  it('every case file waits through the harness', () => {
    const files = caseFiles().filter((f) => !KEEPERS.some((k) => f === k || f.startsWith(k)));
    expect(files.length).toBeGreaterThan(20);
    const found = files.flatMap((f) => breaks(readFileSync(join(E2E, f), 'utf8')).map((b) => `${f}:${b}`));
    expect(found).toEqual([]);
  });
});
