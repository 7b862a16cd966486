// Session seconds and channel settings in the engine's wire forms.
import { SAMPLE_RATE, type ChannelParams } from '../engine/types';

/** Seconds as engine samples at 48 kHz. */
export const toSamples = (t: number): number => Math.round(t * SAMPLE_RATE);

/** A channel of the mix document. */
export interface MixChannel {
  role?: string;
  primary?: boolean;
  enabled: boolean;
  gain_db: number;
  trim_db?: number;
  limiter_db?: number | null;
  pan?: number;
  fold_mono?: boolean;
  preset?: string | null;
  eq: EqBand[];
  mute?: boolean;
  solo?: boolean;
}

export interface EqBand {
  type: 'highpass' | 'lowpass' | 'peaking' | 'lowshelf' | 'highshelf';
  freq: number;
  q?: number;
  gain_db?: number;
}

/** What `engine_set_channel` carries for a channel of the document. */
export function channelWire(c: MixChannel): Required<ChannelParams> {
  return {
    enabled: c.enabled,
    mute: c.mute ?? false,
    solo: c.solo ?? false,
    gain_db: c.gain_db,
    trim_db: c.trim_db ?? 0,
    limiter_db: c.limiter_db ?? null,
    pan: c.pan ?? 0,
    fold_mono: c.fold_mono ?? false,
    eq: c.eq ?? [],
  };
}
