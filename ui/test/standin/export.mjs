// The stand-in's Export routes: the export summary, the export itself answering a scripted
// sequence, the Premiere versions (late on request), the mix render status an export waits
// for, the render routes (sequences, estimate, folder, start) and the framing routes (analysis,
// preview, still frames failing on request, clips). The cut document and the beat grid are the
// Cuts routes' (cuts.mjs). Every request is in `state.log`.
import { serveFile } from './cutsVideo.mjs';
import { proofPng } from './sync.mjs';

/**
 * Per project: `exports[p]` = {summary, replies: [reply | status], mixStatus: [reply | status],
 * sequences, estimate, folder, start, frames: {device: [status…]}, preview, analyze, clipFile (a
 * video served for every camera's preview clip)}. Shared:
 * `premiereVersions` {default, delay}.
 */
export function attachExport(state) {
  state.exports = {};
  state.premiereVersions = { default: 2027, delay: 0 };
  const timers = new Set();
  const later = (ms, fn) => {
    const t = setTimeout(() => {
      timers.delete(t);
      fn();
    }, ms);
    timers.add(t);
  };
  const scripted = (list, dflt) => (Array.isArray(list) && list.length > 1 ? list.shift() : Array.isArray(list) && list.length ? list[0] : dflt);

  function handle(req, res, url, cors, json, body) {
    const seg = url.pathname.split('/').slice(1).map(decodeURIComponent);
    if (seg[0] !== 'api') return false;
    const m = req.method;
    if (m === 'GET' && seg[1] === 'export' && seg[2] === 'premiere-versions') {
      const v = state.premiereVersions;
      const answer = () => json(200, { default: v.default, versions: [2027, 2026] });
      if (v.delay) later(v.delay, answer);
      else answer();
      return true;
    }
    if (seg[1] !== 'projects' || seg.length < 4) return false;
    const p = seg[2];
    const e = state.exports[p];
    if (!e) return false;
    const route = seg.slice(3).join('/');
    const reply = (r) => (typeof r === 'number' ? json(r, { detail: r === 404 ? 'No such job' : 'Export failed on the backend' }) : json(200, r));
    if (m === 'POST' && route === 'export/summary') json(200, e.summary ?? {});
    else if (m === 'POST' && route === 'export') reply(scripted(e.replies, { status: 'ok', output_path: '/Volumes/Show/export/premiere/export.xml', target: body?.target }));
    else if (m === 'GET' && route === 'mix/render-status' && e.mixStatus) reply(scripted(e.mixStatus, { status: 'running' }));
    else if (m === 'POST' && route === 'renders/sequences') {
      if (typeof e.sequences === 'number') json(e.sequences, { detail: 'sequences failed' });
      else json(200, { sequences: e.sequences ?? [] });
    } else if (m === 'POST' && route === 'renders/estimate') {
      const seqs = url.searchParams.getAll('sequences');
      const formats = url.searchParams.getAll('formats');
      const n = seqs.length * formats.length;
      const sizes = { '16:9': [1920, 1080], '9:16': [1080, 1920], '1:1': [1080, 1080], '4:5': [1080, 1350], '3:4': [1080, 1440], '4:3': [1440, 1080] };
      json(200, {
        folder: e.folder ?? '/Volumes/Show/Renders',
        available: true,
        free: 120e9,
        needed: n * 1.1e9,
        bytes: n * 1e9,
        outputs: formats.map((f) => ({ format: f, codec: 'H.264', width: sizes[f]?.[0] ?? 0, height: sizes[f]?.[1] ?? 0, audio: 'AAC 320 kbps' })),
        audio: 'mix',
        ...(e.estimate ?? {}),
      });
    } else if (m === 'POST' && route === 'renders/folder/pick') json(200, { folder: e.pickFolder ?? null });
    else if (m === 'POST' && route === 'renders') {
      const n = (body?.sequences?.length ?? 0) * (body?.formats?.length ?? 0);
      json(200, { jobs: Array.from({ length: n }, (_, i) => `render-${i + 1}`) });
    } else if (m === 'POST' && route === 'framing/analyze') {
      if (typeof e.analyze === 'number') json(e.analyze, { detail: 'analysis failed' });
      else json(200, e.analyze ?? { job_ids: [`frame-${body?.devices?.[0]}`] });
    } else if (m === 'POST' && route === 'framing/preview') json(200, e.preview ?? { cameras: {} });
    else if (m === 'POST' && seg[3] === 'framing' && seg[4] === 'frame' && seg.length === 6) {
      const step = (e.frames?.[seg[5]] ?? []).shift();
      if (typeof step === 'number') json(step, { detail: 'frame not ready' });
      else res.writeHead(200, { ...cors, 'Content-Type': 'image/png' }).end(proofPng(320, 180));
    } else if (m === 'GET' && seg[3] === 'framing' && seg[4] === 'clip') {
      if (e.clipFile) serveFile(req, res, e.clipFile, cors);
      else json(404, { detail: 'no clip' });
    }
    else return false;
    return true;
  }

  return {
    handle,
    close() {
      for (const t of timers) clearTimeout(t);
    },
  };
}
