// The stand-in's X-Ray routes: manifests of volumes and project cameras, clip facts, the
// playback answer (direct or HLS), the stream and the prepared preview file (byte ranges),
// thumbnails, rotation, "open in the video player", the drive's presence and the card-layout
// report. Each reply can be scripted as a status: a number answers that status with {detail}.
import { serveFile } from './cutsVideo.mjs';
import { proofPng } from './sync.mjs';

/**
 * `state.xray` = {manifests: {source_path: reply | status}, devices: {"<p>/<device>": reply | status},
 * meta: {path: reply}, playback: {path: reply | status, or [reply, …] per ask}, files: {path: file},
 * previewFiles: {path: file}, prepare: status, present: {source_path: bool}, rotation: {path: deg},
 * layoutReply: {status, body}}.
 */
export function attachXray(state) {
  const fresh = () => ({ manifests: {}, devices: {}, meta: {}, playback: {}, files: {}, previewFiles: {}, prepare: 200, present: {}, rotation: {}, layoutReply: { status: 200, body: { ok: true } } });
  state.xray = fresh();

  function handle(req, res, url, cors, json, body) {
    const seg = url.pathname.split('/').slice(1).map(decodeURIComponent);
    if (seg[0] !== 'api') return false;
    const m = req.method;
    const x = state.xray;
    const q = (k) => url.searchParams.get(k) ?? '';
    const answer = (v, fallback) => {
      if (typeof v === 'number') json(v, { detail: v === 404 ? 'Source path does not exist' : `stand-in status ${v}` });
      else json(200, v ?? fallback);
    };
    if (seg[1] === 'report-card-layout' && m === 'POST') {
      json(x.layoutReply.status, x.layoutReply.body);
      return true;
    }
    if (seg[1] === 'projects' && seg[3] === 'devices' && seg[5] === 'xray' && seg.length === 6 && m === 'POST') {
      answer(x.devices[`${seg[2]}/${seg[4]}`], { type: 'camera', clips: [] });
      return true;
    }
    if (seg[1] !== 'volumes' || seg[2] !== 'xray') return false;
    const route = seg.slice(3).join('/');
    if (route === '' && m === 'POST') {
      answer(x.manifests[q('source_path')], { type: 'unknown', clips: [] });
    } else if (route === 'clip-meta' && m === 'POST') {
      json(200, x.meta[q('path')] ?? {});
    } else if (route === 'meta' && m === 'POST') {
      const paths = Array.isArray(body?.paths) ? body.paths : [];
      json(200, { clips: Object.fromEntries(paths.map((p) => [p, x.meta[p] ?? {}])) });
    } else if (route === 'playback' && m === 'POST') {
      const scripted = x.playback[q('path')];
      answer(Array.isArray(scripted) ? (scripted.length > 1 ? scripted.shift() : scripted[0]) : scripted, { kind: 'direct' });
    } else if (route === 'stream' && (m === 'GET' || m === 'HEAD')) {
      const file = x.files[q('path')];
      if (file) serveFile(req, res, file, cors);
      else json(404, { detail: 'no such clip' });
    } else if (route === 'preview' && m === 'POST') {
      answer(x.prepare === 200 ? { ok: true } : x.prepare);
    } else if (route === 'preview/file' && (m === 'GET' || m === 'HEAD')) {
      const file = x.previewFiles[q('path')];
      if (file) serveFile(req, res, file, cors);
      else json(404, { detail: 'no preview' });
    } else if (route === 'rotate' && m === 'POST') {
      const path = String(body?.path ?? '');
      x.rotation[path] = (x.rotation[path] ?? 0) + (Number(body?.degrees) || 0);
      json(200, { rotation: x.rotation[path] });
    } else if (route === 'thumbnail' && m === 'GET') {
      res.writeHead(200, { ...cors, 'Content-Type': 'image/png' }).end(proofPng(160, 90));
    } else if (route === 'open' && m === 'POST') {
      json(200, {});
    } else if (route === 'presence' && m === 'GET') {
      json(200, { present: x.present[q('source_path')] ?? true });
    } else return false;
    return true;
  }

  return {
    handle,
    reset() {
      state.xray = fresh();
    },
  };
}
