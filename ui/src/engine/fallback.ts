// Falling back to the web view's audio: the player selection's states and what the user is
// told about the engine's health.

export type PlayerHealth = 'starting' | 'ok' | 'degraded' | 'broken' | 'unavailable';
export const NOT_AVAILABLE = 'motore nativo non disponibile';
export const LAST_FAULT_KEY = 'quarn.audioEngine.lastFault';

const RESTART = 'Restart Ruxo to use it again.';

const BY_DETAIL: Record<string, string> = {
  'engine_health: motore guasto': `The native audio engine stopped working, so playback switched to the browser engine. ${RESTART}`,
  'engine_health: motore degradato': 'The audio device is being reconfigured. Playback recovers on its own in a moment.',
  'engine_health: il dispositivo audio non risponde': "The audio device isn't responding. Check that another app isn't using it.",
};

const STOPPED_RESPONDING = `The native audio engine stopped responding, so playback switched to the browser engine. ${RESTART}`;

const BY_CODE: Record<string, string> = {
  render_panic: `The native audio engine crashed, so playback switched to the browser engine. ${RESTART}`,
  engine_load_timeline: "The native audio engine couldn't load the mix, so playback switched to the browser engine. Restart Ruxo to try again.",
  engine_play: STOPPED_RESPONDING,
  engine_pause: STOPPED_RESPONDING,
  engine_locate: STOPPED_RESPONDING,
  engine_seek: STOPPED_RESPONDING,
  engine_scrub: "A scrub didn't reach the audio engine. Playback continues; try the gesture again.",
  engine_stop_at: "The end of the audition didn't reach the audio engine, so it may play on. Press pause to stop it.",
  engine_set_channel: "A mixer change didn't reach the audio engine. Move the control again; if it keeps happening, restart Ruxo.",
  engine_set_master: "A crowd bus change didn't reach the audio engine. Change it again; if it keeps happening, restart Ruxo.",
  engine_set_meter_focus: "The meters couldn't switch to the selected channel. Playback continues; select it again.",
  timeline_sample_rate: "The mix has a sample rate the native audio engine can't play, so it wasn't loaded. Please report a bug.",
  events_dropped: 'The audio engine skipped some status updates. Playback continues, nothing to do.',
  lanes_cap: "The mix has more channels than the audio engine can play, so some stay silent. Turn off channels you don't need.",
  lane_id: "A mixer change went to a channel the audio engine doesn't have. If the mix sounds wrong, restart Ruxo.",
};

const count = (n: string, one: string, many: string) => `${n} ${Number(n) === 1 ? one : many}`;

/** The sentence for "N lane sostituite, M riaperte all'ultimo caricamento" (either part may be missing). */
function lanesSentence(detail: string): string | null {
  const m = detail.match(/^(?:(\d+) lane sostituite)?(?:, )?(?:(\d+) riaperte)? all'ultimo caricamento$/);
  if (!m || (!m[1] && !m[2])) return null;
  if (m[1] && m[2] && !detail.includes(', ')) return null;
  const parts: string[] = [];
  if (m[1]) parts.push(`${count(m[1], 'lane', 'lanes')} swapped`);
  if (m[2]) parts.push(`${count(m[2], 'lane', 'lanes')} reopened`);
  return `${parts.join(' and ')} on the last load.`;
}

/** What the user is told for a health state and its detail; null without a detail. */
export function fallbackText(state: PlayerHealth, detail: string | null | undefined): string | null {
  if (state === 'unavailable') return "The native audio engine isn't available, so playback uses the browser engine.";
  if (!detail) return null;
  const coded = detail.match(/^([A-Za-z0-9_-]+):\s*(.*)$/s);
  if (coded) {
    const code = coded[1].toLowerCase().replace(/-/g, '_');
    const rest = coded[2].trim();
    const known = BY_DETAIL[`${code}: ${rest}`];
    if (known) return known;
    if (BY_CODE[code]) return BY_CODE[code];
    if (code === 'engine_health' && state === 'broken') return BY_DETAIL['engine_health: motore guasto'];
  } else {
    const lanes = lanesSentence(detail.trim());
    if (lanes) return lanes;
  }
  if (state === 'broken') return `The native audio engine stopped, so playback switched to the browser engine. ${RESTART}`;
  if (state === 'degraded') return 'The audio engine hit a problem, but playback continues. Restart Ruxo if it sounds wrong.';
  return 'The audio engine reported a problem. Restart Ruxo if playback sounds wrong.';
}

export type PlayerKind = 'starting' | 'native' | 'legacy';

export interface PendingRequest {
  positionS: number;
  playing: boolean;
}

export interface SelectionDeps {
  storage: Pick<Storage, 'setItem'> | null;
  nowIso(): string;
  /** the loaded-timeline record is dropped after a fatal problem */
  clearLoaded(): void;
  /** replays a request remembered while starting on the web-audio player */
  replayOnLegacy(req: PendingRequest): void;
  stopPlayback(): void;
}

/**
 * The player selection of a screen that may use the native engine: starting → native,
 * starting → legacy (engine not available), native → legacy (a fatal problem; for the rest of
 * the page's life).
 */
export class PlayerSelection {
  kind: PlayerKind;
  health: PlayerHealth;
  detail: string | null = null;
  private pending: PendingRequest | null = null;

  constructor(
    choice: 'native' | 'legacy',
    private deps: SelectionDeps,
  ) {
    this.kind = choice === 'native' ? 'starting' : 'legacy';
    this.health = choice === 'native' ? 'starting' : 'ok';
  }

  /** While starting, play/seek/locate/pause are remembered for a replay on the fallback. */
  remember(req: PendingRequest): void {
    if (this.kind === 'starting') this.pending = req;
  }

  /** The engine's answer to init. */
  initDone(available: boolean): void {
    if (this.kind !== 'starting') return;
    if (available) {
      this.kind = 'native';
      this.health = 'ok';
      this.pending = null;
      return;
    }
    this.kind = 'legacy';
    this.health = 'unavailable';
    this.detail = NOT_AVAILABLE;
    const req = this.pending;
    this.pending = null;
    if (req) this.deps.replayOnLegacy(req);
  }

  /** A problem of the native player: non-fatal degrades, fatal switches to the fallback. */
  problem(code: string, message: string, fatal: boolean): void {
    if (this.kind !== 'native') return;
    const detail = `${code}: ${message}`;
    if (!fatal) {
      if (this.health !== 'broken') {
        this.health = 'degraded';
        this.detail = detail;
      }
      return;
    }
    this.deps.stopPlayback();
    this.health = 'broken';
    this.detail = detail;
    this.deps.clearLoaded();
    try {
      this.deps.storage?.setItem(LAST_FAULT_KEY, JSON.stringify({ reason: detail, at: this.deps.nowIso() }));
    } catch {
      // storage refused: the switch still happens
    }
    this.kind = 'legacy';
  }

  /** "engine.error" carries its own `fatal`; "engine.health" "faulted" is the fatal one. */
  message(m: { type?: string; code?: string; message?: string; fatal?: boolean; health?: string }): void {
    if (m.type === 'engine.error') this.problem(String(m.code ?? ''), String(m.message ?? ''), m.fatal === true);
    else if (m.type === 'engine.health' && m.health === 'faulted') this.problem('engine_health', 'motore guasto', true);
  }

  /** A failed command: fatal unless marked otherwise. */
  commandFailed(command: string, e: unknown, fatal = true): void {
    this.problem(command, e instanceof Error ? e.message : String(e), fatal);
  }

  text(): string | null {
    return fallbackText(this.health, this.detail);
  }
}
