import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { parseProxyStatus, proxyCount, ProxyStatusReader, proxyTexts, resolutionNote } from './proxyState';
import { ProxyJob, type ProxyJobState } from './proxyJob';

const cam = (id: string, has: boolean, maker: string | null = null, height: number | null = null) => ({ device_id: id, name: id, has_proxy: has, maker, height });

describe('proxy texts', () => {
  it.each([
    ['all have one', [cam('a', true, 'camera'), cam('b', true, 'ruxo', 540)], null, 'Every camera has its proxy.', 'Build 540p proxies…'],
    ['all made by Ruxo at the height', [cam('a', true, 'ruxo', 540)], null, 'Every clip plays a proxy made by Ruxo. Nothing to build.', 'Build 540p proxies…'],
    ['one missing', [cam('a', true), cam('cam_GoPro', false)], null, 'cam_GoPro has no proxy and plays the original.', 'Prepare proxies…'],
    ['two missing', [cam('a', true), cam('b', false), cam('c', false)], null, '1 of 3 cameras have a proxy. Prepare the rest, or find them.', 'Prepare proxies…'],
    ['running', [cam('a', false)], { running: true, done: 2, total: 5 }, 'Proxies: 2 of 5 ready', 'Preparing proxies…'],
    ['no camera listed: no claim', [], null, null, 'Prepare proxies…'],
  ])('%s', (_, cameras, job, line, button) => expect(proxyTexts(parseProxyStatus({ cameras }), job)).toEqual({ line, button }));

  it.each([
    ['two of three listed with one', [cam('a', true), cam('b', true), cam('c', false)], ['a', 'b', 'c'], { have: 2, of: 3 }],
    ['a status that lists none: none of the cameras has one', [], ['a', 'b', 'c'], { have: 0, of: 3 }],
    ['a listed camera the project no longer has is not counted', [cam('a', true), cam('gone', true)], ['a', 'b'], { have: 1, of: 2 }],
    ['without the project\'s cameras the status counts', [cam('a', true), cam('b', false)], [], { have: 1, of: 2 }],
    ['no camera anywhere: no count', [], [], null],
  ])('count beside the switch: %s', (_, cameras, ids, want) => expect(proxyCount(parseProxyStatus({ cameras }), ids)).toEqual(want));

  it('settings default to 540p without watermark; resolutions', () => {
    expect(parseProxyStatus({ cameras: [{ name: 'no id' }] })).toEqual({ cameras: [], settings: { height: 540, watermark: false } });
    expect(parseProxyStatus({ settings: { height: 720, watermark: true } }).settings).toEqual({ height: 720, watermark: true });
    expect(resolutionNote(1, 540)).toBe('every camera decodes at its own full size');
    expect(resolutionNote(4, 540)).toBe('4K original 960×540 · proxy 135p');
  });
});

describe('proxy status reader', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  it('reads at most every 3 s unless forced', async () => {
    const read = vi.fn(async () => ({ cameras: [] }));
    const r = new ProxyStatusReader(read, () => {});
    await r.refresh();
    await r.refresh();
    await vi.advanceTimersByTimeAsync(2_999);
    await r.refresh();
    expect(read).toHaveBeenCalledTimes(1);
    await r.refresh(true);
    await vi.advanceTimersByTimeAsync(3_000);
    await r.refresh();
    expect(read).toHaveBeenCalledTimes(3);
  });
});

describe('following a proxy job', () => {
  function fakeStream() {
    const on = new Map<string, (e: MessageEvent) => void>();
    const s = { onerror: null as ((e: Event) => void) | null, closed: false, addEventListener: (t: string, fn: (e: MessageEvent) => void) => on.set(t, fn), close: () => (s.closed = true) };
    const send = (t: string, data: object) => on.get(t)?.({ data: JSON.stringify(data) } as MessageEvent);
    return { s, send };
  }
  function follow(status: unknown[] = []) {
    const f = fakeStream();
    const states: ProxyJobState[] = [];
    let ended = 0;
    const job = new ProxyJob({ stream: () => f.s, status: async () => status.shift() ?? { job: null }, update: (x) => states.push(x), ended: () => ended++ }, 'p1', 3);
    job.start();
    return { f, states, job, ended: () => ended };
  }
  it('counts the clips, ignores another job, ends on done once', () => {
    const t = follow();
    t.f.send('proxy_started', { job_id: 'p1', total: 4 });
    t.f.send('proxy_clip_done', { job_id: 'p1' });
    t.f.send('proxy_clip_done', { job_id: 'other' });
    t.f.send('proxy_clip_failed', { job_id: 'p1' });
    t.f.send('proxy_done', { job_id: 'p1' });
    t.f.send('proxy_error', { job_id: 'p1', message: 'late' });
    expect(t.states.at(-1)).toMatchObject({ running: false, done: 1, failed: 1, total: 4, error: null });
    expect(t.f.s.closed).toBe(true);
    expect(t.ended()).toBe(1);
  });
  it('an error without a text reads "proxy generation failed"; cancelled is said so', () => {
    const a = follow();
    a.f.send('proxy_error', { job_id: 'p1' });
    expect(a.states.at(-1)!.error).toBe('proxy generation failed');
    const b = follow();
    b.f.send('proxy_cancelled', {});
    expect(b.states.at(-1)).toMatchObject({ running: false, cancelled: true });
  });
  it.each([
    [{ job: null }, 'connection to the proxy job was lost'],
    [{ job: { job_id: 'p2', status: 'running' } }, 'connection to the proxy job was lost'],
    [{ job: { job_id: 'p1', status: 'failed' } }, 'proxy generation failed'],
    [{ job: { job_id: 'p1', status: 'failed', error: 'disk full' } }, 'disk full'],
    [{ job: { job_id: 'p1', status: 'done' } }, null],
  ])('a broken stream reads the status once: %j → %s', async (reply, error) => {
    const t = follow([reply]);
    t.f.s.onerror?.(new Event('error'));
    await vi.waitFor(() => expect(t.ended()).toBe(1));
    expect(t.f.s.closed).toBe(true);
    expect(t.states.at(-1)).toMatchObject({ running: false, error });
  });
  it('a running job is read again 2 s later', async () => {
    vi.useFakeTimers();
    try {
      const t = follow([{ job: { job_id: 'p1', status: 'running' } }, { job: { job_id: 'p1', status: 'done' } }]);
      t.f.s.onerror?.(new Event('error'));
      await vi.advanceTimersByTimeAsync(1_990);
      expect(t.ended()).toBe(0);
      await vi.advanceTimersByTimeAsync(20);
      expect(t.ended()).toBe(1);
    } finally {
      vi.useRealTimers();
    }
  });
});
