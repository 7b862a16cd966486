// The review's mix: the clip against the reference by a balance, split left and right.
import type { MixDocument } from '../../../mixplay/controller';
import type { MixChannel } from '../../../mixplay/wire';

export const REVIEW_FLOOR_DB = -60;

const shareDb = (share: number) => (share <= 0 ? REVIEW_FLOOR_DB : Math.max(REVIEW_FLOOR_DB, 20 * Math.log10(share / 100)));

/** Every lane ambient and enabled; the clip's device at b %, the others at 100 − b %; split pans them apart. */
export function reviewMix(devices: string[], clipDevice: string, balance: number, split: boolean): MixDocument {
  const channels: Record<string, MixChannel> = {};
  for (const d of devices) {
    const share = d === clipDevice ? balance : 100 - balance;
    channels[d] = {
      role: 'ambient',
      primary: false,
      enabled: true,
      gain_db: shareDb(share),
      trim_db: 0,
      limiter_db: null,
      pan: split ? (d === clipDevice ? 1 : -1) : 0,
      fold_mono: split,
      preset: null,
      eq: [],
      mute: share <= 0,
      solo: false,
    };
  }
  return {
    version: 1,
    venue: 'club',
    channels,
    master: { loudness_lufs: -14, true_peak_db: -1 },
    orphans: [],
    crowd: { source_device: null, intensity: 'normal', swells: { enabled: false }, beds: [], bus_gain_db: 0, bus_solo: false },
  };
}
