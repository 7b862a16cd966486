// The stand-in's Home and notification routes: project create/delete and covers, the picker
// fallbacks, the reference library, the project media panel (sources, relink search with
// delay and abort, commit, direct relink with scripted mismatches, source removal) and
// ingest resume. Every request is in the server's log.

const COVER_SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="160" height="100"><rect width="160" height="100" fill="#4a6fa5"/><circle cx="120" cy="30" r="14" fill="#f2b84b"/></svg>';

export function attachHome(state) {
  Object.assign(state, {
    // POST /api/projects: null creates; {status, detail} refuses with that reply
    createReply: null,
    // project name -> failures before its cover answers
    coverFails: {},
    coverTries: {},
    // the project-file picker's fallback: the path answered (null = cancelled), or {status};
    // the folder picker answers `pickFolder` (a path or null, shared with the Cuts routes)
    pickProjectFile: { path: null },
    pickDelayMs: 0,
    albums: [],
    albumTracks: {},
    // fingerprint status replies in order; the last one repeats
    fingerprints: [{ jobs: [] }],
    importReply: { tracks_added: 0 },
    albumDeleteStatus: 200,
    // project name -> media sources document
    media: {},
    mediaStatus: 200,
    mediaDelayMs: 0,
    // POST …/ingest/{job}/resume answers this status
    resumeStatus: 200,
    mediaInFlight: 0,
    mediaMaxInFlight: 0,
    // relink search: {reply, delayMs}; the log records aborts
    relinkSearch: { reply: { search_id: 's1', reason: null, sources: [] }, delayMs: 0 },
    relinkAborted: 0,
    // direct relink replies in order ({status, body}); the last one repeats
    relinkReplies: [{ status: 200, body: { relinked: 1, more: 0, volume: 'T7' } }],
  });
  const pending = new Set();

  function handle(req, res, url, cors, json, body) {
    const seg = url.pathname.split('/').slice(1).map(decodeURIComponent);
    if (seg[0] !== 'api') return false;
    const [, a, p, c, d, e] = seg;
    const m = req.method;
    const later = (fn, ms) => {
      if (!ms) return fn();
      const t = setTimeout(() => (pending.delete(t), fn()), ms);
      pending.add(t);
    };
    if (m === 'POST' && a === 'projects' && seg.length === 2) {
      const r = state.createReply;
      if (r) return json(r.status, { detail: r.detail }), true;
      const name = body?.name;
      state.projects.push({ name, cameras: 0, tracks: 0, size: 0, pipeline_status: {}, missing: false, qn_path: `${body?.location}/${name}/${name}.qn`, cover: false, last_opened: Date.now() / 1000 });
      state.documents[name] ??= { name, cameras: [], audio_sources: [], sources: [], sync_data: { synced: false } };
      state.openJobs[name] ??= { state: 'done', result: { name } };
      json(200, { name });
      return true;
    }
    if (m === 'DELETE' && a === 'projects' && seg.length === 3) {
      state.projects = state.projects.filter((x) => x.name !== p);
      json(200, { status: 'removed' });
      return true;
    }
    if (m === 'GET' && a === 'projects' && c === 'cover' && seg.length === 4) {
      const tries = (state.coverTries[p] = (state.coverTries[p] ?? 0) + 1);
      if (tries <= (state.coverFails[p] ?? 0)) json(404, { detail: 'no cover' });
      else res.writeHead(200, { ...cors, 'Content-Type': 'image/svg+xml' }).end(COVER_SVG);
      return true;
    }
    if (m === 'POST' && (a === 'pick-folder' || a === 'pick-project-file') && seg.length === 2) {
      const r = a === 'pick-folder' ? { path: state.pickFolder ?? null } : state.pickProjectFile;
      later(() => (r.status ? json(r.status, { detail: 'picker failed' }) : json(200, { path: r.path })), state.pickDelayMs);
      return true;
    }
    if (m === 'POST' && a === 'reveal-path') return json(200, {}), true;
    if (a === 'catalog') return catalog(m, seg, res, cors, json, body);
    if (a === 'projects' && c === 'media') return media(m, seg, res, json, later);
    if (m === 'POST' && a === 'projects' && c === 'ingest' && e === 'resume') {
      if (state.resumeStatus !== 200) json(state.resumeStatus, { detail: 'The card is not in the reader' });
      else json(200, { status: 'running', job_id: d });
      return true;
    }
    if (m === 'DELETE' && a === 'projects' && c === 'sources' && seg.length === 5) return json(200, { status: 'removed' }), true;
    if (m === 'POST' && a === 'projects' && c === 'sources' && e === 'reveal') return json(200, {}), true;
    return false;
  }

  function catalog(m, seg, res, cors, json, body) {
    const [, , b, id, f] = seg;
    if (m === 'POST' && b === 'albums' && seg.length === 3) json(200, { albums: state.albums });
    else if (m === 'GET' && b === 'fingerprint-status') json(200, state.fingerprints.length > 1 ? state.fingerprints.shift() : state.fingerprints[0]);
    else if (m === 'POST' && b === 'albums' && id === 'import') json(200, state.importReply);
    else if (m === 'POST' && b === 'albums' && f === 'tracks') json(200, { tracks: state.albumTracks[id] ?? [] });
    else if (m === 'POST' && b === 'albums' && (f === 'add-tracks' || f === 'cover')) json(200, { status: 'ok' });
    else if (m === 'PATCH' && b === 'albums' && seg.length === 4) {
      const al = state.albums.find((x) => String(x.id) === id);
      if (al) Object.assign(al, { name: body?.name, artist: body?.artist });
      json(200, al ?? {});
    } else if (m === 'DELETE' && b === 'albums' && seg.length === 4) {
      if (state.albumDeleteStatus !== 200) json(state.albumDeleteStatus, { detail: 'delete failed' });
      else {
        state.albums = state.albums.filter((x) => String(x.id) !== id);
        json(200, { status: 'deleted' });
      }
    } else return false;
    return true;
  }

  function media(m, seg, res, json, later) {
    const [, , p, , what, d] = seg;
    if (m === 'POST' && what === 'sources') {
      // the document is read when the reply is written, so a test can change it meanwhile;
      // the reads under way at once are counted (a poller must never overlap its reads)
      state.mediaInFlight++;
      state.mediaMaxInFlight = Math.max(state.mediaMaxInFlight, state.mediaInFlight);
      res.on('close', () => state.mediaInFlight--);
      later(() => {
        if (res.destroyed) return;
        if (state.mediaStatus !== 200) json(state.mediaStatus, { detail: 'media read failed' });
        else json(200, state.media[p] ?? { groups: [] });
      }, state.mediaDelayMs);
    } else if (m === 'POST' && what === 'relink' && d === 'search') {
      // a client that gives up closes the connection before the reply is written
      res.on('close', () => {
        if (!res.writableEnded) state.relinkAborted++;
      });
      later(() => {
        if (!res.destroyed) json(200, state.relinkSearch.reply);
      }, state.relinkSearch.delayMs);
    } else if (m === 'POST' && what === 'relink' && d === 'commit') json(200, { relinked: 1 });
    else if (m === 'POST' && what === 'relink' && seg.length === 5) {
      const r = state.relinkReplies.length > 1 ? state.relinkReplies.shift() : state.relinkReplies[0];
      json(r.status, r.body);
    } else return false;
    return true;
  }

  return {
    handle,
    close() {
      for (const t of pending) clearTimeout(t);
      pending.clear();
    },
  };
}
