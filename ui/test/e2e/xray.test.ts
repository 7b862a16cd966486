// The X-Ray browser on the built bundle: the native preview through the fake desktop program
// (play at the box, moves, both fallback events), the web preview of a WebM stream in the
// page, the drive-disconnected text, selective import and the card-layout report. Media time
// is real here: no paused clock.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { bridgeCalls, harnessForFile, SHOTS, until } from './harness';

const hf = harnessForFile();
const P = 'Warehouse';
const CARD = '/Volumes/A7S';
const clipPath = (n: number) => `${CARD}/PRIVATE/M4ROOT/CLIP/C000${n}.MP4`;
const thumb = (n: number) => `/api/volumes/xray/thumbnail?path=${encodeURIComponent(clipPath(n))}`;
let dir: string;
let webm: string;

beforeAll(() => {
  dir = mkdtempSync(join(tmpdir(), 'xray-clips-'));
  webm = join(dir, 'clip.webm');
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=25', '-t', '2', '-c:v', 'libvpx', '-b:v', '300k', webm], {
    timeout: 180_000,
    stdio: ['ignore', 'ignore', 'pipe'],
  });
});
afterAll(() => rmSync(dir, { recursive: true, force: true }));

beforeEach(() => {
  const s = hf().api.state;
  s.log.length = 0;
  hf().api.xray.reset();
  s.projects = [{ name: P, cameras: 1, tracks: 0, size: 1, pipeline_status: {}, missing: false, qn_path: `/Volumes/Show/${P}/${P}.qn`, cover: false, last_opened: 1 }];
  s.documents = { [P]: { name: P, project_path: `/Volumes/Show/${P}`, read_only: false, cameras: [{ device_id: 'cam_A', name: 'Cam A' }], audio_sources: [], sources: [], notices: [] } };
  s.openJobs = { [P]: { state: 'done', result: { name: P } } };
  Object.assign(s.ingest, { volumes: [[{ name: 'A7S', label: 'A7S', path: CARD, type: 'sony_card', fingerprint: 'fp-a7s', used_bytes: 2e9, total_bytes: 64e9, sony_multi_session: false, camera_model: 'ILCE-7SM3' }]], startReplies: [], jobs: {} });
  s.xray.manifests[CARD] = {
    type: 'sony_card',
    camera_model: 'ILCE-7SM3',
    clips: [
      { path: clipPath(1), kind: 'video', duration: 2, resolution: '3840x2160', rotation: 360, thumbnail_url: thumb(1) },
      { path: clipPath(2), kind: 'video', duration: 74.5, resolution: '3840x2160', rotation: 90 },
      { path: clipPath(3), kind: 'video', duration: 12, resolution: '1920x1080', rotation: 0, thumbnail_url: thumb(3) },
    ],
  };
  s.xray.meta[clipPath(1)] = { format: 'XAVC S 4K', bit_depth: 10, sample_rate: 48000, channels: 2, timecode: '01:02:03:04', sony_sidecar: true, log_profile: 'S-Log3/S-Gamut3.Cine' };
  s.xray.meta[clipPath(3)] = { format: 'XAVC S HD', log_profile: 'HLG' };
  for (const n of [1, 2, 3]) s.xray.files[clipPath(n)] = webm;
});

/** The project open and the X-Ray of `source` (the card by default), from the Import screen's card or by its window event. */
async function openXray(opts: { bridge?: boolean; replies?: Record<string, unknown>; source?: unknown; fromCard?: boolean } = {}): Promise<Page> {
  const h = hf();
  const page = await h.newPage({ viewport: { width: 1280, height: 800 }, bridge: opts.bridge === false ? undefined : { replies: opts.replies ?? {} } });
  await page.goto(h.pageUrl);
  await page.getByRole('button', { name: new RegExp(P) }).click();
  await page.locator('.top-bar').waitFor();
  if (opts.fromCard) await page.getByRole('button', { name: 'X-Ray', exact: true }).first().click();
  else await page.evaluate((source) => window.dispatchEvent(new CustomEvent('quarn:open-xray', { detail: { source } })), opts.source ?? { kind: 'volume', path: CARD });
  await page.getByRole('dialog', { name: /X-Ray/ }).waitFor();
  return page;
}

type Call = { cmd: string; args: Record<string, unknown> };
const xrayCalls = async (page: Page) => ((await bridgeCalls(page)) as Call[]).filter((c) => c.cmd.startsWith('xray_native'));
const nativeCalls = (page: Page, n: number) =>
  page.waitForFunction((k) => (window as any).__fake.calls.filter((c: { cmd: string }) => c.cmd.startsWith('xray_native')).length >= k, n);
const clientLines = () => hf().api.state.log.filter((r) => r.path === '/api/client-log').map((r) => String((r.body as { message?: string })?.message));
const boxRect = (page: Page) =>
  page.locator('.xray-preview').evaluate((el) => {
    const b = el.getBoundingClientRect();
    return { x: b.left, y: b.top, width: b.width, height: b.height };
  });

/** Waits until the page's video has played past `t` seconds. */
async function playsPast(page: Page, t = 0.3) {
  await page.waitForFunction((min) => {
    const v = document.querySelector('.xray-preview video') as HTMLVideoElement | null;
    return !!v && v.currentTime > min;
  }, t, { timeout: 15_000 });
}

describe('X-Ray in the desktop program', () => {
  it('plays natively at the box, follows it, and falls back to the page on the event', async () => {
    const page = await openXray({ fromCard: true });
    await expect(page.getByRole('heading', { name: 'X-Ray · sony card' }).isVisible()).resolves.toBe(true);
    await page.getByText('Select a clip to preview').waitFor();
    await page.locator('.xray-thumb').first().click();
    await until(() => clientLines().some((l) => l.startsWith('[xray] nativePlay resolved')));
    let calls = await xrayCalls(page);
    expect(calls).toHaveLength(1);
    expect(calls[0].cmd).toBe('xray_native_play');
    expect(calls[0].args).toEqual({ path: clipPath(1), rect: await boxRect(page), page_height: 800 });
    await page.getByText('10-bit').waitFor();
    await page.screenshot({ path: join(SHOTS, 'xray-native.png') });

    await page.setViewportSize({ width: 1180, height: 760 });
    await page.waitForFunction(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true)))));
    calls = await xrayCalls(page);
    expect(calls.slice(1).map(({ cmd, args }) => ({ cmd, args }))).toEqual([{ cmd: 'xray_native_set_rect', args: { rect: await boxRect(page), page_height: 760 } }]);

    // the player gives up on the clip: the page plays the stand-in's WebM
    await page.evaluate((path) => (window as any).__fake.emit('xray://playback-fallback', { path, reason: 'domain=x code=-11828 description=Cannot Open', diagnosticOnly: false }), clipPath(1));
    await playsPast(page);
    calls = await xrayCalls(page);
    expect(calls.at(-1)!.cmd).toBe('xray_native_stop');
    await until(() => clientLines().some((l) => l.startsWith('[xray] playback fallback: path=' + clipPath(1))));
    expect(clientLines().every((l) => l.startsWith('[xray] '))).toBe(true);

    // closing stops the native player
    await page.keyboard.press('Escape');
    await page.getByRole('dialog', { name: /X-Ray/ }).waitFor({ state: 'detached' });
    expect((await xrayCalls(page)).at(-1)!.cmd).toBe('xray_native_stop');
    await page.close();
  });

  it('shows the rotation notice; a refused clip plays in the page', async () => {
    const page = await openXray({ replies: { xray_native_play: { fn: "(a) => { if (a.path.endsWith('C0003.MP4')) throw 'the native clip player is not part of this build'; return null; }" } } });
    await page.locator('.xray-thumb').nth(1).click();
    await until(() => clientLines().some((l) => l.startsWith('[xray] nativePlay resolved')));
    expect((await xrayCalls(page))[0].args).toMatchObject({ path: clipPath(2), rotation: 90 });
    await page.evaluate((path) => (window as any).__fake.emit('xray://rotation-fallback', { path, rotation: 90, reason: 'non mostrabile' }), clipPath(2));
    await page.getByText("Preview can't show this rotation. The project still has it.").waitFor();
    // the arrow key moves to the next clip, which the native player refuses
    await page.keyboard.press('ArrowRight');
    await playsPast(page);
    await until(() => clientLines().some((l) => l.startsWith('[xray] nativePlay rejected: clip=C0003.MP4')));
    expect((await xrayCalls(page)).map((c) => c.cmd)).toEqual(['xray_native_play', 'xray_native_play', 'xray_native_stop']);
    await page.close();
  });
  it('a project camera: turning a clip plays it again turned; a dialog above it takes the player away for its time', async () => {
    const s = hf().api.state;
    s.xray.devices[`${P}/cam_A`] = { type: 'camera', camera_model: 'FX3', clips: [{ path: '/Volumes/Show/Warehouse/cam_A/C0001.MP4', kind: 'video', duration: 2, rotation: 0 }] };
    const page = await openXray({ source: { kind: 'device', device_id: 'cam_A', name: 'Cam A' } });
    await page.getByRole('heading', { name: 'X-Ray · camera' }).waitFor();
    await page.locator('.xray-thumb').first().click();
    await page.getByRole('button', { name: 'Rotate right' }).click();
    await until(() => clientLines().some((l) => l.startsWith('[xray] nativePlay call: clip=C0001.MP4 rotation=90')));
    expect(hf().api.requests(`/api/projects/${P}/cuts/video/cam_A/C0001.MP4/rotate`).map((r) => r.body)).toEqual([{ degrees: 90 }]);
    expect((await xrayCalls(page)).map((c) => [c.cmd, c.args.rotation])).toEqual([['xray_native_play', undefined], ['xray_native_play', 90]]);
    await page.getByRole('button', { name: 'Find proxies…' }).click();
    await page.getByRole('dialog', { name: 'Find proxies' }).waitFor();
    await nativeCalls(page, 3);
    await page.keyboard.press('Escape');
    await page.getByRole('dialog', { name: 'Find proxies' }).waitFor({ state: 'detached' });
    await nativeCalls(page, 4);
    expect((await xrayCalls(page)).map((c) => c.cmd).slice(2)).toEqual(['xray_native_stop', 'xray_native_play']);
    await page.close();
  });
});

describe('X-Ray in the browser', () => {
  it('plays the stream in the page; a missing drive ends the preview with its text', async () => {
    const s = hf().api.state;
    const page = await openXray({ bridge: false });
    await page.locator('.xray-thumb').first().click();
    await playsPast(page);
    await page.locator('.xray-clip-tools').getByText('S-Log3/S-Gamut3.Cine').waitFor();
    await page.locator('.xray-clips').getByText('HLG').waitFor();
    await page.screenshot({ path: join(SHOTS, 'xray-web.png') });
    // a card's clip turns through the X-Ray route; the video player opens the full clip
    await page.getByRole('button', { name: 'Rotate left' }).click();
    await page.locator('.xray-thumb img').first().and(page.locator('[style*="rotate(-90deg)"]')).waitFor();
    await page.getByRole('button', { name: 'Video player' }).click();
    await until(() => hf().api.requests('/api/volumes/xray/open').length === 1);
    expect(hf().api.requests('/api/volumes/xray/rotate')[0].body).toEqual({ path: clipPath(1), degrees: -90 });
    expect(hf().api.requests('/api/volumes/xray/open')[0].body).toEqual({ path: clipPath(1) });
    // a clip whose stream fails, on a drive that went away
    delete s.xray.files[clipPath(3)];
    s.xray.present[CARD] = false;
    await page.locator('.xray-thumb').nth(2).click();
    await page.getByText('Drive disconnected. Reconnect it and open X-ray again.').waitFor();
    expect(hf().api.requests('/api/volumes/xray/presence').at(-1)!.query).toEqual({ source_path: CARD });
    await until(() => clientLines().some((l) => l.startsWith('[xray] Preview unavailable: clip=C0003.MP4 cause=stream media error')));
    await page.close();
  });

  it('imports the chosen clips (one start per card section), or the whole card after the already-imported question', async () => {
    const page = await openXray({ bridge: false });
    await page.getByRole('checkbox', { name: 'C0001.MP4' }).check();
    await page.getByRole('checkbox', { name: 'C0003.MP4' }).check();
    await page.getByRole('button', { name: 'Import selected (2)' }).click();
    await page.getByRole('dialog', { name: /X-Ray/ }).waitFor({ state: 'detached' });
    const starts = () => hf().api.requests(`/api/projects/${P}/ingest/start`);
    expect(starts().map((r) => r.body)).toEqual([{ source_path: CARD, verify: true, manual: true, resume_if_paused: true, include_paths: [clipPath(1), clipPath(3)] }]);
    // a card of two sections: one start per section
    const m = hf().api.state.xray.manifests[CARD];
    m.clips[0].section_id = 'S1';
    m.clips[2].section_id = 'S2';
    await page.evaluate((source) => window.dispatchEvent(new CustomEvent('quarn:open-xray', { detail: { source } })), { kind: 'volume', path: CARD });
    await page.getByRole('checkbox', { name: 'Select all' }).check();
    await page.getByRole('button', { name: 'Import selected (3)' }).click();
    await page.getByRole('dialog', { name: /X-Ray/ }).waitFor({ state: 'detached' });
    const sectioned = { source_path: CARD, verify: true, manual: true, resume_if_paused: true };
    expect(starts().slice(1).map((r) => r.body)).toEqual([
      { ...sectioned, section_id: 'S1', include_paths: [clipPath(1)] },
      { ...sectioned, include_paths: [clipPath(2)] },
      { ...sectioned, section_id: 'S2', include_paths: [clipPath(3)] },
    ]);
    // the whole card, already imported: the Import screen's question, then the start again with force
    hf().api.state.ingest.startReplies = [{ status: 409, detail: { code: 'already_imported', can_force: true } }];
    await page.evaluate((source) => window.dispatchEvent(new CustomEvent('quarn:open-xray', { detail: { source } })), { kind: 'volume', path: CARD, label: 'A7S' });
    await page.getByRole('button', { name: 'Import all' }).click();
    await page.getByText('“A7S” is already imported in this project.').waitFor();
    await page.screenshot({ path: join(SHOTS, 'xray-refused.png') });
    await page.getByRole('button', { name: 'Import anyway' }).click();
    await page.getByRole('dialog', { name: /X-Ray/ }).waitFor({ state: 'detached' });
    const whole = { source_path: CARD, verify: true, manual: true, resume_if_paused: true };
    expect(starts().slice(4).map((r) => r.body)).toEqual([whole, { ...whole, force: true }]);
    await page.close();
  });

  it('an unrecognised card offers to send its layout; a scan failure says why', async () => {
    const s = hf().api.state;
    s.xray.manifests['/Volumes/NO NAME'] = { type: 'unknown_camera_candidate', camera_model: null, clips: [] };
    s.xray.manifests['/Volumes/Gone'] = 404;
    const page = await openXray({ bridge: false, source: { kind: 'volume', path: '/Volumes/NO NAME' } });
    await page.getByText('Camera not recognized (detected: «unknown»). Send the card layout so we can add support. No footage is sent.').waitFor();
    await page.getByText('No recognized files on this volume.').waitFor();
    await page.screenshot({ path: join(SHOTS, 'xray-unrecognized.png') });
    await page.getByRole('button', { name: 'Send layout' }).click();
    await page.getByText('Layout sent. Thanks!').waitFor();
    expect(hf().api.requests('/api/report-card-layout')[0].body).toEqual({ source_path: '/Volumes/NO NAME', note: '' });
    await page.keyboard.press('Escape');
    await page.evaluate((source) => window.dispatchEvent(new CustomEvent('quarn:open-xray', { detail: { source } })), { kind: 'volume', path: '/Volumes/Gone' });
    await page.getByText("Couldn't scan this source (Source path does not exist). Check it's still connected and open X-ray again.").waitFor();
    await page.close();
  });
});
