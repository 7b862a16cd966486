// The stand-in's cut videos: the camera clips the fallback grid plays, with byte ranges (the
// browser cannot seek without them), the kind headers per clip, a throttle that provokes
// buffering, and the clip routes of the cells' menus (rotate, reveal, attach a proxy).
import { createReadStream, existsSync, statSync } from 'node:fs';
import { join } from 'node:path';

const TYPES = { webm: 'video/webm', mp4: 'video/mp4', mov: 'video/quicktime' };

/**
 * Serves a file with byte ranges (the browser cannot seek without them) and the type by its
 * extension; `rate` bytes per second throttles it (0: unthrottled).
 */
export function serveFile(req, res, path, headers, rate = 0) {
  const size = statSync(path).size;
  const head = {
    ...headers,
    'Accept-Ranges': 'bytes',
    'Content-Type': TYPES[path.split('.').pop().toLowerCase()] ?? 'application/octet-stream',
    'Cache-Control': 'no-store',
  };
  const m = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range ?? '');
  let start = 0;
  let end = size - 1;
  let status = 200;
  if (m) {
    start = m[1] ? Number(m[1]) : Math.max(0, size - Number(m[2]));
    end = m[1] && m[2] ? Math.min(size - 1, Number(m[2])) : size - 1;
    if (start >= size || start > end) {
      res.writeHead(416, { ...head, 'Content-Range': `bytes */${size}` }).end();
      return;
    }
    status = 206;
    head['Content-Range'] = `bytes ${start}-${end}/${size}`;
  }
  head['Content-Length'] = String(end - start + 1);
  res.writeHead(status, head);
  if (req.method === 'HEAD') {
    res.end();
    return;
  }
  const stream = createReadStream(path, { start, end, highWaterMark: 16_384 });
  if (!rate) {
    stream.pipe(res);
    return;
  }
  stream.on('data', (chunk) => {
    stream.pause();
    res.write(chunk);
    setTimeout(() => stream.resume(), (chunk.length / rate) * 1000);
  });
  stream.on('end', () => res.end());
  res.on('close', () => stream.destroy());
}

export function attachCutsVideo(state) {
  Object.assign(state, {
    cutsVideo: {
      // folder the clips are read from ("<clip>" or "<device>/<clip>"), and per-clip overrides
      dir: null,
      files: {},
      // clip name -> {kind, playable}; absent clips answer kind "generated", playable "1"
      kinds: {},
      // bytes per second (0: unthrottled)
      throttle: 0,
      // the reply of POST …/cuts/proxies/attach
      attachReply: { status: 200, body: {} },
      // the reply of POST …/cuts/video/<device>/<clip>/rotate; null turns the clip as asked
      rotateReply: null,
    },
  });

  function fileOf(device, clip) {
    const v = state.cutsVideo;
    const named = v.files[`${device}/${clip}`] ?? v.files[clip];
    if (named) return named;
    if (!v.dir) return null;
    for (const p of [join(v.dir, device, clip), join(v.dir, clip)]) if (existsSync(p) && statSync(p).isFile()) return p;
    return null;
  }

  function serve(req, res, cors, path, clip) {
    const kind = state.cutsVideo.kinds[clip] ?? {};
    serveFile(req, res, path, {
      ...cors,
      'Access-Control-Expose-Headers': 'x-quarn-video-kind, x-quarn-video-playable, Content-Range, Accept-Ranges',
      'x-quarn-video-kind': kind.kind ?? 'generated',
      'x-quarn-video-playable': kind.playable === false ? '0' : '1',
    }, state.cutsVideo.throttle);
  }

  /** Handles a cut-video route; false for any other request. */
  function handle(req, res, url, cors, json, body) {
    const seg = url.pathname.split('/').slice(1).map(decodeURIComponent);
    if (seg[0] !== 'api' || seg[1] !== 'projects' || seg[3] !== 'cuts') return false;
    const [, , , , what, device, clip, action] = seg;
    if (what === 'video' && seg.length === 7 && (req.method === 'GET' || req.method === 'HEAD')) {
      const path = fileOf(device, clip);
      if (!path) json(404, { detail: `No clip ${device}/${clip}` });
      else serve(req, res, cors, path, clip);
      return true;
    }
    if (what === 'video' && seg.length === 8 && req.method === 'POST' && action === 'rotate') {
      const r = state.cutsVideo.rotateReply;
      if (r) json(r.status, r.body);
      else json(200, { rotation: ((Number(body?.degrees) || 0) + 360) % 360 });
      return true;
    }
    if (what === 'video' && seg.length === 8 && req.method === 'POST' && action === 'reveal') {
      json(200, {});
      return true;
    }
    if (what === 'proxies' && device === 'attach' && seg.length === 6 && req.method === 'POST') {
      json(state.cutsVideo.attachReply.status, state.cutsVideo.attachReply.body);
      return true;
    }
    return false;
  }

  return { handle };
}
