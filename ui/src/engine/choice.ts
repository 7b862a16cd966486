// Which audio engine a player uses: the desktop program's native engine or the web view's.

export type EngineChoice = 'native' | 'legacy';

export const MIGRATED_KEY = 'quarn.engineFlags.migrated021';
export const AUDIO_ENGINE_KEY = 'quarn.audioEngine';
export const VIDEO_ENGINE_KEY = 'quarn.videoEngine';

declare global {
  interface Window {
    __QUARN_AUDIO_ENGINE__?: string;
  }
}

export interface ChoiceInput {
  desktop: boolean;
  global: unknown;
  search: string;
  storage: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'> | null;
}

const isChoice = (v: unknown): v is EngineChoice => v === 'native' || v === 'legacy';

/**
 * Inside the desktop program an older installation's stored choices are dropped once; then the
 * window global, the query's "audioEngine", the query's "engine", the stored choice, and the
 * default (native inside the desktop program) decide, in this order.
 */
export function chooseEngine({ desktop, global, search, storage }: ChoiceInput): EngineChoice {
  const read = (k: string) => {
    try {
      return storage?.getItem(k) ?? null;
    } catch {
      return null;
    }
  };
  if (desktop && read(MIGRATED_KEY) !== '1') {
    try {
      storage?.removeItem(AUDIO_ENGINE_KEY);
      storage?.removeItem(VIDEO_ENGINE_KEY);
      storage?.setItem(MIGRATED_KEY, '1');
    } catch {
      // storage refused: nothing to migrate
    }
  }
  if (isChoice(global)) return global;
  const q = new URLSearchParams(search);
  const a = q.get('audioEngine');
  if (isChoice(a)) return a;
  const e = q.get('engine');
  if (e === '1' || e === 'native') return 'native';
  if (e === '0' || e === 'legacy') return 'legacy';
  const stored = read(AUDIO_ENGINE_KEY);
  if (isChoice(stored)) return stored;
  return desktop ? 'native' : 'legacy';
}

/** The page's choice, read from the window. */
export function pageEngineChoice(desktop: boolean): EngineChoice {
  return chooseEngine({
    desktop,
    global: window.__QUARN_AUDIO_ENGINE__,
    search: window.location.search,
    storage: typeof localStorage === 'undefined' ? null : localStorage,
  });
}
