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

export class FilePlayer {
  private ref = new Audio();
  private clip = new Audio();
  private timer: ReturnType<typeof setInterval> | null = null;
  playing = false;

  constructor(
    private project: string,
    private fps: number,
  ) {
    this.ref.preload = 'auto';
    this.clip.preload = 'auto';
  }

  elements(): [HTMLAudioElement, HTMLAudioElement] {
    return [this.ref, this.clip];
  }

  private url(s: FileSide) {
    return apiUrl(apiPath(['projects', this.project, 'corvane', 'audio', s.device, s.clip]));
  }

  play(t: number, ref: FileSide | null, clip: FileSide, balance: number): void {
    this.stop();
    const pos = filePositions(t, ref, clip);
    const b = balance / 100;
    if (pos.ref !== null && ref) {
      this.ref.src = this.url(ref);
      this.ref.currentTime = pos.ref;
      this.ref.volume = 1 - b;
      void this.ref.play().catch(() => {});
    }
    if (pos.clip !== null) {
      this.clip.src = this.url(clip);
      this.clip.currentTime = pos.clip;
      this.clip.volume = pos.clipAlone ? 1 : b;
      void this.clip.play().catch(() => {});
    }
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
}
