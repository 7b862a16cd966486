// The "Club Night" project of the Cuts screen's end-to-end tests: three cameras (a GoPro with a
// gap), a DJ feed, one track with two drops, five cuts with one zoom and one touched cut, and one
// short VP8 clip served for every camera (Debian's Chromium plays no H.264).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach } from 'vitest';
import { pausedClock, playwright, type Harness, type Page } from './harness';

export const P = 'Club Night';

const clip = (device: string, name: string, off: number, dur: number) => ({ clip_id: `${device}/${name}`, device_id: device, clip_name: name, offset_seconds: off, duration_seconds: dur, status: 'auto_accepted' });
export const beats: number[] = [];
for (let t = 0.25; t < 180; t += 0.5) if (t <= 100.25 || t >= 104.25) beats.push(t);
export const bars = beats.filter((_, i) => i % 4 === 0);

export function projectDoc() {
  return {
    name: P,
    project_path: `/Volumes/Show/${P}`,
    read_only: false,
    timeline_fps: 25,
    session_duration_sec: 180,
    cameras: [
      { device_id: 'cam_A7S', name: 'cam_A7S', order: 1 },
      { device_id: 'cam_FX3', name: 'cam_FX3', order: 2 },
      { device_id: 'cam_GoPro', name: 'cam_GoPro', order: 3 },
    ],
    audio_sources: [{ device_id: 'dj', name: 'DJ' }],
    tracks: [{ title: 'Track One', start_time: 60, end_time: 140 }],
    sources: [{ presence: 'present' }],
    notices: [],
    sync_data: {
      synced: true,
      corvane_master: 'dj',
      corvane_results: [{ ...clip('cam_A7S', 'A.MP4', 0, 180), resolution: '3840x2160' }, clip('cam_FX3', 'F.MP4', 0, 180), clip('cam_GoPro', 'G1.MP4', 0, 30), clip('cam_GoPro', 'G2.MP4', 60, 120), clip('dj', 'DJ.wav', 0, 180)],
    },
  };
}

export const cutsDoc = () => ({
  active_sequence: 'full',
  rhythm: { mix: 75, groove: 75, breakdown: 75, buildup: 75, drop: 75 },
  framing: { cam_A7S: { '9:16': { mode: 'fixed', rect: [0.3, 0, 0.3164, 1] } } },
  sequences: [
    {
      id: 'full',
      label: 'Full set',
      zoom_enabled: true,
      zoom_max: 30,
      cuts: [
        { t_start_sec: 0, device_id: 'cam_A7S', zoom: null },
        { t_start_sec: 20, device_id: 'cam_FX3', zoom: { dir: 'in', amount: 20, source: 'auto' } },
        { t_start_sec: 40, device_id: 'cam_A7S', zoom: null },
        { t_start_sec: 90, device_id: 'cam_GoPro', zoom: null, user_touched: true },
        { t_start_sec: 120, device_id: 'cam_FX3', zoom: null },
      ],
    },
  ],
});

/**
 * Seeds the stand-in with the project before each test of the calling file, with the clip made
 * once for the file.
 */
export function cutsFixture(hf: () => Harness<Page>): void {
  let clipDir = '';
  beforeAll(() => {
    clipDir = mkdtempSync(join(tmpdir(), 'cuts-clips-'));
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=25', '-t', '4', '-c:v', 'libvpx', '-g', '25', '-deadline', 'realtime', '-cpu-used', '8', '-b:v', '300k', join(clipDir, 'clip.webm')], {
      timeout: 180_000,
      stdio: ['ignore', 'ignore', 'pipe'],
      maxBuffer: 1 << 20,
    });
  });
  afterAll(() => rmSync(clipDir, { recursive: true, force: true }));
  beforeEach(() => {
    const s = hf().api.state;
    const clipFile = join(clipDir, 'clip.webm');
    Object.assign(s.cutsVideo, { dir: null, files: { 'cam_A7S/A.MP4': clipFile, 'cam_FX3/F.MP4': clipFile, 'cam_GoPro/G1.MP4': clipFile, 'cam_GoPro/G2.MP4': clipFile }, kinds: {}, throttle: 0, attachReply: { status: 200, body: {} }, rotateReply: null });
    s.log.length = 0;
    s.projects = [{ name: P, cameras: 3, tracks: 1, size: 1, pipeline_status: { sync: 'completed' }, missing: false, qn_path: `/Volumes/Show/${P}/${P}.qn`, cover: false, last_opened: 1 }];
    s.documents = { [P]: projectDoc() };
    s.openJobs = { [P]: { state: 'done', result: { name: P } } };
    s.cuts[P] = { doc: cutsDoc(), put: [], grid: { beats, bars, drops: [64.25, 128.25] }, luts: [] };
    // the session waveform: the DJ feed's peaks
    s.sync[P] = { peaks: { 'dj/DJ.wav': { seconds: 180 } } };
  });
}

export interface OpenCutsOptions {
  clock?: boolean;
  query?: string;
  unseen?: string[];
  viewport?: { width: number; height: number };
  bridge?: { replies?: Record<string, unknown> };
}

/** A page (1440×900 unless told) with the project open on Cuts, its timeline drawn. */
export async function openCuts<P extends Page>(h: Harness<P>, opts: OpenCutsOptions = {}): Promise<P> {
  const page = await h.newPage({ viewport: opts.viewport ?? { width: 1440, height: 900 }, tour: opts.unseen && { unseen: opts.unseen }, bridge: opts.bridge });
  if (opts.clock) await pausedClock(page);
  await page.goto(h.pageUrl + (opts.query ?? ''));
  if (opts.clock) await playwright(page).clock.runFor(500);
  await page.getByRole('button', { name: /Club Night/ }).click();
  if (opts.clock) {
    for (let i = 0; i < 20 && !(await page.locator('.top-bar').isVisible()); i++) await playwright(page).clock.runFor(300);
  }
  await page.locator('.top-bar').waitFor();
  await page.getByRole('tab', { name: /^Cuts/ }).click();
  await page.locator('.cuts-canvas').waitFor();
  if (opts.clock) await playwright(page).clock.runFor(100);
  return page;
}
