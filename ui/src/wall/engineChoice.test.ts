import { describe, expect, it } from 'vitest';
import { chooseVideoEngine } from './engineChoice';

function store(init: Record<string, string> = {}) {
  const m = new Map(Object.entries(init));
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), removeItem: (k: string) => void m.delete(k) };
}

describe('video engine choice', () => {
  it.each([
    [{ desktop: true }, 'native'],
    [{ desktop: false }, 'html'],
    [{ desktop: false, global: 'native' }, 'html'],
    [{ desktop: true, global: 'html' }, 'html'],
    [{ desktop: true, global: 'metal', search: '?videoEngine=html' }, 'html'],
    [{ desktop: true, search: '?videoEngine=gpu', stored: 'html' }, 'html'],
    [{ desktop: true, search: '?audioEngine=legacy' }, 'html'],
    [{ desktop: true, audioGlobal: 'legacy', global: 'native' }, 'html'],
  ] as const)('%j → %s', (c, want) => {
    const opts = c as { desktop: boolean; global?: string; search?: string; stored?: string; audioGlobal?: string };
    // stored choices survive the one-time migration only once it has run
    const storage = store({ 'quarn.engineFlags.migrated021': '1', ...(opts.stored ? { 'quarn.videoEngine': opts.stored } : {}) });
    expect(chooseVideoEngine({ desktop: opts.desktop, global: opts.global, audioGlobal: opts.audioGlobal, search: opts.search ?? '', storage })).toBe(want);
  });

  it('drops an older installation’s stored choice inside the desktop program', () => {
    const storage = store({ 'quarn.videoEngine': 'html' });
    expect(chooseVideoEngine({ desktop: true, global: undefined, search: '', storage })).toBe('native');
  });
});
