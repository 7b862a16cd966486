// The mix document as the backend stores it and the Audio page edits it. The crowd part's
// boosts are defined here once: the crowd section edits them, the players hear them.
import type { MixChannel } from '../mixplay/wire';

export type { MixChannel, EqBand } from '../mixplay/wire';

export type DecayShape = 'linear' | 'natural';
export type Intensity = 'subtle' | 'normal' | 'hype';

/**
 * A boost (a crowd bed on a drop) as the document stores it. The fields the backend gives a
 * default may be missing; keys this build does not know (such as `kind`) ride along unchanged.
 */
export interface StoredBoost {
  /** "user/" + the library sample's id */
  sample_id: string;
  t_drop_sec: number;
  pre_sec: number;
  post_sec: number;
  peak_gain_db: number;
  buildup_gamma?: number;
  sustain_sec?: number;
  decay_shape?: DecayShape | string;
  kind?: string;
  /** set by any edit by hand */
  user_touched?: boolean;
  [key: string]: unknown;
}

/** A boost with the backend's defaults filled in: what the editors and the players work with. */
export interface Boost extends StoredBoost {
  buildup_gamma: number;
  sustain_sec: number;
  decay_shape: DecayShape;
  user_touched: boolean;
}

export const BOOST_DEFAULTS = Object.freeze({ buildup_gamma: 2, sustain_sec: 2.5, decay_shape: 'linear' as DecayShape });

/** A stored boost with its defaults filled in; every other key is kept as it is. */
export function boostOf(b: StoredBoost): Boost {
  return {
    ...b,
    buildup_gamma: typeof b.buildup_gamma === 'number' ? b.buildup_gamma : BOOST_DEFAULTS.buildup_gamma,
    sustain_sec: typeof b.sustain_sec === 'number' ? b.sustain_sec : BOOST_DEFAULTS.sustain_sec,
    decay_shape: b.decay_shape === 'natural' ? 'natural' : 'linear',
    user_touched: b.user_touched === true,
  };
}

/** The crowd part: the crowd mic, the swell, the boosts and the crowd bus. */
export interface MixCrowd {
  source_device?: string | null;
  intensity?: Intensity | string;
  swells?: { enabled: boolean };
  beds?: StoredBoost[];
  bus_gain_db?: number;
  bus_solo?: boolean;
  [key: string]: unknown;
}

export interface MixDocument {
  version?: number;
  venue?: string;
  channels: Record<string, MixChannel>;
  master?: { loudness_lufs?: number; true_peak_db?: number };
  orphans?: unknown[];
  crowd?: MixCrowd | null;
  project_identity?: unknown;
  project_instance?: unknown;
  [k: string]: unknown;
}
