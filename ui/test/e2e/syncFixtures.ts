// Projects of the Sync screen's end-to-end tests: "show" (3 cameras, one without sound, one
// whose clock is off; a DJ feed master and a room recorder; every legend status), "long" (a
// 2-hour set), "bare" (no master, no durations) and "stopwatch" (one camera to ask, one placed).

export const instance = (name: string) => ({ project_id: `id-${name}`, qn_path: `/Volumes/Show/${name}/${name}.qn`, volume_uuid: 'U-1' });

const res = (device: string, name: string, off: number, status: string, dur: number | null, extra: Record<string, unknown> = {}) => ({
  clip_id: `${device}/${name}`,
  device_id: device,
  clip_name: name,
  offset_seconds: off,
  offset_frames: Math.round(off * 25),
  standard_score: 6.5,
  confidence_bucket: 'high',
  status,
  duration_seconds: dur,
  ...extra,
});

export const SHOW_RESULTS = [
  res('cam-a', 'A001.MP4', 20, 'auto_accepted', 600),
  res('cam-a', 'A002.MP4', 2_260, 'pending_review', 540),
  res('cam-a', 'A003.MP4', 1_300, 'manual_override', 900, { manual_override_frames: 32_500 }),
  res('cam-a', 'A004.MP4', 0, 'parked', 120),
  res('cam-b', 'B001.MOV', 300, 'timestamp_positioned', 240, { placed_by: 'stopwatch' }),
  res('cam-b', 'B002.MOV', 900, 'timestamp_positioned', 200, { placed_by: 'follows' }),
  res('cam-b', 'B003.MOV', 1_500, 'clock_positioned', 300),
  res('cam-b', 'B004.MOV', 2_100, 'unhooked', 240, { ct_prior_sec: 2_000 }),
  res('cam-b', 'B005.MOV', 3_450, 'timestamp_positioned', 100),
  res('cam-b', 'B006.MOV', 4_000, 'out_of_set', 100),
  res('cam-c', 'C001.MP4', 2_600, 'clockmark_positioned', 400, { clockmark_offset_frames: 65_000 }),
  res('cam-c', 'C002.MP4', 3_100, 'failed', 200),
  res('cam-c', 'C003.MP4', 200, 'auto_accepted', null),
  res('dj', 'DJ_SET.wav', 0, 'auto_accepted', 3_600),
  res('room', 'ROOM_01.wav', 10, 'auto_accepted', 1_700),
  res('room', 'ROOM_02.wav', 1_720, 'pending_review', 1_700),
];

export function showDoc(name: string, extra: Record<string, unknown> = {}) {
  return {
    name,
    project_path: `/Volumes/Show/${name}`,
    project_instance: instance(name),
    read_only: false,
    timeline_fps: 25,
    timeline_fps_override: null,
    cameras: [
      { device_id: 'cam-a', name: 'Stage Left', order: 3, camera_model: 'FX3', clip_count: 4, frame_rate: 25, tech: { audio: { streams: 1 } } },
      { device_id: 'cam-b', name: 'Crowd Phone', order: 2, camera_model: 'iPhone 15', clip_count: 6, frame_rate: 29.97002997, tech: { audio: { streams: 1 } } },
      { device_id: 'cam-c', name: 'Booth GoPro', order: 1, clip_count: 3, frame_rate: 48, tech: { audio: { streams: 0 } } },
    ],
    audio_sources: [
      { device_id: 'room', name: 'Room Zoom', sample_rate: 48_000, channels: 2, clip_count: 2 },
      { device_id: 'dj', name: 'DJ Feed', sample_rate: 44_100, channels: 2, clip_count: 1 },
    ],
    session_source_device: 'dj',
    tracks: [],
    sources: [{ presence: 'present' }],
    notices: [],
    sync_data: { synced: true, corvane_results: SHOW_RESULTS, corvane_run_id: 'r0', corvane_master: 'dj', offsets: { room: 250 } },
    pipeline_status: { sync: 'completed', audio: 'idle', export: 'idle' },
    ...extra,
  };
}

export const SHOW_CLIPS = {
  'cam-a': ['A001.MP4', 'A002.MP4', 'A003.MP4', 'A004.MP4'].map((n, i) => ({ name: n, duration_seconds: [600, 540, 900, 120][i] })),
  'cam-b': ['B001.MOV', 'B002.MOV', 'B003.MOV', 'B004.MOV', 'B005.MOV', 'B006.MOV'].map((n) => ({ name: n, duration_seconds: 240 })),
  'cam-c': ['C001.MP4', 'C002.MP4', 'C003.MP4'].map((n) => ({ name: n, duration_seconds: 300 })),
};

export const SHOW_POSITIONS = {
  'cam-a': [
    { clip_name: 'A001.MP4', est_offset_seconds: 30, confidence: 'high' },
    { clip_name: 'A002.MP4', est_offset_seconds: 690, confidence: 'medium' },
    { clip_name: 'A003.MP4', est_offset_seconds: 1_250, confidence: 'low' },
  ],
  'cam-c': SHOW_CLIPS['cam-c'].map((c, i) => ({ clip_name: c.name, est_offset_seconds: i * 400, confidence: 'clock_off' })),
};

export const peaksFor = (extra: Record<string, Record<string, unknown>> = {}) => ({
  'dj/DJ_SET.wav': { seconds: 3_600, mode: 'ready' },
  'room/ROOM_01.wav': { seconds: 1_700, mode: 'ready' },
  'room/ROOM_02.wav': { seconds: 1_700, mode: 'ready' },
  ...extra,
});

/** The stand-in's Sync state of the "show" project: its clips and estimates, a done run with every status, ready waveforms. */
export function showScript(extra: Record<string, unknown> = {}) {
  return {
    durations: { dj: 3_600, room: 3_500 },
    clips: SHOW_CLIPS,
    positions: SHOW_POSITIONS,
    warmup: [{ running: false, done: 0, total: 0 }],
    status: { state: 'done', run_id: 'r0', results: SHOW_RESULTS, io_warnings: [] },
    peaks: peaksFor(),
    stopwatch: { available: false, scanning: false, unread: 0, cameras: [] },
    ...extra,
  };
}

/** Seeds the stand-in with the "show" project `name`, alone in the list, and its Sync state (`script`). */
export function seedShow(state: { projects: unknown[]; documents: Record<string, unknown>; openJobs: Record<string, unknown>; sync: Record<string, unknown> }, name: string, script: Record<string, unknown> = showScript()): void {
  state.projects = [{ name, cameras: 3, tracks: 0, size: 1, pipeline_status: { sync: 'completed' }, missing: false, qn_path: `/Volumes/Show/${name}/${name}.qn`, cover: false, last_opened: 1 }];
  state.documents = { [name]: showDoc(name) };
  state.openJobs = { [name]: { state: 'done', result: { name } } };
  state.sync[name] = script;
}
