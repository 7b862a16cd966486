import { describe, expect, it } from 'vitest';
import { backendUrl } from '../../api/backend';
import { PreviewMachine, type Placement, type PlaybackReply, type PreviewDeps } from './preview';
import { xrayLine } from './xrayLog';
import { importBody, importGroups, nativePlayArgs, parseFacts, parseManifest, parseProfiles, TEXT, xrayTitle } from './xrayModel';

const R = { x: 10, y: 20, width: 320, height: 180 };

describe('native play arguments', () => {
  it.each([
    [0, undefined],
    [90, 90],
    [-90, -90],
    [180, 180],
    [360, undefined],
    [450, 450],
    [720, undefined],
    [-360, undefined],
  ])('rotation %s is sent as %s', (rotation, sent) => {
    const args = nativePlayArgs('/v/a.mov', R, 900, rotation);
    expect(args.rotation).toBe(sent);
    expect('rotation' in args).toBe(sent !== undefined);
    expect(args).toMatchObject({ path: '/v/a.mov', rect: R, page_height: 900 });
  });
  it('a page height that is not positive is sent as 0', () => {
    expect(nativePlayArgs('/a', R, 0, 0).page_height).toBe(0);
    expect(nativePlayArgs('/a', R, -5, 0).page_height).toBe(0);
  });
});

describe('texts and replies', () => {
  it('titles the source by its type', () => {
    expect(xrayTitle('sony_card')).toBe('X-Ray · sony card');
    expect(xrayTitle('unknown_camera_candidate')).toBe('X-Ray · unknown camera candidate');
    expect(xrayTitle(undefined)).toBe('X-Ray · ');
  });
  it('log lines carry the prefix and are cut to 2,000 characters', () => {
    expect(xrayLine('nativePlay call')).toBe('[xray] nativePlay call');
    const long = xrayLine('x'.repeat(3000));
    expect(long).toHaveLength(2000);
    expect(long.startsWith('[xray] xxx')).toBe(true);
  });
  it('reads the manifest and drops clips without a path', () => {
    const m = parseManifest(
      { type: 'sony_card', camera_model: 'ILCE-7SM3', clips: [{ path: '/V/C0001.MP4', duration: 12.5, rotation: 90, thumbnail_url: '/t/1' }, { kind: 'video' }, { path: '/V/a.wav', kind: 'audio', name: 'Take 1', section_id: 2 }] },
      '/V',
    );
    expect(m).toEqual({
      type: 'sony_card',
      camera_model: 'ILCE-7SM3',
      source_path: '/V',
      clips: [
        { path: '/V/C0001.MP4', name: 'C0001.MP4', kind: 'video', thumbnail_url: '/t/1', duration: 12.5, resolution: null, rotation: 90, section_id: null },
        { path: '/V/a.wav', name: 'Take 1', kind: 'audio', thumbnail_url: null, duration: null, resolution: null, rotation: 0, section_id: '2' },
      ],
    });
  });
  it('shows the facts in order, leaving out what the backend did not give', () => {
    expect(parseFacts({ timecode: '01:00:00:00', format: 'XAVC S', sample_rate: 48000, bit_depth: 24, channels: 2, bwf: true, sony_sidecar: true, log_profile: 'S-Log3/S-Gamut3.Cine' })).toEqual({
      rows: [
        ['Format', 'XAVC S'],
        ['Bit depth', '24-bit'],
        ['Sample rate', '48 kHz'],
        ['Channels', '2'],
        ['Timecode', '01:00:00:00'],
        ['BWF', 'Yes'],
        ['Sony sidecar', 'Yes'],
      ],
      profile: 'S-Log3/S-Gamut3.Cine',
    });
    expect(parseFacts({ sample_rate: 44100, bwf: false })).toEqual({ rows: [['Sample rate', '44.1 kHz']], profile: null });
    expect(parseProfiles({ clips: { '/a': { log_profile: 'D-Log M' }, '/b': { format: 'H.264' } } })).toEqual(new Map([['/a', 'D-Log M']]));
  });
  it('imports the chosen clips with include_paths, the whole source without', () => {
    expect(importBody('/V', ['/V/a', '/V/b'])).toEqual({ source_path: '/V', verify: true, manual: true, resume_if_paused: true, include_paths: ['/V/a', '/V/b'] });
    expect(importBody('/V', null)).toEqual({ source_path: '/V', verify: true, manual: true, resume_if_paused: true });
    expect(importBody('/V', ['/V/a'], true, 's1')).toEqual({ source_path: '/V', verify: true, manual: true, resume_if_paused: true, section_id: 's1', include_paths: ['/V/a'], force: true });
  });
  it('groups the chosen clips by card section, in the list order', () => {
    const c = (path: string, section_id: string | null) => ({ path, name: path, kind: 'video', thumbnail_url: null, duration: null, resolution: null, rotation: 0, section_id });
    const clips = [c('/a', 's2'), c('/b', null), c('/c', 's1'), c('/d', 's2'), c('/e', null)];
    expect(importGroups(clips, new Set(['/a', '/b', '/c', '/d']))).toEqual([
      { section_id: 's2', paths: ['/a', '/d'] },
      { section_id: null, paths: ['/b'] },
      { section_id: 's1', paths: ['/c'] },
    ]);
    expect(importGroups(clips, new Set())).toEqual([]);
  });
});

// ---- the preview machine over scripted answers ----

const HLS = backendUrl('http://b/h.m3u8');

interface Script {
  native?: boolean;
  play?: 'ok' | string;
  playback?: Array<PlaybackReply | Error>;
  prepare?: 'ok' | Error;
  presence?: Array<boolean | null>;
  hls?: boolean;
}

function rig(s: Script = {}) {
  const calls: Array<[string, unknown]> = [];
  const logs: string[] = [];
  const asked: boolean[] = [];
  let at: Placement = { rect: { ...R }, pageHeight: 900 };
  const playback = [...(s.playback ?? [{}])];
  const presence = [...(s.presence ?? [true])];
  const deps: PreviewDeps = {
    native: s.native ?? true,
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      if (cmd === 'xray_native_play' && (s.play ?? 'ok') !== 'ok') throw new Error(s.play);
      return null;
    },
    measure: () => at,
    playback: async (_path, force) => {
      asked.push(force);
      const r = playback.shift() ?? {};
      if (r instanceof Error) throw r;
      return r;
    },
    streamUrl: (p) => backendUrl(`stream:${p}`),
    prepare: async () => {
      calls.push(['prepare', null]);
      if (s.prepare instanceof Error) throw s.prepare;
    },
    fileUrl: (p) => backendUrl(`file:${p}`),
    presence: async () => {
      calls.push(['presence', null]);
      return presence.length > 1 ? presence.shift()! : presence[0];
    },
    canPlayHls: () => s.hls ?? false,
    log: (_l, m) => logs.push(m),
  };
  const m = new PreviewMachine(deps);
  const cmds = () => calls.map((c) => c[0]);
  return { m, calls, cmds, logs, asked, move: (p: Partial<Placement>) => (at = { ...at, ...p }) };
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const clip = (path = '/V/A.MP4', rotation = 0) => ({ path, name: path.split('/').pop()!, rotation });

describe('preview machine', () => {
  it('plays natively at the box, logging the call and the answer', async () => {
    const r = rig();
    r.m.select(clip('/V/A.MP4', 360));
    await settle();
    expect(r.calls).toEqual([['xray_native_play', { path: '/V/A.MP4', rect: R, page_height: 900 }]]);
    expect(r.m.get().view).toEqual({ kind: 'native', path: '/V/A.MP4' });
    expect(r.logs).toEqual(['nativePlay call: clip=A.MP4 rotation=360', 'nativePlay resolved: clip=A.MP4']);
  });

  it('a native refusal stops the player and plays the stream in the page, for good', async () => {
    const r = rig({ play: 'the native clip player is not part of this build' });
    r.m.select(clip());
    await settle();
    expect(r.cmds()).toEqual(['xray_native_play', 'xray_native_stop']);
    expect(r.m.get().view).toEqual({ kind: 'web', path: '/V/A.MP4', src: 'stream:/V/A.MP4', stage: 'stream', rotation: 0 });
    expect(r.logs[1]).toBe('nativePlay rejected: clip=A.MP4 error=the native clip player is not part of this build');
    r.m.select(clip('/V/B.MP4'));
    await settle();
    r.m.select(clip());
    await settle();
    // B is refused too; A went to the page for good and is not offered again
    expect(r.cmds().filter((c) => c === 'xray_native_play')).toHaveLength(2);
    expect(r.m.get().view.kind).toBe('web');
  });

  it('follows playback fallbacks of its own clip only; diagnostics are only logged', async () => {
    const r = rig();
    r.m.select(clip());
    await settle();
    r.m.playbackFallback({ path: '/V/OTHER.MP4', reason: 'x', diagnosticOnly: false });
    r.m.playbackFallback({ path: '/V/A.MP4', reason: 'HLS errorLog: y', diagnosticOnly: true });
    await settle();
    expect(r.m.get().view.kind).toBe('native');
    expect(r.cmds()).toEqual(['xray_native_play']);
    r.m.playbackFallback({ path: '/V/A.MP4', reason: 'domain=x code=1 description=gone', diagnosticOnly: false });
    await settle();
    expect(r.cmds()).toEqual(['xray_native_play', 'xray_native_stop']);
    expect(r.m.get().view).toMatchObject({ kind: 'web', stage: 'stream' });
    expect(r.logs.filter((l) => l.startsWith('playback fallback'))).toHaveLength(3);
  });

  it('shows the rotation notice for its own clip, until another is chosen', async () => {
    const r = rig();
    r.m.select(clip('/V/A.MP4', 90));
    r.m.rotationFallback({ path: '/V/B.MP4', rotation: 90, reason: 'r' });
    expect(r.m.get().rotationNotice).toBe(false);
    r.m.rotationFallback({ path: '/V/A.MP4', rotation: 90, reason: 'r' });
    expect(r.m.get().rotationNotice).toBe(true);
    r.m.select(clip('/V/B.MP4'));
    expect(r.m.get().rotationNotice).toBe(false);
  });

  it.each([
    ['HLS the element plays', { playback: [{ kind: 'hls', url: HLS }], hls: true }, { src: 'http://b/h.m3u8', stage: 'hls', rotation: 0 }],
    ['turned HLS', { playback: [{ kind: 'hls', url: HLS, rotation: 270 }], hls: true }, { src: 'http://b/h.m3u8', stage: 'hls', rotation: 270 }],
    ['HLS the element cannot play', { playback: [{ kind: 'hls', url: HLS, rotation: 90 }], hls: false }, { src: 'stream:/V/A.MP4', stage: 'stream', rotation: 0 }],
    ['a direct answer', { playback: [{ kind: 'direct' }], hls: true }, { src: 'stream:/V/A.MP4', stage: 'stream', rotation: 0 }],
  ])('without a native player: %s', async (_name, script, want) => {
    const r = rig({ native: false, ...script });
    r.m.select(clip());
    await settle();
    expect(r.m.get().view).toEqual({ kind: 'web', path: '/V/A.MP4', ...want });
    expect(r.cmds()).toEqual([]);
  });

  it('on media errors asks for HLS again, then prepares a file, then gives up by presence', async () => {
    const r = rig({ native: false, playback: [{}, { kind: 'hls', url: HLS }], presence: [true] });
    r.m.select(clip());
    await settle();
    r.m.mediaError('/V/OTHER.MP4', 'ignored');
    r.m.mediaError('/V/A.MP4', 'MEDIA_ERR_SRC_NOT_SUPPORTED');
    await settle();
    expect(r.asked).toEqual([false, true]);
    expect(r.m.get().view).toEqual({ kind: 'web', path: '/V/A.MP4', src: 'file:/V/A.MP4', stage: 'file', rotation: 0 });
    r.m.mediaError('/V/A.MP4', 'decode');
    await settle();
    expect(r.m.get().view).toEqual({ kind: 'unavailable', path: '/V/A.MP4', message: TEXT.reopen });
    expect(r.logs.at(-1)).toBe('Preview unavailable: clip=A.MP4 cause=file media error: decode');
    expect(r.cmds()).toEqual(['presence', 'prepare', 'presence']);
  });

  it.each([
    ['the drive is gone at the first failure', [false], TEXT.disconnected, 0],
    ['presence cannot be learnt', [null], TEXT.checkDrive, 1],
    ['the drive is there', [true], TEXT.reopen, 1],
  ])('a failing web preview when %s', async (_name, presence, message, prepares) => {
    const r = rig({ native: false, playback: [new Error('500')], prepare: new Error('no ffmpeg'), presence });
    r.m.select(clip());
    await settle();
    await settle();
    expect(r.m.get().view).toEqual({ kind: 'unavailable', path: '/V/A.MP4', message });
    expect(r.cmds().filter((c) => c === 'prepare')).toHaveLength(prepares);
  });

  it('moves the native player once it moved by half a pixel or more', async () => {
    const r = rig();
    r.m.select(clip());
    r.m.follow();
    r.move({ rect: { ...R, x: R.x + 0.3 } });
    r.m.follow();
    expect(r.cmds()).toEqual(['xray_native_play']);
    r.move({ rect: { ...R, x: R.x + 0.5 } });
    r.m.follow();
    r.m.follow();
    r.move({ pageHeight: 700 });
    r.m.follow();
    expect(r.calls.slice(1)).toEqual([
      ['xray_native_set_rect', { rect: { ...R, x: R.x + 0.5 }, page_height: 900 }],
      ['xray_native_set_rect', { rect: { ...R, x: R.x + 0.5 }, page_height: 700 }],
    ]);
  });

  it('a browser closed before any native play sends nothing', () => {
    const r = rig();
    r.m.select(null);
    r.m.close();
    expect(r.calls).toEqual([]);
  });

  it('steps away under another modal and plays again after it; stops on close and drops late answers', async () => {
    const r = rig({ native: true });
    r.m.select(clip());
    r.m.setCovered(true);
    r.m.follow();
    r.m.select(clip('/V/B.MP4'));
    r.m.setCovered(false);
    expect(r.cmds()).toEqual(['xray_native_play', 'xray_native_stop', 'xray_native_play']);
    expect((r.calls[2][1] as { path: string }).path).toBe('/V/B.MP4');
    r.m.close();
    r.m.playbackFallback({ path: '/V/B.MP4', reason: 'late', diagnosticOnly: false });
    await settle();
    expect(r.cmds()).toEqual(['xray_native_play', 'xray_native_stop', 'xray_native_play', 'xray_native_stop']);
    expect(r.m.get().view.kind).toBe('native');
  });
});
