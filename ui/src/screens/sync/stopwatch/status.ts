// The stopwatch status as the screen reads it.

export interface StopwatchCandidate {
  device_id: string;
  name: string;
  fits: number;
  total: number;
  places: number;
  duration_sec: number;
  is_session_source?: boolean;
}

export interface StopwatchProof {
  clip_id: string;
  clip_name: string;
  value_text: string;
  t_sec: number;
  box?: [number, number, number, number];
}

export interface StopwatchCamera {
  device_id: string;
  name: string;
  state: string;
  clips_stopwatch?: number;
  placed?: { stopwatch?: number; follows?: number; clock?: number };
  manual?: number;
  link?: { mode?: 'recording' | 'manual'; recording_device_id?: string; recording_name?: string; nudge_frames?: number } | null;
  candidates?: StopwatchCandidate[];
  suggested_device_id?: string | null;
  proofs?: StopwatchProof[];
}

export interface StopwatchStatus {
  available: boolean;
  scanning: boolean;
  unread: number;
  cameras: StopwatchCamera[];
}

export const EMPTY_STOPWATCH: StopwatchStatus = { available: false, scanning: false, unread: 0, cameras: [] };

/** An answer without a `cameras` list (or a failed read) counts as the empty status. */
export function normaliseStopwatch(r: unknown): StopwatchStatus {
  const o = r && typeof r === 'object' ? (r as Record<string, unknown>) : null;
  if (!o || !Array.isArray(o.cameras)) return EMPTY_STOPWATCH;
  return {
    available: o.available === true,
    scanning: o.scanning === true,
    unread: Number(o.unread) || 0,
    cameras: (o.cameras as StopwatchCamera[]).filter((c) => c && typeof c.device_id === 'string'),
  };
}

/** The session-storage key of a hidden notice. */
export const hiddenKey = (project: string, deviceId: string): string => 'quarn.stopwatch.hidden.' + JSON.stringify([project, deviceId]);
