import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { parseProxyStatus, ProxyStatusReader, proxyTexts, resolutionText } from './proxyState';

const cam = (id: string, has: boolean, maker: string | null = null, height: number | null = null) => ({ device_id: id, name: id, has_proxy: has, maker, height });

describe('proxy texts', () => {
  it.each([
    ['all have one', [cam('a', true, 'camera'), cam('b', true, 'ruxo', 540)], null, 'Every camera has its proxy.', 'Build 540p proxies…'],
    ['all made by Ruxo at the height', [cam('a', true, 'ruxo', 540)], null, 'Every clip plays a proxy made by Ruxo. Nothing to build.', 'Build 540p proxies…'],
    ['one missing', [cam('a', true), cam('cam_GoPro', false)], null, 'cam_GoPro has no proxy and plays the original.', 'Prepare proxies…'],
    ['two missing', [cam('a', true), cam('b', false), cam('c', false)], null, '1 of 3 cameras have a proxy. Prepare the rest, or find them.', 'Prepare proxies…'],
    ['running', [cam('a', false)], { running: true, done: 2, total: 5 }, 'Proxies: 2 of 5 ready', 'Preparing proxies…'],
  ])('%s', (_, cameras, job, line, button) => expect(proxyTexts(parseProxyStatus({ cameras }), job)).toEqual({ line, button }));

  it('settings default to 540p without watermark; resolutions', () => {
    expect(parseProxyStatus({ cameras: [{ name: 'no id' }] })).toEqual({ cameras: [], settings: { height: 540, watermark: false } });
    expect(parseProxyStatus({ settings: { height: 720, watermark: true } }).settings).toEqual({ height: 720, watermark: true });
    expect(resolutionText(1, 540)).toBe('1/1 · every camera decodes at its own full size');
    expect(resolutionText(4, 540)).toBe('1/4 · 4K original 960×540 · proxy 135p');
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
