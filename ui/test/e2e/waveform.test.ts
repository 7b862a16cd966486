// The session waveform on its own test page (built to a temporary folder): band colours, the
// tempo lane and the not-ready texts, at pixel ratios 1 and 2.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { build } from 'vite';
import react from '@vitejs/plugin-react';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { SHOTS, staticPages } from './harness';

const ROOT = join(__dirname, '..', '..');
let newPage: (opts: { viewport: { width: number; height: number }; deviceScaleFactor: number }) => Promise<Page>;
let url: string;
let out: string;
let close: () => Promise<void>;

beforeAll(async () => {
  out = mkdtempSync(join(tmpdir(), 'ruxo-waveform-'));
  await build({
    configFile: false,
    root: join(ROOT, 'test', 'waveform'),
    base: '/',
    plugins: [react()],
    publicDir: join(ROOT, 'public'),
    logLevel: 'warn',
    build: { outDir: out, emptyOutDir: true, reportCompressedSize: false },
  });
  ({ newPage, url, close } = await staticPages(out));
});
afterAll(async () => {
  await close?.();
  rmSync(out, { recursive: true, force: true });
});

for (const dpr of [1, 2]) {
  it(`bands, tempo lane and preparation texts at DPR ${dpr}`, async () => {
    const page = await newPage({ viewport: { width: 960, height: 520 }, deviceScaleFactor: dpr });
    await page.goto(url);
    await page.locator('.session-wave').nth(3).waitFor();
    const texts = await page.locator('.session-wave').allTextContents();
    expect(texts[0]).toContain('124.0');
    expect(texts[0]).toContain('128.0');
    expect(texts[0]).not.toContain('200.0');
    expect(texts[1]).toBe('beat grid computing…');
    expect(texts[2]).toBe('Audio prep starts in 3 min, after the last copy.Beat grid starts in 3 min, after the last copy.');
    expect(texts[3]).toBe('Audio prep is waiting for other work on this disk.Beat grid status unavailable.');
    // the coloured waveform holds both band hues; the plain one only the plain colour
    const hues = await page.evaluate(() =>
      [...document.querySelectorAll('canvas')].slice(0, 2).map((c) => {
        const d = c.getContext('2d')!.getImageData(0, 0, c.width, c.height).data;
        const seen = new Set<string>();
        for (let i = 0; i < d.length; i += 4) if (d[i + 3] === 255) seen.add(`${d[i]},${d[i + 1]},${d[i + 2]}`);
        return [...seen];
      }),
    );
    expect(hues[0].length).toBeGreaterThan(3);
    expect(hues[1]).toEqual(['201,184,255']);
    expect(await page.locator('canvas').first().evaluate((c) => (c as HTMLCanvasElement).width)).toBe(900 * dpr);
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: join(SHOTS, `session-waveform-dpr${dpr}.png`) });
    await page.close();
  });
}
