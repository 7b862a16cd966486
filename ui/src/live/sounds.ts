// Completion sounds: which job completion plays which sound, the on/off gate with its
// per-sound spacing, and playback through one audio context with an <audio> fallback.
import { fetchElsewhere, type BundledUrl } from '../api/backend';
import { SOUND_URLS, type SoundName } from './soundFiles';

export type SoundEvent = 'import' | 'sync' | 'automix' | 'export' | 'error';

export const SOUNDS_ENABLED_KEY = 'quarn.sounds.enabled';
export const SOUNDS_TOOLTIP_ON =
  'Sounds on: Ruxo plays a sound when an import, sync, auto mix or export finishes, and when a job fails';
export const SOUNDS_TOOLTIP_OFF = 'Sounds off';

/** "sync" plays the file named for the automatic mix and "automix" the one named for sync. */
export const SOUND_FILE: Record<SoundEvent, SoundName> = {
  import: 'done-import',
  sync: 'done-automix',
  automix: 'done-sync',
  export: 'done-export',
  error: 'error',
};

/** The sound a job completion plays; only state "done" plays one. */
export function soundForCompletion(job: { kind?: unknown; label?: unknown; state?: unknown }): SoundEvent | null {
  if ((job.state ?? 'done') !== 'done') return null;
  switch (job.kind) {
    case 'ingest.copy':
      return 'import';
    case 'sync.run':
      return 'sync';
    case 'mix.measure':
      return job.label === 'Normalizing levels' ? null : 'automix';
    case 'export.xml':
    case 'export.render':
      return 'export';
    default:
      return null;
  }
}

export interface SoundDeps {
  now(): number;
  storage: Pick<Storage, 'getItem' | 'setItem'> | null;
  /** plays one file; resolves when started */
  play(file: SoundName, url: BundledUrl): Promise<void>;
}

type Listener = (on: boolean) => void;

export class SoundGate {
  private last = new Map<SoundEvent, number>();
  private listeners = new Set<Listener>();
  constructor(private deps: SoundDeps) {}

  enabled(): boolean {
    try {
      return this.deps.storage?.getItem(SOUNDS_ENABLED_KEY) !== '0';
    } catch {
      return true;
    }
  }

  setEnabled(on: boolean): void {
    try {
      this.deps.storage?.setItem(SOUNDS_ENABLED_KEY, on ? '1' : '0');
    } catch {
      // storage refused: the choice still holds for the listeners
    }
    for (const l of this.listeners) l(on);
  }

  subscribe(l: Listener): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  /** Plays the sound unless sounds are off or the same sound played too recently. */
  play(ev: SoundEvent): boolean {
    if (!this.enabled()) return false;
    const t = this.deps.now();
    const prev = this.last.get(ev);
    const spacing = ev === 'import' ? 1500 : 1000;
    if (prev !== undefined && t - prev < spacing) return false;
    this.last.set(ev, t);
    const file = SOUND_FILE[ev];
    // sound failures are silent
    this.deps.play(file, SOUND_URLS[file]).catch(() => {});
    return true;
  }
}

// ---- browser playback ----

let ctx: AudioContext | null = null;
const buffers = new Map<SoundName, Promise<AudioBuffer>>();
const playing = new Map<SoundName, AudioBufferSourceNode>();

async function playThroughContext(file: SoundName, url: BundledUrl): Promise<void> {
  const AC = window.AudioContext ?? (window as unknown as { webkitAudioContext?: typeof AudioContext }).webkitAudioContext;
  if (!AC) throw new Error('no audio context');
  ctx ??= new AC();
  if (ctx.state !== 'running') await ctx.resume();
  if (ctx.state !== 'running') throw new Error('Contesto audio sospeso');
  const c = ctx;
  let buf = buffers.get(file);
  if (!buf) {
    buf = fetchElsewhere(url).then(async (r) => {
      if (!r.ok) throw new Error('Suono non disponibile');
      return c.decodeAudioData(await r.arrayBuffer());
    });
    buffers.set(file, buf);
    // a failed load is forgotten so the next play tries again
    buf.catch(() => buffers.delete(file));
  }
  const audio = await buf;
  playing.get(file)?.stop();
  const src = c.createBufferSource();
  src.buffer = audio;
  const gain = c.createGain();
  gain.gain.value = 0.7;
  src.connect(gain).connect(c.destination);
  src.onended = () => {
    if (playing.get(file) === src) playing.delete(file);
  };
  playing.set(file, src);
  src.start();
}

async function playThroughElement(url: BundledUrl): Promise<void> {
  const el = new Audio(url);
  el.preload = 'auto';
  el.volume = 0.7;
  const release = () => el.removeAttribute('src');
  el.addEventListener('ended', release, { once: true });
  el.addEventListener('error', release, { once: true });
  el.currentTime = 0;
  await el.play();
}

export async function browserPlay(file: SoundName, url: BundledUrl): Promise<void> {
  try {
    await playThroughContext(file, url);
  } catch {
    await playThroughElement(url);
  }
}

let shared: SoundGate | null = null;

/** The page's one sound gate. */
export function sounds(): SoundGate {
  shared ??= new SoundGate({
    now: () => performance.now(),
    storage: typeof localStorage === 'undefined' ? null : localStorage,
    play: browserPlay,
  });
  return shared;
}
