// The crowd section's records: boosts as the mix document stores them, library samples and
// the windows a crowd-mic scan finds.

// A boost is the mix document's own record (one definition, in the document's types).
export type { Boost, DecayShape, StoredBoost } from '../../../mixdoc/types';
export { boostOf } from '../../../mixdoc/types';

export type SampleKind = 'cheer' | 'roar' | 'whistle' | 'applause' | 'other';

export interface LibrarySample {
  id: string;
  name: string;
  kind: SampleKind | string;
  /** compared by equality only */
  size: unknown;
  duration_sec: number;
  origin_project?: string | null;
  has_cleaned?: boolean;
  clean_reason?: string | null;
  music_removal_amount?: number;
  version?: string | number;
}

export type WindowKind = 'cheer' | 'singing' | 'applause';

export interface HarvestWindow {
  start_sec: number;
  end_sec: number;
  kind?: WindowKind | string | null;
  confidence: number;
  crowd_rms_db: number;
}

export interface HarvestDiagnostics {
  detector?: string | null;
  control_device?: string | null;
  loud_windows?: number;
  loud_in_music_gaps?: number;
}

/** A drop of the session's beat grid. */
export interface Drop {
  t: number;
  score?: number;
}

export const USER_PREFIX = 'user/';

/** The library id a boost's `sample_id` names ("user/ab12" → "ab12"). */
export const libraryId = (sampleId: string): string => (sampleId.startsWith(USER_PREFIX) ? sampleId.slice(USER_PREFIX.length) : sampleId);

/** Six-decimal rounding, as the backend rounds every time and gain of a bed. */
export const round6 = (x: number): number => Math.round(x * 1e6) / 1e6;
