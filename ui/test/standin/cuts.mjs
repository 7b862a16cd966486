// The stand-in's Cuts routes: the cut document (PUT scriptable: statuses, dropped connections,
// delays), sequences, the generate job and its stream, the colour bake (slow on request, with a
// renamed LUT id), LUTs, stills, proxy state and proxy jobs, and the session beat grid.
import { proofPng } from './sync.mjs';

/**
 * Per project: `cuts[p]` = {doc, put: [200 | status | "drop" | {delay, status}], grid,
 * generate: {events: [[name, data]], dropAfter, status: {job} }, bake: {delay, rename: [from, to]},
 * luts, proxyStatus}.
 */
export function attachCuts(state) {
  state.cuts = {};
  const streams = new Map();
  const timers = new Set();
  let nextJob = 1;

  const later = (ms, fn) => {
    const t = setTimeout(() => {
      timers.delete(t);
      fn();
    }, ms);
    timers.add(t);
  };

  function emit(project, event, data) {
    for (const res of streams.get(project) ?? []) res.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
  }

  /**
   * A job's event stream: the scripted `events` written at once with the job id (`onEvent` sees
   * each first), the connection dropped after `dropAfter` of them; later events come from `emit`.
   */
  function jobStream(p, res, cors, jobId, { events = [], dropAfter } = {}, onEvent = () => {}) {
    res.writeHead(200, { ...cors, 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    res.write(': open\n\n');
    const list = streams.get(p) ?? new Set();
    list.add(res);
    streams.set(p, list);
    res.on('close', () => list.delete(res));
    let sent = 0;
    for (const [event, data] of events) {
      if (dropAfter !== undefined && sent >= dropAfter) break;
      onEvent(event);
      res.write(`event: ${event}\ndata: ${JSON.stringify({ job_id: jobId, ...data })}\n\n`);
      sent++;
    }
    if (dropAfter !== undefined && sent >= dropAfter) later(20, () => res.destroy());
  }

  function handle(req, res, url, cors, json, body) {
    const seg = url.pathname.split('/').slice(1).map(decodeURIComponent);
    if (seg[0] !== 'api') return false;
    const m = req.method;
    if (seg[1] === 'pick-folder' && m === 'POST' && state.pickFolder !== undefined) {
      json(200, { path: state.pickFolder });
      return true;
    }
    if (seg[1] === 'luts' && seg.length === 2 && m === 'GET') {
      const c = state.cuts[url.searchParams.get('project') ?? ''];
      if (!c) return false;
      json(200, { luts: c.luts ?? [] });
      return true;
    }
    // the LUT library: the browser's pick answers `state.lutPick` ({entry}); a removal leaves every project's list
    if (seg[1] === 'luts' && seg[2] === 'library' && seg[3] === 'pick' && m === 'POST' && state.lutPick) {
      json(200, state.lutPick);
      return true;
    }
    if (seg[1] === 'luts' && seg[2] === 'library' && seg.length === 4 && m === 'DELETE') {
      for (const c of Object.values(state.cuts)) if (Array.isArray(c.luts)) c.luts = c.luts.filter((l) => l.id !== seg[3]);
      json(200, { ok: true });
      return true;
    }
    if (seg[1] !== 'projects' || seg.length < 4) return false;
    const p = seg[2];
    const c = state.cuts[p];
    if (!c) return false;
    const route = seg.slice(3).join('/');
    if (route === 'corvane/beatgrid/__session__' && m === 'GET') {
      if (c.grid) json(200, c.grid);
      else json(404, { detail: 'no grid' });
    } else if (route === 'engine/timeline' && m === 'POST' && c.engineTimeline) {
      json(200, c.engineTimeline);
    } else if (route === 'cuts' && m === 'POST') {
      json(200, { document: c.doc });
    } else if (route === 'cuts' && m === 'PUT') {
      const step = (c.put ?? []).shift() ?? 200;
      const spec = typeof step === 'object' ? step : { status: step };
      const answer = () => {
        if (spec.status === 'drop') return req.socket.destroy();
        if (spec.status === 409) return json(409, { detail: 'The cuts changed on disk.' });
        if (spec.status !== 200 && spec.status !== undefined) return json(spec.status, { detail: 'busy' });
        c.doc = body?.document ?? c.doc;
        json(200, { document: c.doc });
      };
      if (spec.delay) later(spec.delay, answer);
      else answer();
    } else if (route === 'cuts/sequences' && m === 'POST') {
      const id = `seq-${c.doc.sequences.length}`;
      c.doc = { ...c.doc, active_sequence: id, sequences: [...c.doc.sequences, { id, label: body?.label ?? id, cuts: [] }] };
      json(200, { document: c.doc });
    } else if (seg[3] === 'cuts' && seg[4] === 'sequences' && seg.length === 6 && m === 'DELETE') {
      c.doc = { ...c.doc, active_sequence: 'full', sequences: c.doc.sequences.filter((s) => s.id !== seg[5]) };
      json(200, { document: c.doc });
    } else if (route === 'cuts/generate' && m === 'POST') {
      const job = `gen-${nextJob++}`;
      c.lastJob = job;
      json(200, { job_id: job });
    } else if (route === 'cuts/generate-stream' && m === 'GET') {
      const g = c.generate ?? {};
      jobStream(p, res, cors, url.searchParams.get('job_id'), g, (event) => {
        if (event === 'gen_done' && g.result) c.doc = g.result;
      });
    } else if (route === 'cuts/generate-status' && m === 'GET') {
      json(200, c.generate?.status ?? { job: null });
    } else if (route === 'cuts/generate-cancel' && m === 'POST') {
      json(200, { ok: true });
      later(10, () => emit(p, 'gen_cancelled', { job_id: body?.job_id }));
    } else if (route === 'color/bake' && m === 'POST') {
      const b = c.bake ?? {};
      let color = body;
      if (b.rename) color = JSON.parse(JSON.stringify(body).split(JSON.stringify(b.rename[0])).join(JSON.stringify(b.rename[1])));
      const baked = {};
      for (const [dev, cc] of Object.entries(color?.cameras ?? {})) if (cc?.conversion) baked[dev] = { lut: cc.conversion, intensity: cc.intensity ?? 100 };
      const reply = { baked, color, detection: b.detection ?? {} };
      if (b.delay) later(b.delay, () => json(200, reply));
      else json(200, reply);
    } else if (seg[3] === 'cuts' && seg[4] === 'still' && m === 'GET') {
      res.writeHead(200, { ...cors, 'Content-Type': 'image/png' }).end(proofPng(320, 180));
    } else if (route === 'cuts/proxy-status' && m === 'GET') {
      json(200, c.proxyStatus ?? { cameras: [] });
    } else if (route === 'cuts/proxies/generate' && m === 'POST') {
      json(200, { job_id: `proxy-${nextJob++}` });
    } else if (route === 'cuts/proxies/stream' && m === 'GET') {
      // `c.proxyJob` = {events: [[name, data]…], dropAfter, status}: the job's stream and its status read
      jobStream(p, res, cors, url.searchParams.get('job_id'), c.proxyJob ?? {});
    } else if (route === 'cuts/proxies/status' && m === 'GET') {
      json(200, c.proxyJob?.status ?? { job: null });
    } else if (route === 'proxies/find' && m === 'POST') {
      json(200, c.findReply ?? { groups: [] });
    } else if (route === 'proxies/link' && m === 'POST') {
      json(200, { linked: Array.isArray(body?.links) ? body.links.length : 0 });
    } else return false;
    return true;
  }

  return {
    handle,
    emit,
    close() {
      for (const t of timers) clearTimeout(t);
      for (const set of streams.values()) for (const r of set) r.destroy();
    },
  };
}
