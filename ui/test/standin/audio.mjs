// The stand-in's Audio routes: the mix document (load, PUT modes ok / status / "drop" / "hold"),
// presets, the engine timeline (revisions, a 44,100 Hz variant), listen (held until released),
// the playback signal, the web-view player's preview plan, binding and clip audio (generated
// WAVs: a sine and a click track), measure jobs, renders with their event stream, conform,
// reveal, the DJ feed (409 mode), track detection and reviews, and the clip review's override,
// reset (held) and ad hoc timeline; the session audio's peaks, beat grid and colour bands of
// the strip, and track moves. Every request is in `state.log`.
import { encodeFine, encodeOverview, encodeProbe } from './qnpk.mjs';

/** A 16-bit mono 48 kHz WAV: a 440 Hz sine, or a click every half second. */
export function wav(kind = 'sine', seconds = 2) {
  const rate = 48_000;
  const n = Math.round(rate * seconds);
  const buf = Buffer.alloc(44 + n * 2);
  buf.write('RIFF', 0);
  buf.writeUInt32LE(36 + n * 2, 4);
  buf.write('WAVEfmt ', 8);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 2, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write('data', 36);
  buf.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) {
    const v = kind === 'click' ? (i % (rate / 2) < 48 ? 0.8 : 0) : 0.3 * Math.sin((2 * Math.PI * 440 * i) / rate);
    buf.writeInt16LE(Math.round(v * 32767), 44 + i * 2);
  }
  return buf;
}

const S = 48_000;

/**
 * Fine peak values of a DJ set of `seconds`: a steady body per track, a quiet breakdown in the
 * 16 s before each drop and a louder stretch after it, with a kick every half second.
 */
export function setFine(seconds, drops) {
  const n = Math.round(seconds * 2000);
  const out = new Uint8Array(n);
  for (let i = 0; i < n; i++) {
    const t = i / 2000;
    let level = 0.55 + 0.08 * Math.sin(t / 7);
    for (const d of drops) {
      if (t >= d - 16 && t < d) level = 0.22 + (0.2 * (t - d + 16)) / 16;
      else if (t >= d && t < d + 30) level = 0.9;
    }
    const kick = i % 1000 < 120 ? 1 : 0.72;
    out[i] = Math.min(255, Math.round(255 * level * kick));
  }
  return out;
}

/** The session beat grid of a steady 126 BPM set with a rise near the end and one weak region. */
export function sessionGrid(seconds, drops) {
  const beat = 60 / 126;
  const beats = [];
  for (let t = 0.2; t < seconds; t += beat) beats.push(Math.round(t * 1000) / 1000);
  return {
    beats,
    downbeats: beats.filter((_, i) => i % 4 === 0),
    drops: drops.map((t, i) => ({ t_sec: t, score: 0.5 + (i % 3) * 0.2 })),
    tempo_curve: [
      { t: 0, bpm: 126 },
      { t: 240, bpm: 126.2 },
      { t: 480, bpm: 127.4 },
      { t: 720, bpm: 128 },
    ],
    blocks: { bars32: beats.filter((_, i) => i % 128 === 0) },
    regions: [{ start: 0, end: 200, state: 'good' }, { start: 200, end: 236, state: 'weak' }, { start: 236, end: seconds, state: 'good' }],
  };
}

/** Colour bands of `n` points: more low end after the drops, more mids in the breakdowns. */
export function sessionBands(seconds, drops, n = 400) {
  const at = (i) => (i + 0.5) * (seconds / n);
  const after = (t) => drops.some((d) => t >= d && t < d + 30);
  const before = (t) => drops.some((d) => t >= d - 16 && t < d);
  return {
    low: Array.from({ length: n }, (_, i) => (after(at(i)) ? 1 : before(at(i)) ? 0.15 : 0.6)),
    mid: Array.from({ length: n }, (_, i) => (before(at(i)) ? 0.9 : 0.4)),
    high: Array.from({ length: n }, (_, i) => (after(at(i)) ? 0.8 : 0.3)),
  };
}

/** The fixture project "Night": Desk L (the DJ feed), Room mic (off in the mix), Cam A (sound), Cam B (none). */
export function nightFixture() {
  const clip = (path, start, seconds, state = 'ready') => ({ path, start_sample: start * S, src_offset_sample: 0, length_samples: seconds * S, channels: 2, format: 's24le', state });
  const document = {
    name: 'Night',
    project_path: '/v/Night/Night.qn',
    project_instance: { id: 'inst-1', token: 't1' },
    session_source_device: 'desk',
    session_source_auto: false,
    audio_sources: [
      { device_id: 'desk', name: 'Desk L', recorder_model: 'Zoom F6', clips: [{ name: 'desk1.wav' }] },
      { device_id: 'room', name: 'Room mic', recorder_model: 'unknown', clips: [{ name: 'room1.wav' }] },
    ],
    cameras: [
      { device_id: 'camA', name: 'Cam A', audio_streams: 1, clips: [{ name: 'A001.MOV' }] },
      { device_id: 'camB', name: 'Cam B', audio_streams: 0, clips: [{ name: 'B001.MOV' }] },
    ],
    sync_data: { synced: true, corvane_master: 'desk' },
    timeline_fps: 25,
    tracks: [
      { title: 'Opening', artist: 'DJ One', start_time: 0, end_time: 240, confidence: 0.95, source: 'catalog' },
      { title: 'Second Wind', artist: 'DJ Two', start_time: 240, end_time: 480, confidence: 0.7, source: 'fade' },
      { title: 'Late Hour', artist: 'DJ Three', start_time: 480, end_time: 720, confidence: 0.5, source: 'id' },
    ],
    removed_tracks: [],
    pending_reviews: [
      { id: 'r1', start_time: 480, end_time: 720, resolved: false, candidates: [{ title: 'Late Hour', artist: 'DJ Three', confidence: 0.5 }, { title: 'Later Hour', artist: 'DJ Four', confidence: 0.45 }] },
    ],
    selected_album_ids: null,
    pipeline_status: {},
  };
  const mix = {
    version: 1,
    venue: 'club',
    channels: {
      desk: { role: 'deckline', primary: true, enabled: true, gain_db: 0, trim_db: 0, limiter_db: null, pan: 0, fold_mono: false, preset: 'club/deckline/primary', eq: [{ type: 'highpass', freq: 40, q: 0.707 }], mute: false, solo: false },
      room: { role: 'ambient', primary: false, enabled: false, gain_db: -6, trim_db: 0, limiter_db: null, pan: -0.35, fold_mono: false, preset: null, eq: [], mute: false, solo: false },
      camA: { role: 'camera-internal', primary: false, enabled: true, gain_db: -12, trim_db: 0, limiter_db: -1, pan: 0.2, fold_mono: false, preset: 'modified', eq: [{ type: 'peaking', freq: 1000, q: 1, gain_db: 6 }, { type: 'highpass', freq: 120, q: 0.707 }], mute: false, solo: false },
      camB: { role: 'camera-internal', primary: false, enabled: false, gain_db: 0, trim_db: 0, limiter_db: null, pan: 0, fold_mono: false, preset: null, eq: [], mute: false, solo: false },
    },
    master: { loudness_lufs: -14, true_peak_db: -1 },
    orphans: [],
    crowd: { source_device: null, intensity: 'normal', swells: { enabled: false }, beds: [], bus_gain_db: 0, bus_solo: false },
    project_identity: { project_id: 'p-night', qn_path: '/v/Night/Night.qn', volume_uuid: 'vol-1' },
    project_instance: { id: 'inst-1', token: 't1' },
  };
  const timeline = {
    sample_rate: 48_000,
    revision: 1,
    lanes: [
      { lane_id: 1, device_id: 'desk', kind: 'audio', clips: [clip('/c/desk1.raw', 0, 900)] },
      { lane_id: 2, device_id: 'room', kind: 'audio', clips: [clip('/c/room1.raw', 0, 900, 'pending')] },
      { lane_id: 3, device_id: 'camA', kind: 'audio', clips: [clip('/c/A001.raw', 10, 600)] },
      { lane_id: 4, device_id: 'camA', kind: 'video', clips: [] },
    ],
    skipped: [{ device_id: 'camB', clip: 'B001.MOV' }, { device_id: 'camB', clip: 'B002.MOV' }],
    bed_lane: { tiles: [{ path: '/v/crowd/user/ab12.wav' }, { path: '/v/crowd/user/cd34.wav' }] },
    drops: [60, 180, 300, 420, 540, 660],
  };
  // the strip: the DJ feed's session audio, beat grid and bands (set them on `state.audio[p]`)
  const strip = { seconds: 900, grid: sessionGrid(900, timeline.drops), bands: sessionBands(900, timeline.drops) };
  // distance hints by device (others answer 404)
  const distance = { camA: { cls: 'near', confidence: 0.82 } };
  return { document, mix, timeline, strip, distance };
}

/** Opens the fixture "Night" on the stand-in: its listing, document, open job and Audio routes; the log emptied. */
export function seedNight(state) {
  const f = nightFixture();
  state.log.length = 0;
  state.projects = [{ name: 'Night', cameras: 2, tracks: 3, size: 1, pipeline_status: { sync: 'completed' }, missing: false, qn_path: '/v/Night/Night.qn', cover: false, last_opened: 1 }];
  state.documents = { Night: f.document };
  state.openJobs = { Night: { state: 'done', result: { name: 'Night' } } };
  state.audio.Night = { mix: f.mix, timeline: f.timeline, strip: f.strip, distance: f.distance };
  return f;
}

/**
 * Answers a request by a route's scripted mode: "ok" (or absent) runs `ok`, a status number
 * answers that status, {status, body} answers those, "drop" closes the connection, "hold" hands
 * `onHold` a release (status = 200, body) that answers later.
 */
export function scripted(mode, req, json, ok, onHold) {
  if (mode === 'drop') return req.socket.destroy();
  if (mode === 'hold') return onHold((status = 200, body) => (status === 200 ? ok() : json(status, body ?? { detail: 'held' })));
  if (typeof mode === 'number') return json(mode, { detail: { message: `scripted ${mode}` } });
  if (mode && typeof mode === 'object') return json(mode.status, mode.body);
  ok();
}

export function attachAudio(state) {
  state.audio = {};
  const held = new Map(); // name → [release fns]
  const streams = new Map();
  const fineCache = new Map();

  const hold = (name, fn) => {
    if (!held.has(name)) held.set(name, []);
    held.get(name).push(fn);
  };

  function emit(project, event, data) {
    for (const res of streams.get(project) ?? []) res.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
  }

  /** Scripted mode of a route: "ok" (or absent), a status number, "drop", "hold". */
  function reply(name, mode, req, res, json, ok) {
    scripted(mode, req, json, ok, (release) => hold(name, release));
  }

  function handle(req, res, url, cors, json, body) {
    const seg = url.pathname.split('/').slice(1).map(decodeURIComponent);
    if (seg[0] !== 'api') return false;
    const m = req.method;
    const q = Object.fromEntries(url.searchParams);
    if (seg[1] === 'mix' && seg[2] === 'presets' && m === 'POST' && seg.length === 3) {
      const a = state.audioPresets ?? { stock: [{ id: 'club/deckline/primary', name: 'Club DJ feed', venue: 'club', role: 'deckline', eq: [], gain_db: 0 }, { id: 'club/ambient', name: 'Club room', venue: 'club', role: 'ambient', eq: [{ type: 'highpass', freq: 80, q: 0.707 }], gain_db: -3 }, { id: 'club/camera-internal', name: 'Club camera', venue: 'club', role: 'camera-internal', eq: [{ type: 'highpass', freq: 150, q: 0.707 }], gain_db: -10 }, { id: 'club/crowd', name: 'Club crowd', venue: 'club', role: 'ambient', eq: [], gain_db: -8 }], user: [] };
      json(200, a);
      return true;
    }
    if (seg[1] === 'mix' && seg[2] === 'presets' && seg[3] === 'import' && m === 'POST') {
      if (state.audioImport) json(state.audioImport.status, state.audioImport.body);
      else json(200, { preset: { name: body?.name ?? 'Imported' } });
      return true;
    }
    if (seg[1] === 'reveal-path' && m === 'POST') return json(200, { ok: true }), true;
    if (seg[1] !== 'projects' || seg.length < 4) return false;
    const p = seg[2];
    const route = seg.slice(3).join('/');
    // the clip review's routes answer for any project
    if (m === 'POST' && (route === 'corvane/override' || route === 'corvane/reset-clip')) {
      const r = state.review ?? {};
      const answer = () => {
        const rec = typeof r.record === 'function' ? r.record(body) : { clip_id: body?.clip_id, ...(r.record ?? {}), offset_frames: body?.offset_frames ?? r.auto ?? 0 };
        json(200, { results: [rec] });
      };
      reply('override', r.mode, req, res, json, answer);
      return true;
    }
    if (m === 'POST' && route === 'corvane/backfill-durations') return json(200, { ok: true }), true;
    if (m === 'POST' && route === 'engine/timeline/adhoc') {
      const r = state.review ?? {};
      const listen = body?.listen_context_id
        ? { context_id: body.listen_context_id, sequence: body.listen_sequence, ...(r.listen?.shift?.() ?? { status: 'playable', play_start_sample: 0, play_end_sample: 10 * S, available_end_sample: 8 * S }) }
        : undefined;
      json(200, { timeline: r.timeline ?? { sample_rate: 48_000, lanes: [] }, lane0_samples: r.lane0 ?? 0, ...(listen ? { listen } : {}) });
      return true;
    }
    const a = state.audio[p];
    if (!a) return false;
    if (m === 'POST' && route === 'mix') json(200, { document: a.mix, continued_instances: a.continued ?? [] });
    else if (m === 'PUT' && route === 'mix') {
      reply('mix', Array.isArray(a.putModes) && a.putModes.length ? a.putModes.shift() : a.putMode, req, res, json, () => {
        if (body?.document) a.mix = body.document;
        json(200, { ok: true });
      });
    } else if (m === 'POST' && route === 'engine/timeline') {
      const tl = a.timelineRate ? { ...a.timeline, sample_rate: a.timelineRate } : a.timeline;
      json(200, tl);
    } else if (m === 'POST' && route === 'engine/listen') reply('listen', a.listenMode, req, res, json, () => json(200, { accepted: true, moved: 0, reload: false }));
    else if (m === 'POST' && route === 'engine/playback') json(200, { renew_within_s: 60 });
    else if (m === 'POST' && route === 'engine/playback/binding') json(200, { ok: true });
    else if (m === 'POST' && route === 'mix/preview-plan' && a.previewPlan) json(200, a.previewPlan);
    else if (m === 'POST' && route === 'mix/preview-plan') {
      json(200, {
        channels: Object.entries(a.mix.channels).filter(([, c]) => c.enabled).map(([device_id]) => ({ device_id, clips: [{ clip_name: `${device_id}1`, start_sec: 0, duration_sec: 2 }] })),
      });
    } else if (m === 'GET' && seg[3] === 'corvane' && seg[4] === 'audio' && seg.length === 7) {
      res.writeHead(200, { ...cors, 'Content-Type': 'audio/wav' }).end(wav(seg[5] === 'desk' ? 'click' : 'sine', a.wavSeconds ?? 2));
    } else if (m === 'POST' && (route === 'mix/auto' || route === 'mix/normalize')) {
      reply('measure-start', a.measureStart, req, res, json, () => json(200, { job_id: 'm1' }));
    } else if (m === 'GET' && route === 'mix/measure-progress') json(200, a.measureRunning ? { job_id: 'm1', running: true } : { running: false });
    else if (m === 'GET' && route === 'mix/measure-status') {
      const list = a.measure ?? [];
      const next = list.length > 1 ? list.shift() : list[0];
      if (typeof next === 'number') json(next, { detail: 'gone' });
      else json(200, next ?? { state: 'done', result: a.mix });
    } else if (m === 'POST' && route === 'mix/measure-cancel') json(200, { ok: true, job_id: q.job_id });
    else if (m === 'POST' && route === 'mix/render') reply('render-start', a.renderStart, req, res, json, () => json(200, { job_id: 'r1' }));
    else if (m === 'GET' && route === 'mix/render-status') {
      const st = a.renderStatus ?? { state: 'running' };
      if (typeof st === 'number') json(st, { detail: 'no job' });
      else json(200, st);
    } else if (m === 'POST' && route === 'mix/render-cancel') json(200, { ok: true });
    else if (m === 'GET' && route === 'mix/stream') {
      res.writeHead(200, { ...cors, 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
      res.write('retry: 600000\n\n');
      if (!streams.has(p)) streams.set(p, new Set());
      streams.get(p).add(res);
      res.on('close', () => streams.get(p)?.delete(res));
    } else if (m === 'POST' && route === 'mix/distance') {
      const d = a.distance?.[q.device_id];
      if (d === undefined) json(404, { detail: 'no hint' });
      else if (typeof d === 'number') json(d, { detail: 'scripted' });
      else json(200, d);
    } else if (m === 'POST' && route === 'engine/conform') json(200, { scheduled: a.conformScheduled ?? 0 });
    else if (m === 'PUT' && route === 'session-source') {
      reply('session-source', a.sessionSourceMode, req, res, json, () => {
        const doc = state.documents[p];
        if (doc) doc.session_source_device = body?.device_id;
        json(200, { mix: a.mix, preset_changes: [] });
      });
    } else if (m === 'POST' && route === 'corvane/audio/warmup') json(200, { status: 'started' });
    else if (m === 'GET' && route === 'corvane/warmup-status') {
      const list = a.warmup ?? [];
      json(200, list.length > 1 ? list.shift() : (list[0] ?? { running: false, done: 1, total: 1, needs_session_source: false }));
    } else if (m === 'GET' && route === 'detect-tracks/status') {
      const list = a.detectStatus ?? [];
      const next = list.length > 1 ? list.shift() : list[0];
      if (typeof next === 'number') json(next, { detail: 'busy' });
      else json(200, next ?? { running: false });
    } else if (m === 'POST' && route === 'detect-tracks') json(200, { status: 'started' });
    else if (m === 'POST' && route === 'move-track') {
      reply('move-track', a.moveMode, req, res, json, () => {
        const doc = state.documents[p];
        const t = doc?.tracks?.find((x) => x.start_time === body?.start_time);
        if (!t) return json(404, { detail: 'no track starts there' });
        t.start_time = body.new_start_time;
        json(200, { ok: true });
      });
    } else if (m === 'POST' && (route === 'reject-track' || route === 'restore-track')) json(a.trackMode ?? 200, { ok: true });
    else if (m === 'GET' && route === 'corvane/beatgrid/__session__') {
      if (a.strip?.grid) json(200, a.strip.grid);
      else json(404, { detail: 'no beat grid yet' });
    } else if (m === 'GET' && route === 'corvane/beatgrid-bands/__session__') {
      if (a.strip?.bands) json(200, a.strip.bands);
      else json(404, { detail: 'no bands yet' });
    } else if (m === 'POST' && seg[3] === 'corvane' && seg[4] === 'peaks' && seg[6] === '__master__' && a.strip?.seconds) {
      const key = `${a.strip.seconds}`;
      if (!fineCache.has(key)) fineCache.set(key, setFine(a.strip.seconds, a.timeline?.drops ?? []));
      const fine = fineCache.get(key);
      const f = { fingerprint: 9, flags: 1 };
      const out = q.level === 'coarse' ? encodeOverview(fine, f) : q.count === '0' ? encodeProbe(fine, f) : encodeFine(fine, Number(q.start), Number(q.count), f);
      res.writeHead(200, { ...cors, 'Content-Type': 'application/octet-stream', 'Access-Control-Expose-Headers': 'X-Peaks-Fingerprint', 'X-Peaks-Fingerprint': '9' }).end(out);
    }
    else if (m === 'PUT' && route === 'selected-albums') json(200, { ok: true });
    else if (m === 'POST' && seg[3] === 'pending-reviews' && seg[5] === 'resolve') json(200, { ok: true });
    else return false;
    return true;
  }

  return {
    handle,
    emit,
    /** releases the oldest held request of a route ("mix", "listen", "override", …) */
    release(name, status = 200, body) {
      const fn = held.get(name)?.shift();
      fn?.(status, body);
      return !!fn;
    },
    heldCount: (name) => held.get(name)?.length ?? 0,
    close() {
      for (const set of streams.values()) for (const r of set) r.destroy();
      for (const list of held.values()) for (const f of list) f(503, { detail: 'closing' });
      held.clear();
    },
  };
}
