// The build output is embedded in the desktop program file by file: exactly these 19 paths.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, expect, it } from 'vitest';
import { DIST as dist } from './harness';

const H = '[A-Za-z0-9_-]{8}';

function walk(dir: string): string[] {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? walk(p) : ['/' + relative(dist, p).split('\\').join('/')];
  });
}

const patterns: [string, number][] = [
  ['/index\\.html', 1],
  [`/assets/index-${H}\\.js`, 3],
  [`/assets/index-${H}\\.css`, 1],
  [`/assets/app-${H}\\.js`, 1],
  ...['done-import', 'done-sync', 'done-automix', 'done-export', 'error'].map(
    (n) => [`/assets/${n}-${H}\\.m4a`, 1] as [string, number],
  ),
  ...['archivo-latin', 'archivo-latin-ext', 'martian-mono-latin', 'martian-mono-latin-ext'].map(
    (n) => [`/fonts/${n}\\.woff2`, 1] as [string, number],
  ),
  ['/fonts/OFL-Archivo\\.txt', 1],
  ['/fonts/OFL-MartianMono\\.txt', 1],
  ['/favicon\\.svg', 1],
  ['/favicon\\.png', 1],
];

describe('build layout', () => {
  const files = walk(dist).sort();

  it('holds exactly the 19 paths', () => {
    expect(files).toHaveLength(19);
    const unmatched = new Set(files);
    for (const [re, count] of patterns) {
      const hits = files.filter((f) => new RegExp(`^${re}$`).test(f));
      expect(hits, re).toHaveLength(count);
      hits.forEach((h) => unmatched.delete(h));
    }
    expect([...unmatched]).toEqual([]);
  });

  it('writes the entry page in order, with the main script and the style sheet', () => {
    const html = readFileSync(join(dist, 'index.html'), 'utf8');
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toMatch(/<meta charset="UTF-8"/i);
    const order = [
      /<meta name="viewport"/,
      /<link rel="icon"[^>]*favicon\.svg/,
      /<link rel="apple-touch-icon"[^>]*favicon\.png/,
      /<title>Ruxo<\/title>/,
      /<link rel="preload" href="\/fonts\/archivo-latin\.woff2" as="font"[^>]*crossorigin/,
      /<link rel="preload" href="\/fonts\/martian-mono-latin\.woff2" as="font"[^>]*crossorigin/,
      /<script type="module" crossorigin src="\/assets\/index-[^"]+\.js"><\/script>/,
      /<link rel="stylesheet"[^>]*href="\/assets\/index-[^"]+\.css"/,
      /<div id="root"><\/div>/,
    ].map((re) => html.search(re));
    expect(order.every((i) => i >= 0), String(order)).toBe(true);
    expect([...order].sort((a, b) => a - b)).toEqual(order);
    expect(html).not.toMatch(/Content-Security-Policy/i);
  });

  it('references sounds by path from the main script, fonts from the style sheet, and each on-demand module imports the main script', () => {
    const html = readFileSync(join(dist, 'index.html'), 'utf8');
    const main = html.match(/src="\/assets\/(index-[^"]+\.js)"/)![1];
    const mainJs = readFileSync(join(dist, 'assets', main), 'utf8');
    for (const s of files.filter((f) => f.endsWith(".m4a"))) {
      const name = s.replace("/assets/", "");
      expect(mainJs.includes(name), name).toBe(true);
    }
    expect(/data:audio/.test(mainJs)).toBe(false);
    const css = files.find((f) => f.endsWith('.css'))!;
    const cssText = readFileSync(join(dist, css.slice(1)), 'utf8');
    for (const f of ['archivo-latin', 'archivo-latin-ext', 'martian-mono-latin', 'martian-mono-latin-ext']) {
      expect(cssText).toContain(`/fonts/${f}.woff2`);
    }
    const lazy = files.filter((f) => f.endsWith('.js') && !f.endsWith(main));
    expect(lazy).toHaveLength(3);
    for (const f of lazy) expect(readFileSync(join(dist, f.slice(1)), 'utf8')).toContain(`./${main}`);
    for (const f of ['OFL-Archivo.txt', 'OFL-MartianMono.txt']) {
      expect(readFileSync(join(dist, 'fonts', f), 'utf8')).toContain('SIL OPEN FONT LICENSE Version 1.1');
    }
  });
});
