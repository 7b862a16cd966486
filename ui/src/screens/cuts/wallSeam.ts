// Until the screen drives the shared wall controller, LUTs and the playback choice go to the
// native wall directly when the desktop program has one (keys sorted, repeats not sent).
import { videoAvailable, videoSetLuts, videoSetPlayback, type LutEntry } from '../../desktop/video';

export class WallSeam {
  private native: Promise<boolean> | null = null;
  private lastLuts: string | null = null;
  private lastPlayback: string | null = null;

  isNative(): Promise<boolean> {
    this.native ??= videoAvailable().catch(() => false);
    return this.native;
  }

  async setLuts(luts: Record<string, LutEntry>, bypass: boolean): Promise<void> {
    if (!(await this.isNative())) return;
    const sorted: Record<string, LutEntry> = {};
    for (const k of Object.keys(luts).sort()) sorted[k] = luts[k];
    const json = JSON.stringify([sorted, bypass]);
    if (json === this.lastLuts) return;
    this.lastLuts = json;
    await videoSetLuts(sorted, bypass).catch(() => {
      this.lastLuts = null;
    });
  }

  async setPlayback(proxy: boolean, denom: number): Promise<void> {
    if (!(await this.isNative())) return;
    const key = `${proxy}/${denom}`;
    if (key === this.lastPlayback) return;
    this.lastPlayback = key;
    await videoSetPlayback(proxy, denom).catch(() => {
      this.lastPlayback = null;
    });
  }
}
