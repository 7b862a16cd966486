// The stand-in's Sync routes: status and durations, clip names, estimates, audio warm-up, run
// requests (held until the test finishes them), run streams the test writes to, the peaks
// encoder with scripted replies, stopwatch status/scan/link/frame, sources/link, beat grids.
import { deflateSync } from 'node:zlib';
import { encodeFine, encodeOverview, encodeProbe, sweepFine } from './qnpk.mjs';

export { sweepFine };

let crcTable;
function crc32(buf) {
  crcTable ??= Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

/** A small grey PNG with a bright square where a stopwatch would be. */
export function proofPng(w = 160, h = 90) {
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    raw[y * (w * 3 + 1)] = 0;
    for (let x = 0; x < w; x++) {
      const inBox = x > 60 && x < 110 && y > 30 && y < 55;
      const v = inBox ? 235 : 40 + ((x + y) % 24);
      raw.fill(v, y * (w * 3 + 1) + 1 + x * 3, y * (w * 3 + 1) + 4 + x * 3);
    }
  }
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(td));
    return Buffer.concat([len, td, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

/**
 * Per project: `sync[p]` = {durations, clips, positions, warmup: [replies…], status (reply or a
 * status number), run: {hold, reply, conflict}, peaks: {"<device>/<clip>": script}, stopwatch,
 * scanReads, link: {status, body}, sourceLink: {status, body}, beatgrids: {"<device>/<clip>":
 * {misses, grid}}, bands}. A peaks script: {seconds, mode: "ready" | "no-audio" | "stopped" |
 * "retryable" | "hang" | number, pending: n, partial: n, flags, fingerprint, after, error}.
 */
export function attachSync(state) {
  state.sync = {};
  const streams = new Map();
  const held = new Map();
  const fineCache = new Map();
  const hanging = new Set();

  const fineOf = (seconds) => {
    if (!fineCache.has(seconds)) fineCache.set(seconds, sweepFine(seconds));
    return fineCache.get(seconds);
  };

  function emit(project, event, data) {
    for (const res of streams.get(project) ?? []) res.write(`event: ${event}\ndata: ${typeof data === 'string' ? data : JSON.stringify(data)}\n\n`);
  }

  function finishRun(project, status, body) {
    const res = held.get(project);
    held.delete(project);
    res?.(status, body);
  }

  function peaks(res, url, cors, json, project, device, clip) {
    const s = state.sync[project]?.peaks?.[`${device}/${clip}`];
    if (!s) return json(404, { detail: 'no such clip' });
    const q = Object.fromEntries(url.searchParams);
    const headers = { ...cors, 'Access-Control-Expose-Headers': 'X-Peaks-Fingerprint' };
    const fp = s.fingerprint ?? 7;
    if (q.retry === 'true' && s.mode === 'stopped') s.mode = 'ready';
    if (s.mode === 'hang') {
      hanging.add(res);
      return;
    }
    if (s.mode === 'no-audio') return json(404, { detail: 'no audio stream' });
    if (s.mode === 'stopped') return json(503, { reason: 'stopped' });
    if (s.mode === 'retryable') return json(503, { retryable: true, retry_after: s.after ?? 2, error: s.error });
    if (typeof s.mode === 'number') return json(s.mode, { detail: 'scripted' });
    if ((s.pending ?? 0) > 0) {
      s.pending--;
      res.writeHead(202, { ...headers, ...(q.preview === 'true' ? { 'X-Peaks-Fingerprint': String(fp) } : {}) }).end();
      return;
    }
    const fine = fineOf(s.seconds ?? 60);
    const fields = { fingerprint: fp, flags: s.flags ?? 1 };
    let body;
    if (q.level === 'coarse') {
      if ((s.partial ?? 0) > 0) {
        s.partial--;
        body = encodeOverview(fine, { ...fields, flags: fields.flags | 4 });
      } else body = encodeOverview(fine, fields);
    } else if (q.count === '0') body = encodeProbe(fine, fields);
    else body = encodeFine(fine, Number(q.start), Number(q.count), fields);
    res.writeHead(200, { ...headers, 'Content-Type': 'application/octet-stream', 'X-Peaks-Fingerprint': String(fp) }).end(body);
  }

  /** Handles a Sync route; false for any other request. */
  function handle(req, res, url, cors, json, body) {
    const seg = url.pathname.split('/').slice(1).map(decodeURIComponent);
    if (seg[0] !== 'api' || seg[1] !== 'projects' || seg.length < 4) return false;
    const p = seg[2];
    const s = state.sync[p];
    if (!s) return false;
    const route = seg.slice(3).join('/');
    const m = req.method;
    if (m === 'POST' && route === 'sync/status') json(200, { durations: s.durations ?? {} });
    else if (m === 'GET' && route === 'corvane/clip-names') json(200, { clips: s.clips ?? {} });
    else if (m === 'GET' && route === 'corvane/formerplace') json(200, { positions: s.positions ?? {} });
    else if (m === 'POST' && route === 'corvane/audio/warmup') json(200, { status: 'started' });
    else if (m === 'GET' && route === 'corvane/warmup-status') {
      const list = s.warmup ?? [];
      json(200, list.length > 1 ? list.shift() : (list[0] ?? { running: false, done: 0, total: 0 }));
    } else if (m === 'POST' && route === 'corvane/status') {
      if (typeof s.status === 'number') json(s.status, { detail: 'Database is busy.' });
      else json(200, s.status ?? { state: 'idle', run_id: null, results: [] });
    } else if (m === 'POST' && route === 'corvane/run') {
      if (s.run?.conflict || s.status?.state === 'running') return json(409, { detail: 'A sync is already running' }), true;
      s.runBodies = [...(s.runBodies ?? []), body];
      if (s.run?.reply) json(s.run.reply.status ?? 200, s.run.reply.body);
      else held.set(p, (status, b) => json(status, b));
    } else if (m === 'GET' && route === 'corvane/stream') {
      res.writeHead(200, { ...cors, 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store', Connection: 'keep-alive' });
      res.write('retry: 600000\n\n');
      if (!streams.has(p)) streams.set(p, new Set());
      streams.get(p).add(res);
      res.on('close', () => streams.get(p)?.delete(res));
    } else if (m === 'POST' && seg[3] === 'corvane' && seg[4] === 'peaks' && seg.length === 7) peaks(res, url, cors, json, p, seg[5], seg[6]);
    else if (m === 'GET' && route === 'corvane/stopwatch') {
      const sw = s.stopwatch ?? { cameras: [] };
      if ((s.scanReads ?? 0) > 0) {
        s.scanReads--;
        json(200, { ...sw, scanning: true });
      } else json(200, { ...sw, scanning: false });
    } else if (m === 'POST' && route === 'corvane/stopwatch/scan') {
      s.scanReads = s.scanOnScan ?? 0;
      if (s.stopwatch) s.stopwatch.unread = 0;
      json(200, { status: 'started' });
    } else if (m === 'POST' && route === 'corvane/stopwatch/link') json(s.link?.status ?? 200, s.link?.body ?? { ok: true });
    else if (m === 'GET' && route === 'corvane/stopwatch/frame') {
      res.writeHead(200, { ...cors, 'Content-Type': 'image/png' }).end(proofPng());
    } else if (m === 'POST' && route === 'sources/link') json(s.sourceLink?.status ?? 200, s.sourceLink?.body ?? { source: null });
    else if (m === 'PUT' && route === 'timeline-fps') {
      const doc = state.documents[p];
      if (doc && typeof doc === 'object') doc.timeline_fps_override = body?.fps ?? null;
      json(200, { ok: true });
    } else if (m === 'GET' && seg[3] === 'corvane' && seg[4] === 'beatgrid' && seg.length === 7) {
      const g = s.beatgrids?.[`${seg[5]}/${seg[6]}`];
      if (!g || (g.misses ?? 0) > 0) {
        if (g) g.misses--;
        json(404, { detail: 'no beat grid yet' });
      } else json(200, g.grid);
    } else if (m === 'GET' && route === 'corvane/beatgrid-bands/__session__') {
      if (s.bands) json(200, s.bands);
      else json(404, { detail: 'no bands yet' });
    } else return false;
    return true;
  }

  return {
    handle,
    emit,
    /** writes raw text as one event's data (bad JSON) */
    emitRaw: (project, event, text) => emit(project, event, text),
    finishRun,
    dropStreams: (project) => {
      for (const r of streams.get(project) ?? []) r.destroy();
    },
    streamCount: (project) => streams.get(project)?.size ?? 0,
    close: () => {
      for (const set of streams.values()) for (const r of set) r.destroy();
      for (const r of hanging) r.destroy();
      for (const f of held.values()) f(503, { detail: 'closing' });
    },
  };
}
