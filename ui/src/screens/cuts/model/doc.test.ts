import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiNetworkError, HttpError } from '../../../api/http';
import { cutsDocStore, CutsDocStore, flushAllCutsDocs, releaseCutsDocStore, savedLaterText, stoppedText, type DocBackend } from './doc';
import type { CutsDoc } from './types';

const base: CutsDoc = { active_sequence: 'full', sequences: [{ id: 'full', label: 'Full set', cuts: [{ t_start_sec: 0, device_id: 'a' }] }], framing: { a: { '9:16': { mode: 'fixed' } } } };
const withLabel = (d: CutsDoc, label: string): CutsDoc => ({ ...d, sequences: [{ ...d.sequences[0], label }] });

/** A backend whose PUT answers follow a script ('ok', a status, or 'net'); each PUT is logged with its time. */
function scripted(script: Array<'ok' | number | 'net'> = []) {
  const puts: Array<{ at: number; label: string; doc: CutsDoc }> = [];
  let release: (() => void) | null = null;
  let hold = false;
  const backend: DocBackend = {
    get: async () => ({ document: base }),
    put: async (doc) => {
      puts.push({ at: Date.now(), label: doc.sequences[0].label, doc });
      if (hold) await new Promise<void>((r) => (release = r));
      const step = script.shift() ?? 'ok';
      if (step === 'net') throw new ApiNetworkError(new Error('dropped'));
      if (step !== 'ok') throw new HttpError(step, 'refused');
      return { document: doc };
    },
  };
  return { backend, puts, holdNext: (h: boolean) => (hold = h), release: () => release?.() };
}

async function loaded(b: DocBackend) {
  const s = new CutsDocStore(b);
  await s.load();
  return s;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
});
afterEach(() => vi.useRealTimers());

describe('save queue', () => {
  it('three edits in 300 ms make one PUT 500 ms after the last; unknown keys go back', async () => {
    const k = scripted();
    const s = await loaded(k.backend);
    for (const l of ['a', 'b', 'c']) {
      s.edit((d) => withLabel(d, l));
      await vi.advanceTimersByTimeAsync(150);
    }
    await vi.advanceTimersByTimeAsync(1_000);
    expect(k.puts.map((p) => [p.at, p.label])).toEqual([[800, 'c']]);
    expect(k.puts[0].doc.framing).toEqual(base.framing);
    expect(s.get().unsaved).toBe(false);
  });

  it('edits during a PUT wait; only the newest follows it', async () => {
    const k = scripted();
    const s = await loaded(k.backend);
    k.holdNext(true);
    s.edit((d) => withLabel(d, 'one'));
    await vi.advanceTimersByTimeAsync(500);
    k.holdNext(false);
    s.edit((d) => withLabel(d, 'two'));
    s.edit((d) => withLabel(d, 'three'));
    await vi.advanceTimersByTimeAsync(2_000);
    // one PUT in flight: the newer document waits for the answer
    expect(k.puts.map((p) => p.label)).toEqual(['one']);
    k.release();
    await vi.advanceTimersByTimeAsync(10);
    expect(k.puts.map((p) => p.label)).toEqual(['one', 'three']);
    expect(s.get().unsaved).toBe(false);
  });

  it('503, 503, then OK: retries 500 ms and 1 s apart, no error', async () => {
    const k = scripted([503, 503, 'ok']);
    const s = await loaded(k.backend);
    s.edit((d) => withLabel(d, 'x'));
    await vi.advanceTimersByTimeAsync(5_000);
    expect(k.puts.map((p) => p.at)).toEqual([500, 1_000, 2_000]);
    expect(s.get().saveError).toBeNull();
  });

  it('network errors five times: the failure text, the edit kept, the next edit sends the newest', async () => {
    const k = scripted(['net', 'net', 'net', 'net', 'net']);
    const s = await loaded(k.backend);
    s.edit((d) => withLabel(d, 'x'));
    await vi.advanceTimersByTimeAsync(20_000);
    expect(k.puts.map((p) => p.at)).toEqual([500, 1_000, 2_000, 4_000, 8_000]);
    expect(s.get()).toMatchObject({ saveError: 'Could not save cuts. Try again.', unsaved: true });
    expect(s.get().doc?.sequences[0].label).toBe('x');
    s.edit((d) => withLabel(d, 'y'));
    await vi.advanceTimersByTimeAsync(600);
    expect(k.puts.at(-1)?.label).toBe('y');
    expect(s.get()).toMatchObject({ saveError: null, unsaved: false });
  });

  it('a retry sends the document edited meanwhile', async () => {
    const k = scripted([503]);
    const s = await loaded(k.backend);
    s.edit((d) => withLabel(d, 'x'));
    await vi.advanceTimersByTimeAsync(600);
    s.edit((d) => withLabel(d, 'y'));
    await vi.advanceTimersByTimeAsync(2_000);
    expect(k.puts.map((p) => p.label)).toEqual(['x', 'y']);
  });

  it('409 is not retried', async () => {
    const k = scripted([409]);
    const s = await loaded(k.backend);
    s.edit((d) => withLabel(d, 'x'));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(k.puts).toHaveLength(1);
    expect(s.get()).toMatchObject({ saveError: 'Could not save cuts. Try again.', unsaved: true });
  });

  it('a failed flush stops a structural action; a paused store saves after adopt', async () => {
    const k = scripted([409]);
    const s = await loaded(k.backend);
    s.edit((d) => withLabel(d, 'x'));
    const ok = await s.flushAndPause();
    expect(ok).toBe(false);
    expect(stoppedText('create', true)).toBe('Could not save cuts. Sequence not created.');
    expect(await s.flushAndPause()).toBe(true);
    expect(savedLaterText('create')).toBe('Cuts saved. Create the sequence again.');
    s.edit((d) => withLabel(d, 'paused'));
    await vi.advanceTimersByTimeAsync(2_000);
    expect(k.puts.at(-1)?.label).toBe('x');
    s.adopt({ document: withLabel(base, 'from backend') });
    expect(s.get().doc?.sequences[0].label).toBe('from backend');
  });

  it('undo keeps 50 steps; redo comes back', async () => {
    const s = await loaded(scripted().backend);
    for (let i = 1; i <= 51; i++) s.edit((d) => withLabel(d, String(i)));
    for (let i = 0; i < 60; i++) s.undo();
    expect(s.get().doc?.sequences[0].label).toBe('1');
    s.redo();
    expect(s.get().doc?.sequences[0].label).toBe('2');
  });

  it('renamed LUT ids follow every rename', async () => {
    const s = await loaded(scripted().backend);
    s.noteLutRename('lib:a', 'lib:b');
    s.noteLutRename('lib:b', 'lib:c');
    expect([s.remapLut('lib:a'), s.remapLut('lib:b'), s.remapLut('stock:x'), s.remapLut(null)]).toEqual(['lib:c', 'lib:c', 'stock:x', null]);
  });
});

describe('leaving and quitting', () => {
  it('a project change and the quit flush send an edit made 100 ms before at once', async () => {
    const k = scripted();
    const left = cutsDocStore('Left', () => k.backend);
    const quit = cutsDocStore('Quit', () => k.backend);
    await Promise.all([left.load(), quit.load()]);
    left.edit((d) => withLabel(d, 'left'));
    await vi.advanceTimersByTimeAsync(100);
    await releaseCutsDocStore('Left');
    expect(k.puts.map((p) => [p.at, p.label])).toEqual([[100, 'left']]);
    expect(cutsDocStore('Left', () => k.backend)).not.toBe(left);
    quit.edit((d) => withLabel(d, 'quit'));
    await vi.advanceTimersByTimeAsync(100);
    await flushAllCutsDocs();
    expect(k.puts.map((p) => [p.at, p.label])).toEqual([[100, 'left'], [200, 'quit']]);
    await releaseCutsDocStore('Left');
    await releaseCutsDocStore('Quit');
  });
});

describe('framing beside cut edits', () => {
  it('undo and redo of a cut edit keep a framing change made after it', async () => {
    const k = scripted();
    const s = await loaded(k.backend);
    s.edit((d) => withLabel(d, 'moved'));
    const framing = { a: { '9:16': { mode: 'fixed', rect: [0.2, 0, 0.3164, 1] } } };
    s.edit((d) => ({ ...d, framing }), false);
    s.undo();
    expect([s.get().doc!.sequences[0].label, s.get().doc!.framing]).toEqual(['Full set', framing]);
    s.redo();
    expect([s.get().doc!.sequences[0].label, s.get().doc!.framing]).toEqual(['moved', framing]);
    await vi.advanceTimersByTimeAsync(600);
    expect(k.puts.at(-1)!.doc).toMatchObject({ framing, sequences: [{ label: 'moved' }] });
  });
});
