// The web-view player's sources: each channel's clips played by two alternating voices (the
// idle one fetches and decodes the next clip while the other plays), and the crowd boosts as
// chains of library samples under their envelopes.
import { boostOf, type StoredBoost } from '../mixdoc/types';
import { sampleChain, equalPowerFade } from '../screens/audio/crowd/chain';
import { boostEnvelope, gainAt, type EnvelopePoint } from '../screens/audio/crowd/envelope';
import { effectiveSpans } from '../screens/audio/crowd/neighbours';
import type { LibrarySample } from '../screens/audio/crowd/types';

export interface PlanClip {
  clip_name: string;
  start_sec: number;
  duration_sec?: number;
  /** seconds into the file where the clip's audio starts */
  offset_sec?: number;
}

/** Where a clip sounds from session position `pos`: in `delay` seconds, from `into` seconds of its file. */
export function clipStart(k: PlanClip, pos: number): { delay: number; into: number } {
  return { delay: Math.max(0, k.start_sec - pos), into: Math.max(0, pos - k.start_sec) + (k.offset_sec ?? 0) };
}

/** The clips of a channel still to be heard from `pos`, in time order. */
export const clipsFrom = (clips: readonly PlanClip[], pos: number): PlanClip[] =>
  clips.filter((k) => k.start_sec + (k.duration_sec ?? Infinity) > pos).sort((a, b) => a.start_sec - b.start_sec);

/** What the voices need of Web Audio (a real context, or a test's fake). */
export interface VoiceContext {
  currentTime: number;
  createBufferSource(): AudioBufferSourceNode;
  createGain(): GainNode;
}

/**
 * One channel's two voices. Voice i % 2 plays clip i: both voices prepare at the start, and a
 * voice whose clip ended prepares the clip two further on, so at most two decoded clips of a
 * channel are held at once.
 */
export class ChannelVoices {
  private clips: PlanClip[];
  private sources: (AudioBufferSourceNode | null)[] = [null, null];
  private stopped = false;

  constructor(
    private ctx: VoiceContext,
    private input: AudioNode,
    clips: readonly PlanClip[],
    /** session position at `t0` */
    private pos: number,
    /** context time at which `pos` sounds */
    private t0: number,
    private load: (clip: PlanClip) => Promise<AudioBuffer>,
  ) {
    this.clips = clipsFrom(clips, pos);
  }

  start(): void {
    this.prepare(0, 0);
    this.prepare(1, 1);
  }

  private prepare(voice: number, index: number): void {
    const k = this.clips[index];
    if (!k || this.stopped) return;
    this.load(k).then(
      (buf) => {
        if (this.stopped) return;
        const { delay, into } = clipStart(k, this.pos);
        const src = this.ctx.createBufferSource();
        src.buffer = buf;
        src.connect(this.input);
        src.onended = () => {
          if (this.sources[voice] === src) this.sources[voice] = null;
          this.prepare(voice, index + 2);
        };
        this.sources[voice] = src;
        const left = (k.duration_sec ?? Infinity) - Math.max(0, this.pos - k.start_sec);
        src.start(Math.max(this.ctx.currentTime, this.t0 + delay), into, Number.isFinite(left) ? Math.max(0, left) : undefined);
      },
      // a clip that cannot be fetched is silent; the voice moves on
      () => this.prepare(voice, index + 2),
    );
  }

  stop(): void {
    this.stopped = true;
    for (const s of this.sources) {
      try {
        s?.stop();
      } catch {
        // never started
      }
    }
    this.sources = [null, null];
  }
}

export interface BoostPiece {
  sampleId: string;
  version: string | number | null;
  /** session seconds where the piece starts, and its length */
  at: number;
  duration: number;
  fadeIn: number;
  fadeOut: number;
}

export interface BoostPlan {
  /** session seconds where the boost starts (drop − the ramp-up it plays) */
  start: number;
  end: number;
  /** gain points, seconds from `start` */
  envelope: EnvelopePoint[];
  pieces: BoostPiece[];
}

/**
 * What each boost plays: its span after the neighbours' cuts, its envelope over that span, and
 * the chain of library samples that covers it, each cross-faded into the next. Boosts left with
 * no room, and boosts whose sample is not in the library, play nothing.
 */
export function boostPlans(beds: readonly StoredBoost[], library: readonly LibrarySample[]): BoostPlan[] {
  const boosts = beds.map(boostOf);
  const spans = effectiveSpans(boosts);
  const out: BoostPlan[] = [];
  boosts.forEach((b, i) => {
    const { pre, post } = spans[i];
    const length = pre + post;
    if (!(length > 0)) return;
    const chain = sampleChain(b.sample_id, library, length);
    if (!chain.samples.length) return;
    const start = b.t_drop_sec - pre;
    const pieces: BoostPiece[] = [];
    let at = 0;
    chain.samples.forEach((s, k) => {
      if (at >= length) return;
      const fadeIn = k > 0 ? chain.fades[k - 1] : 0;
      const fadeOut = k + 1 < chain.samples.length ? chain.fades[k] : 0;
      pieces.push({ sampleId: s.id, version: s.version ?? null, at: start + at, duration: Math.min(s.duration_sec, length - at), fadeIn, fadeOut });
      at += s.duration_sec - fadeOut;
    });
    out.push({ start, end: start + length, envelope: boostEnvelope({ ...b, pre_sec: pre, post_sec: post }), pieces });
  });
  return out;
}

/** The gain automation of a boost heard from `pos`: [seconds from now, gain] from the current gain on. */
export function envelopeFrom(plan: BoostPlan, pos: number): [number, number][] {
  const rel = pos - plan.start;
  const out: [number, number][] = [[0, gainAt(plan.envelope, Math.max(0, rel))]];
  for (const [t, g] of plan.envelope) if (t > rel) out.push([t - rel, g]);
  return out;
}

/** The fade-in and fade-out curves of a piece (equal power over 16 steps). */
export const FADE_IN = Float32Array.from(equalPowerFade().map(([i]) => i));
export const FADE_OUT = Float32Array.from(equalPowerFade().map(([, o]) => o));
