// One audition at a time across the crowd section: a boost plays the mix around its drop
// through the playback controller (which stops on its own at the boost's end); windows,
// samples and generated clips are files and play through one audio element. Starting any
// audition stops the one before.
import { formatTime } from '../../../lib/format';
import { toSamples } from '../../../mixplay/wire';

export const ENGINE_BUSY_TEXT = 'The engine is busy with another audition.';

/** Holds the audition that plays and stops it when another one starts. */
export class AuditionSlot {
  private current: { token: number; stop: () => void } | null = null;
  private counter = 0;

  /** Stops the audition playing and makes this one current; returns its token. */
  begin(stop: () => void): number {
    this.stop();
    const token = ++this.counter;
    this.current = { token, stop };
    return token;
  }

  isCurrent(token: number): boolean {
    return this.current?.token === token;
  }

  /** The audition ended by itself: forget it without stopping anything. */
  ended(token: number): void {
    if (this.isCurrent(token)) this.current = null;
  }

  /** Stops whatever plays. */
  stop(): void {
    const c = this.current;
    this.current = null;
    c?.stop();
  }
}

export interface BoostAuditionPlan {
  start: number;
  end: number;
  /** where the engine stops, in engine samples */
  stopSamples: number;
  /** the Audition button's tooltip */
  text: string;
}

/** From the drop less the ramp-up that plays to the drop plus the tail that plays. */
export function boostAuditionPlan(t_drop_sec: number, effective: { pre: number; post: number }): BoostAuditionPlan {
  const start = Math.max(0, t_drop_sec - effective.pre);
  const end = t_drop_sec + effective.post;
  return { start, end, stopSamples: toSamples(end), text: `Play the mix from ${formatTime(start)}. It stops on its own at ${formatTime(end)}.` };
}

/** What a boost audition needs of the mix playback (the controller, or the web-view player). */
export interface MixTransport {
  play(at?: number): Promise<unknown>;
  stopAt(t: number | null): Promise<unknown>;
  pause(): unknown;
}

/** What a boost audition uses of the page's mix playback. */
export interface PagePlayback {
  getSnapshot(): { kind: string };
  controller: { play(at?: number): Promise<unknown>; stopAt(t: number | null): Promise<unknown> };
  play(at?: number): void;
  pause(): void;
  currentTime(): number;
}

/**
 * The mix playback as a boost audition needs it: on the native engine the controller and the
 * engine's stop point; on the web-view player a timer that pauses at the stop time.
 */
export function boostTransport(playback: PagePlayback, timers = { setTimeout, clearTimeout }): MixTransport {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const native = () => playback.getSnapshot().kind === 'native';
  const clear = () => {
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
  };
  return {
    play: async (at) => {
      if (native()) await playback.controller.play(at);
      else playback.play(at);
    },
    stopAt: async (t) => {
      if (native()) return playback.controller.stopAt(t);
      clear();
      if (t !== null) timer = timers.setTimeout(() => playback.pause(), Math.max(0, (t - playback.currentTime()) * 1000));
    },
    pause: () => {
      clear();
      playback.pause();
    },
  };
}

/**
 * Plays a boost's window of the mix. With the engine borrowed by another holder nothing
 * starts and the busy text comes back; otherwise null.
 */
export async function auditionBoost(slot: AuditionSlot, mix: MixTransport, plan: BoostAuditionPlan, borrowed: boolean): Promise<string | null> {
  if (borrowed) return ENGINE_BUSY_TEXT;
  const token = slot.begin(() => {
    void mix.stopAt(null);
    mix.pause();
  });
  await mix.play(plan.start);
  if (slot.isCurrent(token)) await mix.stopAt(plan.end);
  return null;
}

/** The part of an `<audio>` element a file audition uses. */
export interface AudioLike {
  src: string;
  play(): Promise<void>;
  pause(): void;
  onended: (() => void) | null;
}

/** Plays a file (window, sample or generated clip) on the one audio element. */
export async function auditionFile(slot: AuditionSlot, audio: AudioLike, url: string): Promise<void> {
  const token = slot.begin(() => audio.pause());
  audio.src = url;
  audio.onended = () => slot.ended(token);
  await audio.play();
}
