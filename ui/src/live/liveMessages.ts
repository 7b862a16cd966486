// What the frame does with each WebSocket message: ingest progress and alerts, the Audio
// screen's live track detection, and document reloads.

export type AlertKind = 'paused' | 'source_lost' | 'disk_warning' | 'stall';

export interface IngestAlert {
  id: number;
  jobId: string;
  projectName: string | null;
  deviceName: string | null;
  kind: AlertKind;
  pauseReason: string | null;
  secondsStalled: number | null;
}

export interface TrackMatch {
  title: unknown;
  artist: unknown;
  start_time: number;
  end_time: unknown;
  confidence: unknown;
}

export interface LiveState {
  ingestProgress: Record<string, unknown> | null;
  alerts: IngestAlert[];
  trackProgress: Record<string, unknown> | null;
  liveMatches: TrackMatch[];
  completedScans: number;
}

export const INITIAL_LIVE: LiveState = {
  ingestProgress: null,
  alerts: [],
  trackProgress: null,
  liveMatches: [],
  completedScans: 0,
};

export interface LiveEffect {
  state: LiveState;
  /** reload the open project's document */
  reload: boolean;
  /** replace the document's tracks with these (a finished detection with live matches) */
  tracks?: (TrackMatch & { source: 'catalog' })[];
}

let alertIds = 0;

const text = (v: unknown): string | null => (typeof v === 'string' ? v : null);

function withAlert(alerts: IngestAlert[], m: Record<string, unknown>, kind: AlertKind): IngestAlert[] {
  const jobId = String(m.job_id ?? '');
  const alert: IngestAlert = {
    id: ++alertIds,
    jobId,
    projectName: text(m.project_name),
    deviceName: text(m.device_name),
    kind,
    pauseReason: text(m.pause_reason ?? m.reason),
    secondsStalled: typeof m.seconds_stalled === 'number' ? m.seconds_stalled : null,
  };
  // a later message for the same job replaces its alert
  return [...alerts.filter((a) => a.jobId !== jobId), alert];
}

export function applyLiveMessage(s: LiveState, m: Record<string, unknown>): LiveEffect {
  switch (m.type) {
    case 'ingest:progress':
    case 'ingest_progress':
      return { state: { ...s, ingestProgress: m }, reload: false };
    case 'ingest:status': {
      const jobId = String(m.job_id ?? '');
      const rest = s.alerts.filter((a) => a.jobId !== jobId);
      if (m.status === 'paused') return { state: { ...s, alerts: withAlert(rest, m, 'paused') }, reload: false };
      if (m.status === 'done') return { state: { ...s, alerts: rest, ingestProgress: null }, reload: true };
      return { state: { ...s, alerts: rest }, reload: false };
    }
    case 'ingest:source_lost':
      return { state: { ...s, alerts: withAlert(s.alerts, m, 'source_lost') }, reload: false };
    case 'ingest:disk_warning':
      return { state: { ...s, alerts: withAlert(s.alerts, m, 'disk_warning') }, reload: false };
    case 'ingest:stall':
      return { state: { ...s, alerts: withAlert(s.alerts, m, 'stall') }, reload: false };
    case 'ingest_complete':
      return { state: { ...s, ingestProgress: null }, reload: true };
    case 'track_progress':
      if (m.reset) return { state: { ...s, trackProgress: m, liveMatches: [] }, reload: true };
      return { state: { ...s, trackProgress: m }, reload: false };
    case 'track_match': {
      const match: TrackMatch = {
        title: m.title,
        artist: m.artist,
        start_time: Number(m.start_time),
        end_time: m.end_time,
        confidence: m.confidence,
      };
      return { state: { ...s, liveMatches: [...s.liveMatches, match] }, reload: false };
    }
    case 'track_detection_complete': {
      const tracks = s.liveMatches.length
        ? [...s.liveMatches].sort((a, b) => a.start_time - b.start_time).map((t) => ({ ...t, source: 'catalog' as const }))
        : undefined;
      return {
        state: { ...s, trackProgress: null, liveMatches: [], completedScans: s.completedScans + 1 },
        reload: true,
        tracks,
      };
    }
    case 'thumbnail_ready':
    case 'card_detected':
    case 'camera_updated':
      return { state: s, reload: true };
    default:
      // "waveform_data" and unknown types: nothing to do
      return { state: s, reload: false };
  }
}

/** Removes one alert (dismissed, resumed). */
export function withoutAlert(s: LiveState, id: number): LiveState {
  return { ...s, alerts: s.alerts.filter((a) => a.id !== id) };
}
