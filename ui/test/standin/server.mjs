// The stand-in backend for the web interface's tests and for the desktop program's smoke runs.
// It serves the API on one port and (optionally) the built bundle on another, as the desktop
// program does (cross-origin: CORS headers, preflights, Origin checked on mutating routes), and,
// as the real backend, answers only requests that carry a credential of its run's key ("<nonce>.<HMAC-SHA256
// of 'quarn-page:<nonce>'>" in the "X-Quarn-Auth" header, the "quarn_auth" query value, or a
// WebSocket subprotocol "quarn-auth.<credential>"); any other, on any path, gets 401. Every
// answer to a credential proves that it holds the key: the "X-Quarn-Proof" header (the digest of
// "quarn-backend:<nonce>"), the first event of an event stream ("quarn-proof") and the first
// message of a WebSocket ({"quarn_proof": …}). The challenge "GET /quarn/proof?nonce=…" is
// answered to anyone with the proof alone.
//
//   node test/standin/server.mjs --port 8765 [--dist dist --page-port 5174]
//
// Run so, the bundle's entry page learns the API's address and key before its own scripts run,
// as the desktop program's window tells them: http://127.0.0.1:5174/ is the interface in a
// browser. The key is QUARN_BACKEND_KEY when that is set (so that the development server's
// proxy can make credentials), else a fresh one.
import { createHmac, randomBytes, timingSafeEqual } from 'node:crypto';
import { createReadStream, existsSync, readFileSync, realpathSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { attachCutsVideo } from './cutsVideo.mjs';
import { attachLive } from './live.mjs';
import { attachSync } from './sync.mjs';
import { attachCuts } from './cuts.mjs';
import { attachAudio } from './audio.mjs';
import { attachHome } from './home.mjs';
import { attachXray } from './xray.mjs';
import { attachImport } from './import.mjs';
import { attachExport } from './export.mjs';
import { attachCrowd } from './crowd.mjs';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.woff2': 'font/woff2',
  '.m4a': 'audio/mp4',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.txt': 'text/plain; charset=utf-8',
};

const AUTH_HEADER = 'x-quarn-auth';
const AUTH_PARAM = 'quarn_auth';
const AUTH_PROTOCOL = 'quarn-auth.';
const PROOF_HEADER = 'X-Quarn-Proof';
const PROOF_PATH = '/quarn/proof';

/** HMAC-SHA256 of `text` under `key`, as lower-case hexadecimal. */
export function digest(key, text) {
  return createHmac('sha256', key).update(text).digest('hex');
}

/** A fresh credential under `key`, as the page makes one: {auth, proof}. */
export function credentialFor(key) {
  const nonce = randomBytes(16).toString('hex');
  return { auth: `${nonce}.${digest(key, `quarn-page:${nonce}`)}`, proof: digest(key, `quarn-backend:${nonce}`) };
}

/** The credentials a request carries: its header, its query value and its WebSocket subprotocols. */
function carriedCredentials(req, url) {
  const found = [req.headers[AUTH_HEADER], url.searchParams.get(AUTH_PARAM)];
  for (const p of String(req.headers['sec-websocket-protocol'] ?? '').split(','))
    if (p.trim().startsWith(AUTH_PROTOCOL)) found.push(p.trim().slice(AUTH_PROTOCOL.length));
  return found.filter((c) => typeof c === 'string');
}

function same(a, b) {
  const x = Buffer.from(a);
  const y = Buffer.from(b);
  return x.length === y.length && timingSafeEqual(x, y);
}

/** The proof of the first credential made with `key` that the request carries, or null. */
function proofFor(key, req, url) {
  for (const c of carriedCredentials(req, url)) {
    const dot = c.indexOf('.');
    const nonce = dot > 0 ? c.slice(0, dot) : '';
    if (nonce && same(c.slice(dot + 1), digest(key, `quarn-page:${nonce}`))) return digest(key, `quarn-backend:${nonce}`);
  }
  return null;
}

/**
 * Serves a built bundle read-only; paths outside the folder are refused. With `apiBase` (and
 * `apiKey`), the entry page sets `window.__QUARN_API_BASE__` (and `__QUARN_API_KEY__`) before any
 * of its own scripts.
 *
 * With `preludes` ({param, scripts(id)}), a page is known by a cookie: a request whose query
 * names it (`?<param>=<id>`) is answered with a redirect to the same address without it, setting
 * the cookie, and the entry page runs the page's scripts before any of its own (the scripts a
 * browser driver without init scripts of its own, as WebDriver, gives its page).
 */
export function pageServer(dist, { apiBase, apiKey, preludes } = {}) {
  const root = resolve(dist);
  return createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://x');
    if (preludes && url.searchParams.has(preludes.param)) {
      const id = url.searchParams.get(preludes.param);
      url.searchParams.delete(preludes.param);
      res.writeHead(302, { Location: url.pathname + url.search, 'Set-Cookie': `${preludes.param}=${encodeURIComponent(id)}; Path=/; SameSite=Strict` }).end();
      return;
    }
    const path = decodeURIComponent(url.pathname);
    const file = normalize(join(root, path === '/' ? 'index.html' : path));
    if (!file.startsWith(root + '/') || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
    const first = [];
    if (apiBase !== undefined) first.push(`window.__QUARN_API_BASE__ = ${JSON.stringify(apiBase)}; window.__QUARN_API_KEY__ = ${JSON.stringify(apiKey ?? '')};`);
    if (preludes) {
      const id = (req.headers.cookie ?? '').split(/;\s*/).find((c) => c.startsWith(`${preludes.param}=`))?.slice(preludes.param.length + 1);
      if (id) first.push(...preludes.scripts(decodeURIComponent(id)));
    }
    if (first.length > 0 && file === join(root, 'index.html')) {
      const tags = first.map((code) => `<script>${code.replace(/<\/script/gi, '<\\/script')}</script>`).join('');
      res.end(readFileSync(file, 'utf8').replace('<head>', `<head>${tags}`));
      return;
    }
    createReadStream(file).pipe(res);
  });
}

/**
 * The API stand-in. `state.projects` is the list reply; `state.projectsMode` is "ok", a
 * status number, "drop" (the connection is destroyed) or "hang" (no answer). `key` is the run's
 * key (a fresh one by default); requests without it are answered 401 and kept in
 * `state.refused`, never in `state.log`.
 */
export function apiServer({ allowedOrigins = [], key = randomBytes(32).toString('hex') } = {}) {
  const keyed = (req, url) => proofFor(key, req, url);
  const state = {
    refused: [],
    projects: [],
    notices: [],
    projectsMode: 'ok',
    log: [],
    // project name -> document (POST /api/projects/{p}); a number answers that status
    documents: {},
    // path -> {name, converted} for POST /api/projects/open; absent paths answer 404
    openPaths: {},
    // project name -> job records of GET /api/projects/{p}/jobs
    jobs: {},
    // project name -> fields of its open job ({state, phase, progress, error, result}),
    // listed with the id the last POST /api/projects/{p}/open gave
    openJobs: {},
    // running imports of GET /api/ingest/active; a number answers that status
    imports: [],
    stopwatch: {},
    features: { autoReframe: false, crowd: false },
    // {status, body} of POST /api/report-bug
    reportReply: { status: 200, body: { reportId: 'R-1', documentIncluded: true } },
    devMode: false,
    // project name -> {runs: [...], <run id>: profile} for the developer profile reads
    profiles: {},
    // the id of the last open job handed out
    lastOpenJob: null,
  };
  let nextJob = 1;
  const openIds = {};
  const hanging = new Set();

  const server = createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://x');
    const origin = req.headers.origin;
    const cors = origin && allowedOrigins.includes(origin)
      ? { 'Access-Control-Allow-Origin': origin, Vary: 'Origin' }
      : {};
    if (req.method === 'OPTIONS') {
      res.writeHead(204, {
        ...cors,
        'Access-Control-Allow-Methods': 'GET, POST, PUT, PATCH, DELETE',
        'Access-Control-Allow-Headers': 'Content-Type, X-Quarn-Auth',
        'Access-Control-Max-Age': '600',
      }).end();
      return;
    }
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      if (req.method === 'GET' && url.pathname === PROOF_PATH) {
        const nonce = url.searchParams.get('nonce');
        res.writeHead(nonce ? 200 : 400, { ...cors, 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
        res.end(JSON.stringify(nonce ? { proof: digest(key, `quarn-backend:${nonce}`) } : { detail: 'The challenge names no nonce' }));
        return;
      }
      const proof = keyed(req, url);
      if (!proof) {
        state.refused.push({ method: req.method, path: url.pathname, t: Date.now() });
        res.writeHead(401, { ...cors, 'Content-Type': 'application/json' }).end(JSON.stringify({ detail: "The request does not carry this run's credential" }));
        return;
      }
      // Every answer proves that the backend wrote it: its header, and an event stream's first event.
      res.setHeader(PROOF_HEADER, proof);
      if (cors['Access-Control-Allow-Origin']) res.setHeader('Access-Control-Expose-Headers', PROOF_HEADER);
      const writeHead = res.writeHead.bind(res);
      res.writeHead = (...args) => {
        // (a route that exposes headers of its own exposes the proof as well)
        const headers = args.find((a, i) => i > 0 && a && typeof a === 'object');
        const expose = headers && Object.keys(headers).find((k) => k.toLowerCase() === 'access-control-expose-headers');
        if (expose) headers[expose] = `${headers[expose]}, ${PROOF_HEADER}`;
        const out = writeHead(...args);
        if (/^text\/event-stream/.test(String(res.getHeader('Content-Type') ?? ''))) res.write(`event: quarn-proof\ndata: ${proof}\n\n`);
        return out;
      };
      url.searchParams.delete(AUTH_PARAM);
      let parsed = body;
      try {
        parsed = body ? JSON.parse(body) : undefined;
      } catch {
        // kept as text
      }
      state.log.push({ method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), body: parsed, t: Date.now() });
      const json = (status, value) => {
        res.writeHead(status, { ...cors, 'Content-Type': 'application/json' }).end(JSON.stringify(value));
      };
      if (req.method !== 'GET' && origin && !allowedOrigins.includes(origin)) {
        json(403, { detail: 'origin refused' });
        return;
      }
      if (req.method === 'GET' && url.pathname === '/api/projects') {
        const mode = state.projectsMode;
        if (mode === 'drop') {
          req.socket.destroy();
          return;
        }
        if (mode === 'hang') {
          hanging.add(res);
          return;
        }
        if (typeof mode === 'number') {
          res.writeHead(mode, cors).end();
          return;
        }
        json(200, { projects: state.projects, notices: state.notices });
        return;
      }
      if (req.method === 'POST' && url.pathname === '/api/client-log') {
        json(200, { status: 'ok' });
        return;
      }
      if (exportRoutes.handle(req, res, url, cors, json, parsed)) return;
      if (cuts.handle(req, res, url, cors, json, parsed)) return;
      if (crowd.handle(req, res, url, cors, json, parsed)) return;
      if (audio.handle(req, res, url, cors, json, parsed)) return;
      if (sync.handle(req, res, url, cors, json, parsed)) return;
      if (ingest.handle(req, res, url, cors, json, parsed)) return;
      if (home.handle(req, res, url, cors, json, parsed)) return;
      if (xray.handle(req, res, url, cors, json, parsed)) return;
      if (shellRoute(req.method, url.pathname, parsed, json, url)) return;
      if (cutsVideo.handle(req, res, url, cors, json, parsed)) return;
      if (live.handle(req, res, url, cors, json)) return;
      json(404, { detail: 'Not Found' });
    });
  });

  /** The routes the frame uses: opening, documents, jobs, imports, bug reports, developer mode. */
  function shellRoute(method, path, body, json, url) {
    const seg = path.split('/').slice(1).map(decodeURIComponent);
    if (seg[0] !== 'api') return false;
    const [, a, p, c, d, e] = seg;
    const post = method === 'POST';
    if (post && a === 'projects' && p === 'open' && seg.length === 3) {
      const hit = state.openPaths[body?.path];
      if (hit) json(200, hit);
      else json(404, { detail: `No project file at ${body?.path}` });
    } else if (post && a === 'projects' && seg.length === 3) {
      const doc = state.documents[p];
      if (typeof doc === 'number') json(doc, { detail: { error: 'project_unreachable', path: '/Volumes/X', message: 'The drive is not mounted' } });
      else if (doc) json(200, doc);
      else json(404, { detail: 'Project not found' });
    } else if (post && a === 'projects' && c === 'open' && seg.length === 4) {
      openIds[p] = `open-${nextJob++}`;
      state.lastOpenJob = openIds[p];
      json(200, { job_id: openIds[p] });
    } else if (method === 'GET' && a === 'projects' && c === 'jobs') {
      const open = state.openJobs[p] && openIds[p] ? [{ id: openIds[p], kind: 'project.open', project: p, label: 'Opening project', ...state.openJobs[p] }] : [];
      json(200, { jobs: [...open, ...(state.jobs[p] ?? [])] });
    } else if (post && a === 'projects' && (c === 'reveal' || c === 'probe-backfill') && seg.length === 4) {
      json(200, {});
    } else if (method === 'GET' && a === 'projects' && c === 'corvane' && d === 'stopwatch') {
      json(200, { cameras: state.stopwatch[p] ?? [] });
    } else if (post && a === 'projects' && c === 'ingest' && e === 'pause') {
      json(200, { status: 'paused' });
    } else if (method === 'GET' && a === 'ingest' && p === 'active') {
      if (typeof state.imports === 'number') json(state.imports, { detail: 'ingest listing failed' });
      else json(200, { imports: url.searchParams.get('include_paused') ? state.imports : state.imports.filter((i) => i.status !== 'paused') });
    } else if (post && a === 'about') {
      json(200, { features: state.features, brand: 'Ruxo', version: '0.4.0', machineId: 'M-1', devices: [] });
    } else if (post && a === 'report-bug') {
      json(state.reportReply.status, state.reportReply.body);
    } else if (method === 'GET' && a === 'dev' && p === 'profile' && seg.length === 4) {
      json(200, { runs: state.profiles[c]?.runs ?? [] });
    } else if (method === 'GET' && a === 'dev' && p === 'profile' && seg.length === 5) {
      const run = state.profiles[c]?.[d];
      if (run) json(200, run);
      else json(404, { detail: 'no such run' });
    } else if (method === 'GET' && a === 'dev' && p === 'mocks') {
      if (state.devMode) json(200, { mocks: [] });
      else json(404, { detail: 'Not Found' });
    } else {
      return false;
    }
    return true;
  }

  const live = attachLive(server, state, keyed);
  const sync = attachSync(state);
  const cuts = attachCuts(state);
  const audio = attachAudio(state);
  const cutsVideo = attachCutsVideo(state);
  const home = attachHome(state);
  const xray = attachXray(state);
  const ingest = attachImport(state);
  const exportRoutes = attachExport(state);
  const crowd = attachCrowd(state);

  return {
    server,
    key,
    state,
    live,
    sync,
    cuts,
    audio,
    xray,
    crowd,
    requests: (path) => state.log.filter((r) => r.path === path),
    close: () => {
      live.close();
      sync.close();
      cuts.close();
      audio.close();
      home.close();
      ingest.close();
      exportRoutes.close();
      crowd.close();
      for (const r of hanging) r.destroy();
      server.closeAllConnections?.();
      return new Promise((ok) => server.close(() => ok()));
    },
  };
}

export function listen(server, port = 0) {
  return new Promise((ok) => server.listen(port, '127.0.0.1', () => ok(server.address().port)));
}

// Started as a program (not imported by a test): the module's own URL is the file node ran,
// compared as URLs, so that a path with a space or a letter beyond ASCII (percent-encoded in the
// URL) or a link to the file still reads as this one.
const startedAs = (() => {
  try {
    return process.argv[1] ? pathToFileURL(realpathSync(process.argv[1])).href : '';
  } catch {
    return '';
  }
})();
if (import.meta.url === startedAs) {
  const arg = (name, dflt) => {
    const i = process.argv.indexOf(name);
    return i >= 0 ? process.argv[i + 1] : dflt;
  };
  const port = Number(arg('--port', '8765'));
  const dist = arg('--dist');
  const pagePort = Number(arg('--page-port', '5174'));
  const api = apiServer({
    allowedOrigins: [`http://127.0.0.1:${pagePort}`, 'http://127.0.0.1:5173'],
    ...(process.env.QUARN_BACKEND_KEY ? { key: process.env.QUARN_BACKEND_KEY } : {}),
  });
  await listen(api.server, port);
  console.log(`stand-in backend on http://127.0.0.1:${port}`);
  if (dist) {
    await listen(pageServer(dist, { apiBase: `http://127.0.0.1:${port}`, apiKey: api.key }), pagePort);
    console.log(`bundle on http://127.0.0.1:${pagePort}`);
  }
}
