import { describe, expect, it, vi } from 'vitest';
import { AuditionSlot, auditionBoost, auditionFile, boostAuditionPlan, boostTransport, ENGINE_BUSY_TEXT, type AudioLike, type MixTransport } from './audition';

const fakeMix = (log: string[], hold?: Promise<void>): MixTransport => ({
  play: async (at?: number) => {
    log.push(`play ${at}`);
    await hold;
  },
  stopAt: async (t: number | null) => void log.push(`stopAt ${t}`),
  pause: () => log.push('pause'),
});
const fakeAudio = (log: string[]): AudioLike => ({
  src: '',
  onended: null,
  play: async function (this: AudioLike) {
    log.push(`audio ${this.src}`);
  },
  pause: () => log.push('audio pause'),
});

describe('auditions', () => {
  it('a boost plays from drop − ramp-up and stops at the drop + tail that play', () => {
    const p = boostAuditionPlan(100.25, { pre: 12, post: 4 });
    expect(p).toEqual({ start: 88.25, end: 104.25, stopSamples: Math.round(104.25 * 48000), text: 'Play the mix from 1:28. It stops on its own at 1:44.' });
    expect(boostAuditionPlan(5, { pre: 5, post: 10 }).start).toBe(0);
  });

  it('plays then sets the stop point; the next audition stops the one before, never overlapping', async () => {
    const log: string[] = [];
    const slot = new AuditionSlot();
    const mix = fakeMix(log);
    const audio = fakeAudio(log);
    expect(await auditionBoost(slot, mix, boostAuditionPlan(100, { pre: 12, post: 10 }), false)).toBeNull();
    await auditionFile(slot, audio, '/a.wav');
    await auditionFile(slot, audio, '/b.wav');
    await auditionBoost(slot, mix, boostAuditionPlan(200, { pre: 2, post: 2 }), false);
    expect(log).toEqual(['play 88', 'stopAt 110', 'stopAt null', 'pause', 'audio /a.wav', 'audio pause', 'audio /b.wav', 'audio pause', 'play 198', 'stopAt 202']);
  });

  it('a file that ends by itself is not stopped again; a replaced boost sets no stop point', async () => {
    const log: string[] = [];
    const slot = new AuditionSlot();
    const audio = fakeAudio(log);
    await auditionFile(slot, audio, '/a.wav');
    audio.onended?.();
    let release!: () => void;
    const held = auditionBoost(slot, fakeMix(log, new Promise<void>((r) => (release = r))), boostAuditionPlan(100, { pre: 12, post: 10 }), false);
    await auditionFile(slot, audio, '/b.wav');
    release();
    await held;
    expect(log).toEqual(['audio /a.wav', 'play 88', 'stopAt null', 'pause', 'audio /b.wav']);
  });

  it('a borrowed engine: the busy text, and what plays goes on', async () => {
    const log: string[] = [];
    const slot = new AuditionSlot();
    await auditionFile(slot, fakeAudio(log), '/a.wav');
    expect(await auditionBoost(slot, fakeMix(log), boostAuditionPlan(100, { pre: 12, post: 10 }), true)).toBe(ENGINE_BUSY_TEXT);
    expect(log).toEqual(['audio /a.wav']);
  });
});

describe('boostTransport', () => {
  const page = (kind: string, log: string[]) => ({
    getSnapshot: () => ({ kind }),
    controller: { play: async (at?: number) => void log.push(`engine play ${at}`), stopAt: async (t: number | null) => void log.push(`engine stop ${t}`) },
    play: (at?: number) => void log.push(`web play ${at}`),
    pause: () => void log.push('pause'),
    currentTime: () => 100,
  });

  it('on the engine: the controller plays and the engine stops at the boost end', async () => {
    const log: string[] = [];
    await auditionBoost(new AuditionSlot(), boostTransport(page('native', log)), boostAuditionPlan(110, { pre: 10, post: 7.5 }), false);
    expect(log).toEqual(['engine play 100', 'engine stop 117.5']);
  });

  it('on the web-view player: plays from the start and pauses at the end; another audition stops it sooner', async () => {
    vi.useFakeTimers();
    try {
      const log: string[] = [];
      const slot = new AuditionSlot();
      await auditionBoost(slot, boostTransport(page('legacy', log)), boostAuditionPlan(110, { pre: 10, post: 7.5 }), false);
      vi.advanceTimersByTime(17_400);
      expect(log).toEqual(['web play 100']);
      vi.advanceTimersByTime(100);
      expect(log).toEqual(['web play 100', 'pause']);
      await auditionBoost(slot, boostTransport(page('legacy', log)), boostAuditionPlan(110, { pre: 10, post: 7.5 }), false);
      const before = log.length;
      slot.stop();
      // stopped: paused once, and its timer never pauses again
      vi.advanceTimersByTime(20_000);
      expect(log.slice(before)).toEqual(['pause']);
    } finally {
      vi.useRealTimers();
    }
  });
});
