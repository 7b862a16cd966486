import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { HttpError } from '../../api/http';
import {
  CONFIRM_ASKED, EXPORT_FAILED, ExportFlow, KEEPS_ASKING, MIX_CANCELLED, STALE_AGAIN, devicesAfterPhrase, mixFailedText, type FlowDeps, type RunInput,
} from './flow';
import { centreOfRect, clampCentre, cropWindow, parseAspect, pathAt, pathMedian, rectOf, sourceAspect, statusText, stillRetryWait } from './framing';
import { IdMemory, readOptions, type ExportOptions } from './prefs';
import { estimateProblem, renderButtonLabel, sequenceDuration, spaceText, formatLine } from './render';
import { audioLine, figures, fpsText, headerText, mixPill, stripShots, type ExportSummary, type ProjectFigures } from './summary';

describe('figures', () => {
  const base: ExportSummary = { cameras: 3, clips_total: 12, clips_linked: 12, cameras_in_sync: 3, cuts: 40, drops: 2, duration_s: 5400, fps: 25, resolution: '3840x2160', coverage_pct: 100, uncovered_s: 0, audio_format: '48 kHz' };
  const fig = (s: Partial<ExportSummary>, crowd = false) => figures({ summary: { ...base, ...s }, audioTracks: 1, tracks: 4, crowd });
  it.each([
    ['all linked, all in sync', {}, 'Cameras', '12 clips · all linked · 3/3 in sync', false],
    ['clips unlinked', { clips_linked: 9 }, 'Cameras', '12 clips · 3 not linked · 3/3 in sync', true],
    ['2 of 3 in sync', { cameras_in_sync: 2 }, 'Cameras', '12 clips · all linked · 2/3 in sync', true],
    ['none in sync', { cameras_in_sync: 0 }, 'Cameras', '12 clips · all linked · sync pending', true],
    ['one camera, unknown linking', { cameras: 1, clips_total: 1, clips_linked: null, cameras_in_sync: null }, 'Camera', '1 clip', false],
  ])('%s', (_n, s, label, detail, warn) => {
    expect(fig(s)[0]).toMatchObject({ label, detail, warn });
  });
  it.each([
    ['coverage 99.6 → 99', { coverage_pct: 99.6, uncovered_s: 42 }, '99% · 42 s not covered', true],
    ['complete → 100', { coverage_pct: 100, uncovered_s: 0 }, '100%', false],
    ['150 s uncovered in minutes', { coverage_pct: 97.2, uncovered_s: 150 }, '97% · 3 min not covered', true],
    ['no cut yet', { cuts: 0 }, 'no cut yet', false],
    ['nothing in sync', { cameras_in_sync: 0, coverage_pct: 20 }, 'coverage after sync', false],
  ])('cuts: %s', (_n, s, detail, warn) => {
    expect(fig(s)[5]).toMatchObject({ label: 'Cuts', detail, warn });
  });
  it('duration, fps, tracklist with the crowd feature, drop words', () => {
    const f = fig({ drops: 1, boosts: 3, fps: 29.97, duration_s: 252 }, true);
    expect(f[2]).toMatchObject({ value: '4 min 12 s', detail: '29.97p · 3840x2160' });
    expect(fig({})[2].value).toBe('1 h 30 min');
    expect(f[3].detail).toBe('3 boosts');
    expect(f[4]).toMatchObject({ label: 'Drop', detail: 'detected in the audio' });
    expect([fpsText(25), fpsText(23.976)]).toEqual(['25p', '23.98p']);
  });
  it("an empty summary shows the project's own figures and leaves the unknown ones unknown, never 0", () => {
    const rows = (project?: ProjectFigures) => figures({ summary: {}, audioTracks: 1, tracks: 2, crowd: false, project }).map((f) => [f.label, f.value, f.detail]);
    expect(rows({ cameras: 2, clips: 5, durationS: 180, drops: null })).toEqual([
      ['Cameras', '2', '5 clips'],
      ['Audio track', '1', ''],
      ['Duration', '3 min', ''],
      ['Tracklist', '2', ''],
      ['Drops', '–', 'detected in the audio'],
      ['Cuts', '0', 'no cut yet'],
    ]);
    expect(rows({ cameras: 2, clips: null, durationS: null, drops: 3 }).map((r) => r.slice(1))).toEqual([['2', ''], ['1', ''], ['–', ''], ['2', ''], ['3', 'detected in the audio'], ['0', 'no cut yet']]);
  });
});

describe('edit strip', () => {
  const order = ['a', 'b', 'c', 'd', 'e', 'f'];
  it('shots from 0 to the next start, clipped, tinted by camera order modulo 5', () => {
    const s = stripShots([{ t_start_sec: 5, device_id: 'b' }, { t_start_sec: 50, device_id: 'f' }, { t_start_sec: 200, device_id: 'a' }], 100, order);
    expect(s).toEqual([{ start: 0, end: 50, device: 'b', tint: 1 }, { start: 50, end: 100, device: 'f', tint: 0 }]);
  });
  it('shots shorter than duration / 1,600 join a neighbour', () => {
    const d = 1600;
    const s = stripShots([{ t_start_sec: 0, device_id: 'a' }, { t_start_sec: 10, device_id: 'b' }, { t_start_sec: 12, device_id: 'c' }, { t_start_sec: 12.5, device_id: 'd' }], d, order);
    expect(s.map((x) => [x.start, x.end, x.device])).toEqual([[0, 10, 'a'], [10, 12.5, 'b'], [12.5, 1600, 'd']]);
    const first = stripShots([{ t_start_sec: 0, device_id: 'a' }, { t_start_sec: 0.5, device_id: 'b' }], d, order);
    expect(first.map((x) => [x.start, x.end, x.device])).toEqual([[0, 1600, 'b']]);
  });
});

describe('header', () => {
  it.each([
    ['exporting', null, [], 'Generating XML', 'Building multicam sequence…'],
    ['rendering', null, [], 'Rendering mix', 'Rendering the audio mix first. Export continues automatically…'],
    ['done', null, [], 'Export complete', 'Already exported. Export again to refresh the file.'],
    ['done', { output_path: '/x', target: 'resolve' }, [], 'Export complete', 'Ready to open in DaVinci Resolve'],
    ['done', { output_path: '/x', target: 'premiere' }, [], 'Export complete', 'Ready to open in Premiere Pro'],
    ['ready', null, ['Sync', 'Tracklist'], 'Ready to export', 'Exporting without sync, tracklist'],
    ['ready', null, [], 'Ready to export', 'All phases complete: timeline assembled'],
  ] as const)('%s', (phase, result, missing, title, line) => {
    expect(headerText(phase, result, [...missing])).toEqual({ title, line });
  });
  it('mix pill and audio line', () => {
    expect(mixPill({ mix_stale: true })).toEqual({ text: 'Mix out of date: export uses raw clips', tooltip: 'mix.json changed since the last render. Re-render the mix to export stems.' });
    expect(mixPill({ mix_hint: 'Mix older than the cuts', mix_hint_default: false })?.text).toBe('Mix older than the cuts');
    expect(mixPill({ mix_hint: 'x', mix_hint_default: true })).toBeNull();
    expect(audioLine({ mixed_stems: 3, mix_included: true })).toBe('Audio: 3 mixed stems + muted mix');
    expect(audioLine({ mixed_stems: 1 })).toBe('Audio: 1 mixed stem');
    expect(audioLine({ mix_hint: 'raw clips', mix_hint_default: true })).toBe('Audio: raw clips');
  });
});

describe('options storage and memory', () => {
  it('reading removes the two older sequence-audio keys without taking their values', () => {
    const m = new Map<string, string>([['quarn.export.sequenceAudio.P', 'auto'], ['quarn.export.sequenceAudio.v2.P', 'auto'], ['quarn.export.trackMarkers.P', 'false'], ['quarn.export.premiereVersion.P', '2025']]);
    const kv = { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), removeItem: (k: string) => void m.delete(k) };
    expect(readOptions('P', kv)).toEqual({ sequenceAudio: 'raw', trackMarkers: false, dropMarkers: true, cameraColor: true, premiereVersion: null });
    expect([...m.keys()]).toEqual(['quarn.export.trackMarkers.P', 'quarn.export.premiereVersion.P']);
  });
  it('handled ids keep the newest 64', () => {
    const ids = new IdMemory();
    for (let i = 0; i < 65; i++) ids.add(`j${i}`);
    expect([ids.size, ids.has('j0'), ids.has('j1'), ids.has('j64')]).toEqual([64, false, true, true]);
  });
});

describe('export flow', () => {
  const opts = (o: Partial<ExportOptions> = {}): ExportOptions => ({ sequenceAudio: 'auto', trackMarkers: true, dropMarkers: true, cameraColor: true, premiereVersion: 2026, ...o });
  const summary: ExportSummary = { cameras: 2, project_identity: { project_id: 'p1' }, project_instance: 'i1', color_note: 'x' };
  let calls: Record<string, unknown>[];
  let statusReads: number;
  function deps(exportReplies: unknown[], status: (n: number) => unknown = () => ({ status: 'done' }), extra: Partial<FlowDeps> = {}): FlowDeps {
    calls = [];
    statusReads = 0;
    return {
      exportXml: async (b) => {
        calls.push({ ...b, at: Date.now() });
        const r = exportReplies.shift();
        if (r instanceof Error) throw r;
        return r as Record<string, unknown>;
      },
      mixRenderStatus: async () => {
        const r = status(statusReads++);
        if (r instanceof Error) throw r;
        return r as Record<string, unknown>;
      },
      flushMix: async () => {},
      premiereDefault: () => null,
      premiereDefaultArrived: () => new Promise(() => {}),
      sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
      reload: vi.fn(),
      setWaiting: vi.fn(),
      handled: vi.fn(),
      ...extra,
    };
  }
  const input = (o: Partial<RunInput> = {}): RunInput => ({ target: 'premiere', options: opts(), summary, instanceKnown: true, ...o });
  beforeEach(() => vi.useFakeTimers({ now: 0 }));
  afterEach(() => vi.useRealTimers());

  it('stale mix: rendering, polled every 1,500 ms, then the export again and the result', async () => {
    const d = deps([{ status: 'mix_rendering', job_id: 'm1' }, { status: 'ok', job_id: 'x1', output_path: '/out' }], (n) => ({ status: n < 2 ? 'running' : 'done' }));
    const f = new ExportFlow(d);
    const p = f.run(input());
    await vi.advanceTimersByTimeAsync(0);
    expect(f.get().phase).toBe('rendering');
    expect(d.setWaiting).toHaveBeenCalledWith('m1');
    await vi.advanceTimersByTimeAsync(4_499);
    expect(calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await p;
    expect(calls.map((c) => c.at)).toEqual([0, 4_500]);
    expect(calls[0]).toMatchObject({ sequence_audio: 'auto', premiere_version: 2026, project_identity: { project_id: 'p1' }, project_instance: 'i1', keep_delivered: false });
    expect(f.get()).toMatchObject({ phase: 'done', result: { output_path: '/out' }, error: null });
    expect(d.handled).toHaveBeenCalledWith('x1');
    expect(d.reload).toHaveBeenCalledOnce();
  });

  it('stale twice: the stale text, back to ready', async () => {
    const f = new ExportFlow(deps([{ status: 'mix_rendering', job_id: 'm1' }, { status: 'mix_rendering', job_id: 'm2' }]));
    const p = f.run(input());
    await vi.advanceTimersByTimeAsync(1_500);
    await p;
    expect(f.get()).toMatchObject({ phase: 'ready', error: STALE_AGAIN });
  });

  it('keep current, then asked again: the keeps-asking text', async () => {
    const ask = { status: 'needs_confirm', reason: 'replace_stems', devices: ['Cam A', 'Cam B'] };
    const f = new ExportFlow(deps([ask, { status: 'needs_confirm', hint: 'The stems used by a previous export would be replaced' }]));
    await f.run(input({ target: 'resolve' }));
    expect(f.get()).toMatchObject({ phase: 'ready', stems: { devices: ['Cam A', 'Cam B'], target: 'resolve' }, error: null });
    await f.run(input({ target: 'resolve', confirm: 'keep' }));
    expect(calls[1]).toMatchObject({ keep_delivered: true, replace_stems: false });
    expect(f.get()).toMatchObject({ error: KEEPS_ASKING, stems: null });
  });

  it('another confirmation shows its hint or the default', async () => {
    const f = new ExportFlow(deps([{ status: 'needs_confirm', hint: 'Close Premiere first.' }, { status: 'needs_confirm' }]));
    await f.run(input());
    expect(f.get().error).toBe('Close Premiere first.');
    await f.run(input());
    expect(f.get().error).toBe(CONFIRM_ASKED);
  });

  it('Premiere without a stored or known version waits 1,500 ms, then sends 2027; Resolve does not wait', async () => {
    let arrive!: (v: number) => void;
    const late = new Promise<number>((r) => (arrive = r));
    const d = deps([{ status: 'ok' }, { status: 'ok' }], undefined, { premiereDefaultArrived: () => late });
    setTimeout(() => arrive(2026), 2_000);
    const f = new ExportFlow(d);
    const p = f.run(input({ options: opts({ premiereVersion: null, sequenceAudio: 'raw' }) }));
    await vi.advanceTimersByTimeAsync(1_499);
    expect(calls).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    await p;
    expect(calls[0]).toMatchObject({ at: 1_500, premiere_version: 2027, sequence_audio: 'raw' });
    await f.run(input({ target: 'resolve', options: opts({ premiereVersion: null }) }));
    expect(calls[1].at).toBe(1_500);
  });

  it('a default that arrives in time is used', async () => {
    const f = new ExportFlow(deps([{ status: 'ok' }], undefined, { premiereDefaultArrived: () => new Promise((r) => setTimeout(() => r(2026), 300)) }));
    const p = f.run(input({ options: opts({ premiereVersion: null }) }));
    await vi.advanceTimersByTimeAsync(300);
    await p;
    expect(calls[0]).toMatchObject({ at: 300, premiere_version: 2026 });
  });

  it.each([
    ['failed with stems in the error', { status: 'failed', error: 'The stems used by a previous export would be replaced: cam A, cam B.' }, { stems: { devices: ['cam A', 'cam B'] } }],
    ['failed with the reason and devices', { status: 'failed', reason: 'replace_stems', devices: ['Desk'] }, { stems: { devices: ['Desk'] } }],
    ['cancelled', { status: 'cancelled' }, { error: MIX_CANCELLED }],
    ['failed with an error', { status: 'failed', error: 'disk full' }, { error: mixFailedText('disk full') }],
    ['failed without one', { job: { status: 'failed' } }, { error: 'Mix render failed. Nothing was exported: check the mix in the Audio tab and export again.' }],
    ['404', new HttpError(404, 'no job'), { error: EXPORT_FAILED }],
  ])('mix render %s', async (_n, status, want) => {
    const f = new ExportFlow(deps([{ status: 'mix_rendering', job_id: 'm1' }], () => status));
    const p = f.run(input());
    await vi.advanceTimersByTimeAsync(1_500);
    await p;
    expect(f.get()).toMatchObject({ phase: 'ready', ...want });
  });

  it('20 failed status reads in a row end the wait with "Export failed."', async () => {
    const f = new ExportFlow(deps([{ status: 'mix_rendering', job_id: 'm1' }], (n) => (n === 5 ? { status: 'running' } : new TypeError('offline'))));
    const p = f.run(input());
    await vi.advanceTimersByTimeAsync(1_500 * 25);
    expect(statusReads).toBe(25);
    expect(f.get().phase).toBe('rendering');
    await vi.advanceTimersByTimeAsync(1_500);
    await p;
    expect(f.get()).toMatchObject({ phase: 'ready', error: EXPORT_FAILED });
  });

  it('a failed mix flush, a refused export and an instance without summary', async () => {
    let f = new ExportFlow(deps([], undefined, { flushMix: async () => Promise.reject(new Error('x')) }));
    await f.run(input());
    expect(f.get().error).toBe(EXPORT_FAILED);
    expect(calls).toHaveLength(0);
    f = new ExportFlow(deps([new HttpError(500, 'Internal', { detail: 'Cameras folder missing' })]));
    await f.run(input());
    expect(f.get()).toMatchObject({ phase: 'ready', error: 'Cameras folder missing' });
    f = new ExportFlow(deps([]));
    await f.run(input({ summary: null }));
    expect(f.get()).toMatchObject({ phase: 'ready', error: null });
    expect(calls).toHaveLength(0);
  });

  it('one flow at a time; without a colour note the colour goes on', async () => {
    const f = new ExportFlow(deps([{ status: 'ok' }, { status: 'ok' }]));
    await Promise.all([f.run(input({ options: opts({ cameraColor: false }), summary: { ...summary, color_note: undefined } })), f.run(input())]);
    expect(calls).toHaveLength(1);
    expect(calls[0].camera_color).toBe(true);
  });

  it('devices after the stems phrase', () => {
    expect(devicesAfterPhrase('Stems used by a previous export would be replaced: A, B ,C')).toEqual([]);
    expect(devicesAfterPhrase('The stems used by a previous export would be replaced: A, B ,C.')).toEqual(['A', 'B', 'C']);
  });
});

describe('render section', () => {
  it.each([
    [0, ['16:9'], 'Render videos'],
    [2, [], 'Render videos'],
    [2, ['16:9'], 'Render 2 videos'],
    [1, ['16:9'], 'Render 1 video'],
    [2, ['16:9', '9:16'], 'Continue to framing'],
  ])('%i sequences × %j → %s', (n, f, label) => expect(renderButtonLabel(n, f)).toBe(label));
  it('estimate lines', () => {
    const e = { folder: '/r', available: true, free: 120e9, needed: 4.2e9, bytes: 4.2e9, outputs: [{ format: '16:9', codec: 'H.264', width: 1920, height: 1080, audio: 'AAC 320 kbps' }] };
    expect(formatLine(e)).toBe('H.264 · 1920×1080 for 16:9 · AAC 320 kbps');
    expect(spaceText(e, true)).toBe('About 4.2 GB, 120 GB free');
    expect(spaceText(e, false)).toBe('120 GB free');
    expect(estimateProblem(e)).toBeNull();
    expect(estimateProblem({ ...e, needed: 200e9 })).toBe('Not enough space in this folder');
    expect(estimateProblem({ ...e, free: null })).toBe('This folder is not available. Reconnect the drive or pick another folder.');
    expect([sequenceDuration(3725), sequenceDuration(95)]).toEqual(['1:02:05', '1:35']);
  });
});

describe('framing', () => {
  it('9:16 inside 16:9: a sideways window 0.3164 wide, clamped inside', () => {
    const w = cropWindow(16 / 9, parseAspect('9:16')!);
    expect(w.axis).toBe('x');
    expect(w.size).toBeCloseTo(0.3164, 4);
    expect(clampCentre(0.95, w)).toBeCloseTo(0.8418, 4);
    expect(centreOfRect(undefined, w)).toBe(0.5);
    expect(centreOfRect([0.1, 0, w.size, 1], w)).toBeCloseTo(0.2582, 4);
    expect(rectOf(0.5, w)).toEqual([0.5 - w.size / 2, 0, w.size, 1]);
  });
  it('a wider target moves up and down with height A/T; a turned clip swaps its aspect', () => {
    const w = cropWindow(4 / 3, 16 / 9);
    expect(w).toEqual({ axis: 'y', size: 0.75 });
    expect(rectOf(0, w)).toEqual([0, 0, 1, 0.75]);
    expect(sourceAspect('1920x1080', 90)).toBeCloseTo(0.5625);
    expect(sourceAspect(undefined, 0)).toBeCloseTo(16 / 9);
  });
  it('the auto path: linear between points, end values outside, median', () => {
    const path: [number, number, number][] = [[1, 0.2, 0.5], [3, 0.6, 0.4], [5, 0.4, 0.3]];
    expect([pathAt(path, 0, 'x'), pathAt(path, 2, 'x'), pathAt(path, 4, 'y'), pathAt(path, 9, 'x')].map((v) => +v!.toFixed(6))).toEqual([0.2, 0.4, 0.35, 0.4]);
    expect(pathMedian(path, 'x')).toBe(0.4);
    expect(pathMedian(path.slice(0, 2), 'y')).toBeCloseTo(0.45);
  });
  it('still retries: 503 waits 2, 4, 8, 16, 30, 30 s; a 404 three times', () => {
    expect([0, 1, 2, 3, 4, 5].map((n) => stillRetryWait(503, n))).toEqual([2_000, 4_000, 8_000, 16_000, 30_000, 30_000]);
    expect([0, 1, 2, 3].map((n) => stillRetryWait(404, n))).toEqual([2_000, 2_000, 2_000, null]);
    expect(stillRetryWait(500, 0)).toBeNull();
  });
  it('status lines', () => {
    expect(statusText('fixed', 'ready', 0)).toBe('Fixed for every shot of this camera');
    expect(statusText('auto', 'analyzing', 42.4)).toBe('Analyzing… 42%');
    expect(statusText('auto', 'no_person', 0)).toBe('No person found: centered on the stage');
  });
});

describe('Resolve steps', () => {
  const html = async (r: Record<string, unknown>, cameraColor = true) => {
    const [{ renderToStaticMarkup }, { createElement }, { ResolveSteps }] = await Promise.all([import('react-dom/server'), import('react'), import('./ResolveSteps')]);
    return renderToStaticMarkup(createElement(ResolveSteps, { result: { output_path: '/x/davinci/Show.fcpxml', ...r }, cameraColor })).replace(/<[^>]+>/g, '').replace(/&#x27;/g, "'").replace(/&gt;/g, '>');
  };
  it.each([
    ['installed: the scripts hint, folder as the parent of the file', { davinci_script: 'installed' }, ["If Ruxo Import isn't listed yet", 'Open this davinci folder: /x/davinci Timelines'], ['Auto cut comes in']],
    ['unchanged with multicam compounds, markers and LUTs', { davinci_script: 'unchanged', davinci_compounds: 3, davinci_main: 'multicam', davinci_cut_markers: 2, davinci_luts: 4 }, ['Multicam comes in as a timeline', 'davinci/markers, one .edl each', 'as Input LUT on its clips'], ["isn't listed yet"]],
    ['no script: the file and folder texts', { davinci_script: 'failed', davinci_luts: 2, davinci_markers: 5 }, ['One file per timeline', 'Camera LUTs are in davinci/luts', 'one .edl per timeline'], ['In Resolve']],
  ])('%s', async (_n, r, has, hasNot) => {
    const text = await html(r);
    for (const t of has) expect(text).toContain(t);
    for (const t of hasNot) expect(text).not.toContain(t);
  });
  it('LUT texts only with camera colour on', async () => {
    expect(await html({ davinci_luts: 2 }, false)).not.toContain('davinci/luts');
  });
});
