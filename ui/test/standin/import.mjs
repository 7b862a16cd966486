// The stand-in's Import routes: mounted volumes (a list per poll, the last one repeating), the
// ingest start with scripted refusals (every failure the screen words), ingest jobs that move on
// one step per read, card sections, Sony and Zoom sessions, card-layout reports, the classification of dropped paths, the project's sources
// with relinked announcements, renames, reorders, the import destination and the audio warm-up.
// Every request is in the server's log.

const STEPS = ['queued', 'scanning', 'copying', 'copying', 'verifying', 'done'];

export function attachImport(state) {
  state.ingest = {
    // lists of volumes, one per poll; the last one repeats
    volumes: [[]],
    // start replies in order ({status, detail} or {status: 500, html: true}); empty answers OK
    startReplies: [],
    // an answer to a start waits this long (read again while it waits)
    startDelayMs: 0,
    // project name -> ingest jobs (the OK starts add theirs)
    jobs: {},
    // the sections reply of POST …/ingest/sections
    sections: { kind: 'sessions', sections: [] },
    // path -> classification item of POST /api/import/selection (default: a folder on another disk)
    classify: {},
    // project name -> sources; relinked announcements of the next listing
    sources: {},
    relinked: [],
    // the `folder` field of a rename reply ("renamed", "deferred" or "kept")
    renameFolder: 'renamed',
    warmup: { status: 'started' },
    // the sessions of a multi-session Sony card (POST /api/volumes/{name}/sony-sessions)
    sonySessions: { sessions: [] },
    // the recording sessions of an audio recorder (POST /api/volumes/{name}/zoom-sessions)
    zoomSessions: { sessions: [] },
    // card-layout report replies in order ({status, body}); empty answers OK
    layoutReplies: [],
  };
  const s = state.ingest;
  let nextJob = 1;
  const pending = new Set();

  function handle(req, res, url, cors, json, body) {
    const seg = url.pathname.split('/').slice(1).map(decodeURIComponent);
    if (seg[0] !== 'api') return false;
    const [, a, p, c, d, e] = seg;
    const m = req.method;
    if (m === 'POST' && a === 'volumes' && seg.length === 2) {
      json(200, { volumes: s.volumes.length > 1 ? s.volumes.shift() : s.volumes[0] });
    } else if (m === 'POST' && a === 'volumes' && c === 'sony-sessions') {
      json(200, s.sonySessions);
    } else if (m === 'POST' && a === 'volumes' && c === 'zoom-sessions') {
      json(200, s.zoomSessions);
    } else if (m === 'POST' && a === 'report-card-layout') {
      const r = s.layoutReplies.shift() ?? { status: 200, body: { status: 'ok' } };
      json(r.status, r.body);
    } else if (m === 'POST' && a === 'eject-volume') {
      json(200, { status: 'ejected' });
    } else if (m === 'POST' && a === 'import' && p === 'selection') {
      const items = (body?.paths ?? []).map((path) => s.classify[path] ?? { path, kind: 'folder', on_project_disk: false, volume_label: null });
      json(200, { items });
    } else if (a !== 'projects' || !p) {
      return false;
    } else if (m === 'POST' && c === 'ingest' && d === 'start') {
      // The delay is read again while the answer waits: a test holds a start with a long
      // delay and lets it go with 0 once it has seen what the page does meanwhile.
      const since = Date.now();
      const answerWhenDue = () => {
        if (Date.now() - since >= s.startDelayMs) return start(p, body, res, cors, json);
        const t = setTimeout(() => (pending.delete(t), answerWhenDue()), 20);
        pending.add(t);
      };
      answerWhenDue();
    } else if (m === 'POST' && c === 'ingest' && d === 'jobs') {
      const jobs = (s.jobs[p] ??= []);
      json(200, { jobs: jobs.map((j) => ({ ...j })) });
      for (const j of jobs) {
        if (j.status === 'paused' || j.status === 'cancelled' || j.status === 'done') continue;
        j.step = Math.min((j.step ?? 0) + 1, STEPS.length - 1);
        j.status = STEPS[j.step];
        j.percent = Math.round((100 * j.step) / (STEPS.length - 1));
      }
    } else if (m === 'POST' && c === 'ingest' && d === 'sections') {
      json(200, s.sections);
    } else if (m === 'POST' && c === 'ingest' && (e === 'cancel' || e === 'eject')) {
      const j = (s.jobs[p] ?? []).find((x) => x.id === d);
      if (j && e === 'cancel') j.status = 'cancelled';
      json(200, { status: e === 'cancel' ? 'cancelled' : 'ejected' });
    } else if (m === 'POST' && c === 'sources' && seg.length === 4) {
      json(200, { sources: s.sources[p] ?? [], relinked: s.relinked.splice(0) });
    } else if (m === 'POST' && c === 'sources' && (d === 'link' || d === 'copy-selection' || d === 'copy')) {
      json(200, { status: 'ok' });
    } else if (m === 'PUT' && (c === 'import-destination' || ((c === 'cameras' || c === 'audio-sources') && d === 'reorder'))) {
      json(200, { status: 'ok' });
    } else if (m === 'PUT' && c === 'devices' && e === 'rename') {
      json(200, { status: 'ok', folder: s.renameFolder });
    } else if (m === 'POST' && c === 'corvane' && d === 'audio' && e === 'warmup') {
      json(200, s.warmup);
    } else {
      return false;
    }
    return true;
  }

  function start(p, body, res, cors, json) {
    const r = s.startReplies.shift();
    if (r && !(r.detail?.code === 'already_imported' && body?.force === true)) {
      if (r.html) res.writeHead(r.status, { ...cors, 'Content-Type': 'text/html' }).end('<html><body>Internal Server Error</body></html>');
      else json(r.status, { detail: r.detail });
      return;
    }
    const id = `ingest-${nextJob++}`;
    const device_name = body?.device_name ?? String(body?.source_path ?? '').split('/').filter(Boolean).pop() ?? 'Source';
    (s.jobs[p] ??= []).push({ id, source_path: body?.source_path, source_fingerprint: null, device_name, status: 'queued', percent: 0, section_id: body?.section_id ?? null, step: 0 });
    json(200, { job_id: id, device_name });
  }

  return {
    handle,
    close() {
      for (const t of pending) clearTimeout(t);
      pending.clear();
    },
  };
}
