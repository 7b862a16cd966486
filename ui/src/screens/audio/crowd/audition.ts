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
