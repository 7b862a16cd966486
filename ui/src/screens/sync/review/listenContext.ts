// The review's native playback asks the backend for an ad hoc engine timeline (the clip at its
// reviewed offset against the reference) and, to play, opens a listen context on it. Bodies,
// sample conversions, what each listen answer means, and the engine pill's text.
import { SAMPLE_RATE } from '../../../engine/types';

export interface AdhocTarget {
  clipId: string;
  /** the clip's offset under review, session seconds */
  offsetSec: number;
  referenceDevice: string | null;
  /** the playhead, session seconds */
  atSec: number;
}

export function adhocBody(t: AdhocTarget, conform: boolean) {
  return {
    overrides: [{ clip_id: t.clipId, offset_override_sec: t.offsetSec }],
    reference_device_id: t.referenceDevice,
    conform,
    review_at_sec: t.atSec,
  };
}

export function listenBody(t: AdhocTarget, conform: boolean, context: string, sequence: number, playing: boolean, positionSamples: number | null) {
  return {
    ...adhocBody(t, conform),
    listen_context_id: context,
    listen_sequence: sequence,
    listen_playing: playing,
    ...(positionSamples === null ? {} : { listen_position_samples: positionSamples }),
  };
}

export const releaseBody = (context: string, sequence: number) => ({ overrides: [], listen_context_id: context, listen_sequence: sequence, listen_release: true });

/** The engine timeline's session origin in samples; anything not finite counts as 0. */
export const lane0Of = (answer: { lane0_samples?: unknown } | null | undefined): number => {
  const v = Number(answer?.lane0_samples);
  return Number.isFinite(v) ? v : 0;
};

/** Session seconds → the ad hoc timeline's engine samples. */
export const engineSamples = (sec: number, lane0: number): number => Math.round(sec * SAMPLE_RATE) - lane0;
/** The ad hoc timeline's engine samples → session seconds. */
export const sessionSec = (samples: number, lane0: number): number => (samples + lane0) / SAMPLE_RATE;

export interface ListenBlock {
  context_id?: string;
  sequence?: number;
  status?: string;
  reason?: string | null;
  play_start_sample?: number;
  play_end_sample?: number;
  available_end_sample?: number;
  retry_after_ms?: number;
}

export const NO_BLOCK_RETRY_MS = 10_000;
export const PREPARING = 'Preparing audio…';
export const WAITING_COPY = 'Waiting for copy…';
export const STOPPED_FOR_COPY = 'Stopped for a copy. Play again when it ends.';
export const CANNOT_OPEN = 'Cannot open this audio';
export const FILES_FALLBACK = 'engine unavailable for this clip, using the files';

/** What the player does with an answer of its listen context. */
export type ListenAction =
  | { kind: 'ignore' }
  /** play from `start` (when not playing yet) and stop at `stop`, engine samples */
  | { kind: 'play'; start: number; stop: number; prepared: boolean; retryMs: number | null }
  | { kind: 'wait'; message: string; retryMs: number }
  /** stop playing, show the message; the context ends */
  | { kind: 'stop'; message: string };

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

/**
 * An answer's listen block, applied only when its context and sequence are the ones asked.
 * "playable" plays to the end of the prepared audio when that is earlier than the end of the
 * window (`prepared` false: reaching it pauses to wait for more).
 */
export function listenAction(block: ListenBlock | null | undefined, context: string, sequence: number, playing: boolean): ListenAction {
  if (!block) return { kind: 'wait', message: PREPARING, retryMs: NO_BLOCK_RETRY_MS };
  if (block.context_id !== context || block.sequence !== sequence) return { kind: 'ignore' };
  const retry = num(block.retry_after_ms);
  switch (block.status) {
    case 'playable': {
      const end = num(block.play_end_sample);
      const avail = num(block.available_end_sample);
      const stop = avail !== null && (end === null || avail < end) ? avail : (end ?? avail ?? Infinity);
      return { kind: 'play', start: num(block.play_start_sample) ?? 0, stop, prepared: !(avail !== null && end !== null && avail < end), retryMs: retry };
    }
    case 'preparing':
      return { kind: 'wait', message: PREPARING, retryMs: retry ?? NO_BLOCK_RETRY_MS };
    case 'waiting_copy':
      return playing ? { kind: 'stop', message: STOPPED_FOR_COPY } : { kind: 'wait', message: WAITING_COPY, retryMs: retry ?? NO_BLOCK_RETRY_MS };
    default:
      // "unavailable", "cache_full", "closed" and anything unknown
      return { kind: 'stop', message: block.reason || CANNOT_OPEN };
  }
}

export const TROUBLE_LANES = new Set(['failed', 'permission', 'volume', 'io']);
export const STALLED_LANES = new Set(['missing', 'growing', 'starved']);
const CONFORM_ORDER = ['failed', 'not_conformed', 'conforming'] as const;
export type LaneConform = (typeof CONFORM_ORDER)[number];

export interface PillInput {
  listenMessage: string | null;
  laneStates: readonly string[];
  /** the label of a "conform.disk" job of the project, when one is listed */
  diskJobLabel: string | null;
  /** the conform state of each lane that is not ready */
  conform: readonly LaneConform[];
  conformPercent: number | null;
}

/** The engine pill: the first that applies; null when every lane plays. */
export function enginePill(p: PillInput): string | null {
  if (p.listenMessage) return p.listenMessage;
  if (p.laneStates.some((s) => TROUBLE_LANES.has(s))) return 'audio engine trouble';
  if (p.diskJobLabel !== null) {
    const m = /^(\d+) clips? not conformed/.exec(p.diskJobLabel);
    return m ? `not conformed · no disk space for ${m[1]} ${m[1] === '1' ? 'clip' : 'clips'}` : 'not conformed · no disk space';
  }
  const worst = CONFORM_ORDER.find((s) => p.conform.includes(s));
  if (worst === 'conforming') return `Conforming…${p.conformPercent !== null ? ` ${Math.round(p.conformPercent)}%` : ''}`;
  if (worst === 'not_conformed') return 'not conformed';
  if (worst === 'failed') return 'conform failed';
  if (p.laneStates.some((s) => STALLED_LANES.has(s))) return 'preparing audio…';
  return null;
}
