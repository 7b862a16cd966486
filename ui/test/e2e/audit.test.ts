// Every screen walked in a 1280×800 window: each menu, dialog and toggle it shows, and what those
// open, checked against the interface's rules (audit.ts). A control added later is walked too.
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { Audit } from './audit';
import { cutsFixture, openCuts, P as CLUB } from './cutsFixtures';
import { FAKE_ENGINE, harnessForFile, SHOTS, type Page } from './harness';
import { seedNightWithCuts } from './nightCuts';
import { seedShow } from './syncFixtures';

const hf = harnessForFile({ engines: 'both' });
cutsFixture(hf);
const WINDOW = { width: 1280, height: 800 };
/** The bars every screen shares: walked once, with the Cuts screen. */
const BARS = ['.top-bar', '.status-bar'];

/** A page of the bundle in the window, the project `name` open on `tab` (the start screen without one). */
async function openOn(name: string | null, tab?: string, bridge?: { replies?: Record<string, unknown> }): Promise<Page> {
  const h = hf();
  const page = await h.newPage({ viewport: WINDOW, bridge });
  await page.goto(h.pageUrl);
  if (!name) {
    await page.getByRole('button', { name: new RegExp(CLUB) }).waitFor();
    return page;
  }
  await page.getByRole('button', { name: new RegExp(name.replace(/[#&]/g, '.')) }).click();
  await page.locator('.top-bar').waitFor();
  if (tab) await page.getByRole('tab', { name: new RegExp(`^${tab}`) }).click();
  return page;
}

/**
 * Walks the page, then closes it: the rules broken, and whether the walk reached the controls
 * named in `reached` (a walk that finds nothing would break no rule).
 */
async function audit(page: Page, screen: string, reached: string[], skip: string[] = BARS): Promise<{ problems: string[]; missed: string[] }> {
  await page.evaluate(() => document.fonts.ready);
  const walk = new Audit(page, screen, skip);
  const problems = await walk.run();
  await page.screenshot({ path: join(SHOTS, `audit-${screen.toLowerCase()}.png`) });
  await page.close();
  return { problems, missed: reached.filter((r) => !walk.walked.includes(r)) };
}
const clean = { problems: [], missed: [] };

describe('every menu, dialog and toggle keeps the rules', () => {
  it('on the start screen', async () => {
    const page = await openOn(null);
    expect(await audit(page, 'Start', ['dialog: New project', 'dialog: About', 'dialog: Report a bug'])).toEqual(clean);
  });

  it('on Import, with a card and its X-ray', async () => {
    const s = hf().api.state;
    const card = '/Volumes/A7S';
    Object.assign(s.ingest, { volumes: [[{ name: 'A7S', label: 'A7S', path: card, type: 'sony_card', fingerprint: 'fp-a7s', used_bytes: 2e9, total_bytes: 64e9, sony_multi_session: false, camera_model: 'ILCE-7SM3' }]], startReplies: [], jobs: {} });
    s.xray.manifests[card] = { type: 'sony_card', camera_model: 'ILCE-7SM3', clips: [{ path: `${card}/C0001.MP4`, kind: 'video', duration: 2, resolution: '3840x2160', rotation: 0 }] };
    s.xray.meta[`${card}/C0001.MP4`] = { format: 'XAVC S 4K', log_profile: 'S-Log3/S-Gamut3.Cine' };
    const page = await openOn(CLUB, 'Import');
    await page.getByRole('button', { name: 'X-Ray', exact: true }).first().waitFor();
    expect(await audit(page, 'Import', ['dialog: X-Ray', 'dialog: Find proxies…', 'dialog: Prepare proxies…'])).toEqual(clean);
  });

  it('on Sync, with a finished run', async () => {
    const P = 'Docks & Co #1';
    seedShow(hf().api.state, P);
    const page = await openOn(P, 'Sync');
    await page.getByRole('button', { name: 'Sync mode' }).waitFor();
    await page.getByRole('button', { name: 'Review audio DJ_SET.wav' }).waitFor();
    expect(await audit(page, 'Sync', ['menu: Sync mode', 'dialog: Review audio DJ_SET.wav', 'toggle: Beat grid (B)'])).toEqual(clean);
  });

  it('on Audio, with its mixer', async () => {
    seedNightWithCuts(hf().api.state);
    const page = await openOn('Night', 'Audio', { replies: FAKE_ENGINE });
    await page.locator('.strip').first().waitFor();
    expect(await audit(page, 'Audio', ['dialog: Edit Desk L', 'toggle: M', 'toggle: S', 'toggle: Primary feed', 'slider: Desk L fader', 'slider: Desk L pan'])).toEqual(clean);
  });

  it('on Cuts, with the bars every screen shares', async () => {
    const page = await openCuts(hf(), { viewport: WINDOW });
    expect(
      await audit(page, 'Cuts', ['menu: New sequence', 'menu: Commands for cam_A7S', 'dialog: Cook settings', 'dialog: Prepare proxies…', 'toggle: Blade tool', 'toggle: Before', 'dialog: Media', 'dialog: Background jobs: nothing running'], []),
    ).toEqual(clean);
  });

  it('on Export', async () => {
    const s = hf().api.state;
    s.premiereVersions = { default: 2027, delay: 0 };
    s.exports[CLUB] = {
      summary: { cuts: 5, drops: 2, duration_s: 180, cameras_in_sync: 3, cameras: 3, audio_format: 'WAV 48 kHz · 24 bit', fps: 25, resolution: '3840×2160', coverage_pct: 100, uncovered_s: 0 },
      sequences: [{ id: 'full', label: 'Full set', has_cuts: true, duration: 180 }],
    };
    const page = await openOn(CLUB, 'Export');
    await page.getByRole('button', { name: 'Export for Premiere' }).waitFor();
    expect(await audit(page, 'Export', ['dialog: Export for Premiere', 'dialog: Export for DaVinci Resolve', 'toggle: 9:16'])).toEqual(clean);
  });
});
