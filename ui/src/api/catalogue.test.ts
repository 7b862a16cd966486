import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { proofOf } from './backend';
import * as api from './client';
import { errorText } from './errors';
import { FlagStore } from './flags';
import { HttpError } from './http';
import { cleanFolderPrompt } from './pickers';
import { projectClient, rememberToken, tokenFor } from './projectContext';

interface Call {
  url: string;
  method: string;
  body: unknown;
  type: string | undefined;
}
let calls: Call[];
let reply: (url: string) => Response;

beforeEach(() => {
  calls = [];
  reply = () => new Response('{}');
  vi.stubGlobal('window', { __QUARN_API_BASE__: 'http://127.0.0.1:9/' });
  vi.stubGlobal('fetch', async (url: string, init?: RequestInit) => {
    const body = init?.body;
    calls.push({
      url,
      method: init?.method ?? 'GET',
      body: typeof body === 'string' ? JSON.parse(body) : body instanceof FormData ? 'form' : body,
      type: (init?.headers as Record<string, string> | undefined)?.['Content-Type'],
    });
    return reply(url);
  });
});
afterEach(() => vi.unstubAllGlobals());

const B = 'http://127.0.0.1:9';
const inst = { project_id: 'id1', qn_path: '/v/Show.qn', volume_uuid: 'u' };

describe('catalogue rows', () => {
  it.each<[string, () => Promise<unknown>, string, string, unknown]>([
    ['open job', () => api.openProjectJob('Live #2'), 'POST', '/api/projects/Live%20%232/open', {}],
    ['document', () => api.getProject('a/b'), 'POST', '/api/projects/a%2Fb', undefined],
    ['active imports with paused', () => api.activeImports(true), 'GET', '/api/ingest/active?include_paused=1', undefined],
    ['active imports', () => api.activeImports(), 'GET', '/api/ingest/active', undefined],
    ['pause with reason', () => api.pauseIngest('S', 'j/1', 'project_switch'), 'POST', '/api/projects/S/ingest/j%2F1/pause', { reason: 'project_switch' }],
    ['pause without reason', () => api.pauseIngest('S', 'j1'), 'POST', '/api/projects/S/ingest/j1/pause', {}],
    ['resume skipping photos', () => api.resumeIngest('S', 'j1', true), 'POST', '/api/projects/S/ingest/j1/resume', { skip_missing_photos: true }],
    ['probe backfill bare', () => api.probeBackfill('S'), 'POST', '/api/projects/S/probe-backfill', undefined],
    ['probe backfill stamped', () => api.probeBackfill('S', { project_instance: inst }), 'POST', '/api/projects/S/probe-backfill', { project_instance: inst }],
    ['fps as rate', () => api.setTimelineFps('S', { num: 30000, den: 1001 }), 'PUT', '/api/projects/S/timeline-fps', { rate: { num: 30000, den: 1001 } }],
    ['fps as number', () => api.setTimelineFps('S', 25), 'PUT', '/api/projects/S/timeline-fps', { fps: 25 }],
    ['all albums', () => api.setSelectedAlbums('S', null), 'PUT', '/api/projects/S/selected-albums', { album_ids: 'all' }],
    ['album id with "/"', () => api.getAlbumTracks('a/1'), 'POST', '/api/catalog/albums/a%2F1/tracks', undefined],
    ['detect defaults', () => api.detectTracks('S', { audio_source: 'dj' }), 'POST', '/api/projects/S/detect-tracks', { audio_source: 'dj', source_type: 'audio', album_ids: null }],
    ['still url time', async () => api.cutsStillUrl('S', 'cam 1', 'c.mov', -2, true), 'URL', `${B}/api/projects/S/cuts/still/cam%201/c.mov?t=0.000&lut=1`, undefined],
    ['estimate repeated keys', () => api.renderEstimate('S', ['a', 'b c'], ['mp4'], 'hq'), 'POST', '/api/projects/S/renders/estimate?sequences=a&sequences=b%20c&formats=mp4&preset=hq', undefined],
    ['export defaults', () => api.exportXml('S'), 'POST', '/api/projects/S/export', { sequence_audio: 'raw', target: 'premiere', replace_stems: false, keep_delivered: false, track_markers: true, drop_markers: true, camera_color: true, premiere_version: 2027 }],
    ['export with identity', () => api.exportXml('S', 'mix', 'resolve', { project_identity: 'pi', project_instance: inst, premiere_version: 2025 }), 'POST', '/api/projects/S/export', { project_identity: 'pi', project_instance: inst, sequence_audio: 'mix', target: 'resolve', replace_stems: false, keep_delivered: false, track_markers: true, drop_markers: true, camera_color: true, premiere_version: 2025 }],
    ['summary', () => api.exportSummary('S'), 'POST', '/api/projects/S/export/summary', { include_mix_identity: true }],
    ['mix without instances', () => api.getMix('S', []), 'POST', '/api/projects/S/mix', undefined],
    ['playback signal', () => api.engineSetPlayback('S', { playing: true, sequence: 5, preparing: false }), 'POST', '/api/projects/S/engine/playback', { playing: true, source: 'mix', context_id: null, sequence: 5, preparing: false }],
    ['proxies only given keys', () => api.cutsProxiesGenerate('S', { only_without_proxy: true }), 'POST', '/api/projects/S/cuts/proxies/generate', { only_without_proxy: true }],
    ['remove source stamped', () => api.removeSource('S', 'src', { project_instance: inst }), 'DELETE', '/api/projects/S/sources/src', { project_instance: inst }],
    ['crowd version without type', () => api.patchCrowdSampleVersion('s#1', 2), 'PATCH', '/api/mix/crowd-samples/s%231/version', { version: 2 }],
    ['cancel job', () => api.cancelJob('j 1'), 'POST', '/api/jobs/j%201/cancel', {}],
  ])('%s', async (_, call, method, url, body) => {
    const r = await call();
    if (method === 'URL') {
      expect(r).toBe(url);
      expect(calls).toEqual([]);
      return;
    }
    expect(calls).toHaveLength(1);
    expect(calls[0]).toMatchObject({ method, url: B + url, body });
    if (method === 'PATCH' && url.includes('/version')) expect(calls[0].type).toBeUndefined();
  });

  it('words the special replies', async () => {
    reply = () => new Response('', { status: 404 });
    expect(await api.corvaneBeatgrid('S', 'd', 'c')).toBeNull();
    expect(await api.getSessionColorBands('S', 500)).toBeNull();
    expect(calls[1].url).toBe(`${B}/api/projects/S/corvane/beatgrid-bands/__session__?target_points=500`);
    reply = () => new Response('x', { status: 500 });
    await expect(api.corvaneBeatgrid('S', 'd', 'c')).rejects.toThrow(/^beatgrid 500$/);
    await expect(api.getSessionBeatgrid('S')).rejects.toThrow(/^session beatgrid 500$/);
    await expect(api.renameAlbum(3, 'n', 'a')).rejects.toThrow(/^rename failed: 500$/);
    await expect(api.uploadAlbumCover(3, new Blob(['x']))).rejects.toThrow(/^cover upload failed: 500$/);
    await expect(api.uploadLut('S', new Blob(['x']))).rejects.toMatchObject({ name: 'HttpError', status: 500, message: 'x' });
    reply = () => new Response('{"detail":"gone"}', { status: 404 });
    expect(await api.deleteAlbum(3)).toEqual({ detail: 'gone' });
    reply = () => new Response('{"kind":"hls","url":"/api/hls/a.m3u8"}');
    expect(await api.xrayPlayback('/v/a b.mov', true)).toEqual({ kind: 'hls', url: `${B}/api/hls/a.m3u8` });
    expect(calls.at(-1)!.url).toBe(`${B}/api/volumes/xray/playback?path=%2Fv%2Fa%20b.mov&force_hls=true`);
    reply = () => new Response('{"state":"idle","io_warnings":[{"volume_name":" ","mb_s":3}]}');
    expect((await api.corvaneStatus('S')).io_warnings).toEqual([]);
    reply = () => new Response('{"io_warnings":[{"volume_name":"T7","mb_s":31.5,"usb2":true}]}');
    expect((await api.corvaneStatus('S')).io_warnings).toEqual([{ volume_name: 'T7', mb_s: 31.5, usb2: true }]);
    reply = () => new Response('no', { status: 502 });
    await expect(api.framingFrame('S', 'cam', 'seq')).rejects.toMatchObject({ status: 502, message: 'Could not load the camera frame.' });
    reply = () => {
      throw new TypeError('refused');
    };
    expect(await api.clientLog('error', 'x'.repeat(3000), 'home')).toEqual({ status: 'error' });
    expect((calls.at(-1)!.body as { message: string }).message).toHaveLength(2000);
  });

  it('shares one volume listing and expires it after 15 s with an AbortError', async () => {
    vi.useFakeTimers();
    try {
      vi.stubGlobal('fetch', (url: string, init?: RequestInit) => {
        calls.push({ url, method: init?.method ?? 'GET', body: undefined, type: undefined });
        return new Promise((_, reject) => init?.signal?.addEventListener('abort', () => reject(init.signal!.reason)));
      });
      const a = api.listVolumes();
      const b = api.listVolumes();
      expect(a).toBe(b);
      const settled = a.catch((e) => e);
      await vi.advanceTimersByTimeAsync(15_000);
      const e = await settled;
      expect([e.name, e.message, calls.length]).toEqual(['AbortError', 'Volume poll expired', 1]);
      void api.listVolumes().catch(() => {});
      expect(calls).toHaveLength(2);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('pickers', () => {
  it.each([
    ['Choisir « un » dossier!', 'Choisir  un  dossier!'],
    ['<script>', 'script'],
    ['«»', 'Select project folder'],
    ['', 'Select project folder'],
    ['a'.repeat(130), 'a'.repeat(120)],
    ["Show – Night 2 (L'Olympia): take/1?", "Show – Night 2 (L'Olympia): take/1?"],
  ])('folder prompt %j → %j', (prompt, want) => {
    expect(cleanFolderPrompt(prompt)).toBe(want);
  });

  it('answers a second picker as cancelled while one is open; native rejections become errors', async () => {
    const invoked: unknown[] = [];
    let answer!: (v: unknown) => void;
    vi.stubGlobal('window', {
      __QUARN_HOST__: {
        invoke: (cmd: string, args: unknown) => {
          invoked.push([cmd, args]);
          return new Promise((ok) => (answer = ok));
        },
      },
    });
    const first = api.pickFolder('Où?');
    expect(await api.pickProjectFile()).toEqual({ path: null });
    answer(['/Volumes/T7/Show//']);
    expect(await first).toEqual({ path: '/Volumes/T7/Show' });
    expect(invoked).toEqual([['pick_native_paths', { kind: 'project_folder', prompt: 'Où?' }]]);

    vi.stubGlobal('window', { __QUARN_HOST__: { invoke: () => Promise.reject('A file picker is already open.') } });
    await expect(api.pickFiles()).rejects.toThrow('A file picker is already open.');
    vi.stubGlobal('window', { __QUARN_HOST__: { invoke: async () => null } });
    expect(await api.pickRenderFolder('S')).toEqual({ folder: null });
    expect(await api.pickLibraryLut()).toEqual({ entry: null });

    // a picked sync XML: the preflight first, then the path with the instance, to the address
    // the desktop program gives
    const host: unknown[] = [];
    vi.stubGlobal('window', {
      __QUARN_HOST__: {
        invoke: async (cmd: string, args: unknown) => (cmd === 'backend_address' ? { base: B, key: 'k' } : (host.push([cmd, args]), ['/v/sync.xml'])),
        listen: () => () => undefined,
      },
    });
    // the backend of the run: it answers the page's challenge and proves each answer
    const recorded = globalThis.fetch;
    vi.stubGlobal('fetch', async (url: string, init?: RequestInit) => {
      const u = new URL(url);
      if (u.pathname === '/quarn/proof') return new Response(JSON.stringify({ proof: proofOf('k', u.searchParams.get('nonce') ?? '') }));
      const r = await recorded(url, init);
      const nonce = new Headers(init?.headers).get('X-Quarn-Auth')?.split('.')[0] ?? '';
      return new Response(r.body, { status: r.status, headers: { 'X-Quarn-Proof': proofOf('k', nonce) } });
    });
    await api.importSync('S', { project_instance: inst });
    expect(host).toEqual([['pick_native_paths', { kind: 'sync_xml', prompt: null }]]);
    expect(calls.map((c) => [c.url, c.body])).toEqual([
      [`${B}/api/projects/S/sync/import/preflight`, undefined],
      [`${B}/api/projects/S/sync/import-path`, { path: '/v/sync.xml', project_instance: inst }],
    ]);
  });

  it('falls back to the backend dialogs outside the desktop program', async () => {
    reply = () => new Response('{"path":"/a/b/"}');
    expect(await api.pickFolder()).toMatchObject({ path: '/a/b' });
    await api.pickFolder('Pick it');
    await api.importSync('S', { project_instance: inst });
    expect(calls.map((c) => [c.url, c.body])).toEqual([
      [`${B}/api/pick-folder`, undefined],
      [`${B}/api/pick-folder?prompt=Pick%20it`, undefined],
      [`${B}/api/projects/S/sync/import`, { project_instance: inst }],
    ]);
  });
});

describe('project context', () => {
  function recorder() {
    const seen: [string, unknown[]][] = [];
    const client = new Proxy({} as Record<string, unknown>, {
      get: (_, name: string) => (...args: unknown[]) => {
        seen.push([name, args]);
        return Promise.resolve(null);
      },
    });
    return { seen, client: { ...Object.fromEntries(Object.keys(api).map((k) => [k, (client as Record<string, unknown>)[k]])) } as typeof api };
  }

  it('merges and fills the token at the listed positions, for the open project only', async () => {
    const { seen, client } = recorder();
    const c = projectClient(client, 'S', inst);
    await c.corvaneRun('S', { mode: 'full', project_instance: 'mine' } as never);
    await c.updateCamera('S', 'cam', { label: 'A' });
    await c.copySource('S', ['/a'], 'Card');
    await c.renameDevice('S', 'cam', 'B', { project_instance: 'given' } as never);
    await c.corvaneRun('Other', { mode: 'x' });
    await c.listProjects();
    expect(seen).toEqual([
      ['corvaneRun', ['S', { project_instance: 'mine', mode: 'full' }]],
      ['updateCamera', ['S', 'cam', { project_instance: inst, label: 'A' }]],
      ['copySource', ['S', ['/a'], 'Card', { project_instance: inst }]],
      ['renameDevice', ['S', 'cam', 'B', { project_instance: 'given' }]],
      ['corvaneRun', ['Other', { mode: 'x' }]],
      ['listProjects', []],
    ]);
  });

  it('refuses calls on a project whose token is missing with the project-changed 409', async () => {
    const { seen, client } = recorder();
    const e = await projectClient(client, 'S', null).probeBackfill('S').catch((x) => x);
    expect(e).toBeInstanceOf(HttpError);
    expect([e.status, e.detail]).toEqual([409, { detail: { code: 'mix_project_changed' } }]);
    expect(errorText(e, 'Could not relink.')).toBe('Could not relink.');
    expect(seen).toEqual([]);
  });

  it('carries a remembered token to a newer document of the same project only', () => {
    let m = rememberToken(null, { name: 'S', project_path: '/v' });
    expect(tokenFor(m, { name: 'S', project_path: '/v' })).toBeNull();
    expect(m).toBeNull();
    m = rememberToken(m, { name: 'S', project_path: '/v', project_instance: inst });
    expect(tokenFor(m, { name: 'S', project_path: '/v', project_instance: inst })).toBe(inst);
    // an equal token from a newer document keeps the remembered one, so the client is not rebuilt
    expect(rememberToken(m, { name: 'S', project_path: '/v', project_instance: { ...inst } })).toBe(m);
    for (const doc of [{ name: 'S', project_path: '/v' }, { name: 'S', project_path: '/w' }, { name: 'T', project_path: '/v' }]) {
      expect(rememberToken(m, doc)).toBe(m);
    }
    expect(tokenFor(m, { name: 'S', project_path: '/v' })).toBe(inst);
    expect(tokenFor(m, { name: 'S', project_path: '/w' })).toBeNull();
    expect(tokenFor(m, { name: 'T', project_path: '/v' })).toBeNull();
  });
});

describe('feature flags', () => {
  it('keeps only exact true, lets the latest refresh win, resets on failure and notifies on change', async () => {
    const replies: ((v: unknown) => void)[] = [];
    const fails: ((e: unknown) => void)[] = [];
    const store = new FlagStore(() => new Promise((ok, ko) => (replies.push(ok), fails.push(ko))));
    let told = 0;
    store.subscribe(() => told++);
    const older = store.refresh();
    const newer = store.refresh();
    replies[1]({ features: { crowd: true, autoReframe: 'yes' } });
    await newer;
    replies[0]({ features: { crowd: false, autoReframe: true } });
    await older;
    expect([store.get(), told]).toEqual([{ crowd: true, autoReframe: false }, 1]);
    const same = store.refresh();
    replies[2]({ features: { crowd: true } });
    await same;
    expect(told).toBe(1);
    const failing = store.refresh();
    fails[3](new Error('down'));
    await failing;
    expect([store.get(), told]).toEqual([{ crowd: false, autoReframe: false }, 2]);
  });
});

describe('project provider', () => {
  it('hands screens the plain client without a token ever seen, else the stamping one', async () => {
    const { createElement } = await import('react');
    const { renderToString } = await import('react-dom/server');
    const { ProjectProvider, useApi } = await import('./projectContext');
    const seen: unknown[] = [];
    const Probe = () => {
      seen.push(useApi());
      return null;
    };
    const render = (doc: Parameters<typeof ProjectProvider>[0]['doc']) => renderToString(createElement(ProjectProvider, { doc, children: createElement(Probe) }));
    render(null);
    render({ name: 'S', project_path: '/v' });
    render({ name: 'S', project_path: '/v', project_instance: inst });
    expect(seen[0]).toBe(seen[1]);
    expect(seen[2]).not.toBe(seen[0]);
    await (seen[2] as typeof api).probeBackfill('S');
    expect(calls.at(-1)).toMatchObject({ url: `${B}/api/projects/S/probe-backfill`, body: { project_instance: inst } });
  });
});
