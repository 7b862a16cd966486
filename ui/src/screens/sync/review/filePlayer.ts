// File playback of the review: two audio elements (reference and clip) through gains and
// pans, started at the window centre and realigned while they drift apart.
import { apiPath, apiUrl } from '../../../api/http';

export const REALIGN_EVERY_MS = 150;
export const REALIGN_FOR_MS = 12_000;

export interface FileSide {
  device: string;
  clip: string;
  /** session seconds where the file starts */
  start: number;
  duration: number | null;
}

/** Where each file starts for a session time: the reference and the clip, or only the clip (full gain) outside the reference. */
export function filePositions(t: number, ref: FileSide | null, clip: FileSide) {
  const inRef = ref !== null && t >= ref.start && (ref.duration === null || t <= ref.start + ref.duration);
  const inClip = t >= clip.start && (clip.duration === null || t <= clip.start + clip.duration);
  return { ref: inRef ? t - ref!.start : null, clip: inClip ? t - clip.start : null, clipAlone: !inRef };
}

/** The gain of each file for a balance b (the clip's share) and whether it plays alone; pans when split. */
export function fileMix(balance: number, split: boolean, clipAlone: boolean) {
  const b = balance / 100;
  return { refGain: 1 - b, clipGain: clipAlone ? 1 : b, refPan: split ? -1 : 0, clipPan: split ? 1 : 0 };
}

export class FilePlayer {
  private ref = new Audio();
  private clip = new Audio();
  private timer: ReturnType<typeof setInterval> | null = null;
  private ctx: AudioContext | null = null;
  private pans: [StereoPannerNode, StereoPannerNode] | null = null;
  private clipAlone = false;
  private sides: { ref: FileSide | null; clip: FileSide } | null = null;
  playing = false;

  constructor(
    private project: string,
    private fps: number,
  ) {
    for (const a of [this.ref, this.clip]) {
      a.preload = 'auto';
      // the audio comes from the backend's origin: Web Audio may route it only with CORS
      a.crossOrigin = 'anonymous';
    }
  }

  /** The two files through stereo panners, once Web Audio is there (created on the first play). */
  private panners(): [StereoPannerNode, StereoPannerNode] | null {
    if (this.pans) return this.pans;
    const AC = (globalThis as { AudioContext?: typeof AudioContext }).AudioContext;
    if (!AC) return null;
    try {
      this.ctx = new AC();
      const ctx = this.ctx;
      this.pans = [this.ref, this.clip].map((el) => {
        const pan = ctx.createStereoPanner();
        ctx.createMediaElementSource(el).connect(pan);
        pan.connect(ctx.destination);
        return pan;
      }) as [StereoPannerNode, StereoPannerNode];
    } catch {
      this.pans = null;
    }
    return this.pans;
  }

  /** The balance and split, applied at once (also while playing). */
  setMix(balance: number, split: boolean): ReturnType<typeof fileMix> {
    const mix = fileMix(balance, split, this.clipAlone);
    const pans = this.panners();
    if (pans) {
      pans[0].pan.value = mix.refPan;
      pans[1].pan.value = mix.clipPan;
    }
    this.ref.volume = Math.min(1, Math.max(0, mix.refGain));
    this.clip.volume = Math.min(1, Math.max(0, mix.clipGain));
    return mix;
  }

  /** The playhead in session seconds: the clip's file while it plays, else the reference's. */
  position(): number | null {
    if (!this.playing || !this.sides) return null;
    if (!this.clip.paused) return this.sides.clip.start + this.clip.currentTime;
    if (this.sides.ref && !this.ref.paused) return this.sides.ref.start + this.ref.currentTime;
    return null;
  }

  elements(): [HTMLAudioElement, HTMLAudioElement] {
    return [this.ref, this.clip];
  }

  private url(s: FileSide) {
    return apiUrl(apiPath(['projects', this.project, 'corvane', 'audio', s.device, s.clip]));
  }

  play(t: number, ref: FileSide | null, clip: FileSide, balance: number, split: boolean): void {
    this.stop();
    const pos = filePositions(t, ref, clip);
    this.sides = { ref, clip };
    this.clipAlone = pos.clipAlone;
    this.setMix(balance, split);
    if (this.pans) void this.ctx?.resume().catch(() => {});
    const start = (el: HTMLAudioElement, side: FileSide, at: number) => {
      const url = this.url(side);
      if (el.src !== url) el.src = url;
      el.currentTime = at;
      void el.play().catch(() => {});
    };
    if (pos.ref !== null && ref) start(this.ref, ref, pos.ref);
    if (pos.clip !== null) start(this.clip, clip, pos.clip);
    this.playing = true;
    const started = performance.now();
    if (pos.ref !== null && pos.clip !== null && ref) {
      const gap = clip.start - ref.start;
      this.timer = setInterval(() => {
        if (performance.now() - started > REALIGN_FOR_MS) return this.stopAlign();
        const want = this.ref.currentTime - gap;
        if (Math.abs(this.clip.currentTime - want) > 1 / this.fps) this.clip.currentTime = want;
      }, REALIGN_EVERY_MS);
    }
  }

  private stopAlign() {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
  }

  stop(): void {
    this.stopAlign();
    this.ref.pause();
    this.clip.pause();
    this.playing = false;
  }

  dispose(): void {
    this.stop();
    void this.ctx?.close().catch(() => {});
    this.ctx = null;
    this.pans = null;
  }
}
