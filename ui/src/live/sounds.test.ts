import { describe, expect, it } from 'vitest';
import { SoundGate, soundForCompletion, type SoundEvent } from './sounds';

function gate(enabled: string | null = null) {
  let t = 0;
  const store = new Map<string, string>();
  if (enabled !== null) store.set('quarn.sounds.enabled', enabled);
  const played: string[] = [];
  const g = new SoundGate({
    now: () => t,
    storage: { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => void store.set(k, v) },
    play: async (file) => void played.push(file),
  });
  return { g, played, at: (ms: number) => (t = ms), store };
}

describe('completion sounds', () => {
  it.each([
    [{ kind: 'ingest.copy', state: 'done' }, 'import'],
    [{ kind: 'sync.run' }, 'sync'],
    [{ kind: 'mix.measure', label: 'Auto mix' }, 'automix'],
    [{ kind: 'mix.measure', label: 'Normalizing levels' }, null],
    [{ kind: 'export.xml', state: 'done' }, 'export'],
    [{ kind: 'export.render', state: 'done' }, 'export'],
    [{ kind: 'sync.run', state: 'failed' }, null],
    [{ kind: 'ingest.copy', state: 'cancelled' }, null],
    [{ kind: 'something.new', state: 'done' }, null],
  ])('%o → %s', (job, want) => {
    expect(soundForCompletion(job)).toBe(want);
  });

  type Step = [number, SoundEvent];
  it.each<[string, Step[], string[]]>([
    ['two syncs 800 ms apart play once', [[0, 'sync'], [800, 'sync']], ['done-automix']],
    ['two imports 1,200 ms apart play once', [[0, 'import'], [1200, 'import']], ['done-import']],
    ['two imports 1,600 ms apart play twice', [[0, 'import'], [1600, 'import']], ['done-import', 'done-import']],
    ['an import and an export 100 ms apart both play', [[0, 'import'], [100, 'export']], ['done-import', 'done-export']],
    ['automix plays the file named for sync', [[0, 'automix'], [1000, 'automix']], ['done-sync', 'done-sync']],
  ])('%s', (_, steps, want) => {
    const { g, played, at } = gate();
    for (const [t, ev] of steps) {
      at(t);
      g.play(ev);
    }
    expect(played).toEqual(want);
  });

  it('plays nothing when off, and the toggle tells its listeners and stores the choice', () => {
    const off = gate('0');
    expect(off.g.play('export')).toBe(false);
    expect(off.played).toEqual([]);

    const { g, played, store } = gate();
    const seen: boolean[] = [];
    g.subscribe((on) => seen.push(on));
    g.setEnabled(false);
    expect(store.get('quarn.sounds.enabled')).toBe('0');
    g.play('error');
    g.setEnabled(true);
    g.play('error');
    expect(seen).toEqual([false, true]);
    expect(played).toEqual(['error']);
  });
});
