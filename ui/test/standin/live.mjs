// The stand-in's live side: the jobs event stream, the WebSocket (with refused upgrades and
// an attempt log) and the job, engine-playback and volume routes the live channels use.
import { WebSocketServer } from 'ws';

/**
 * `keyed(req, url)`: the proof of the run's key for the credential the request carries, or null
 * (an upgrade without one gets 401); a socket's first message carries that proof.
 */
export function attachLive(server, state, keyed) {
  Object.assign(state, {
    streamJobs: [],
    volumes: [],
    renewWithinS: 60,
    wsMode: 'ok',
    wsAttempts: [],
  });
  const streams = new Set();
  const sockets = new Set();
  // the page offers "quarn" and its credential as subprotocols; the server chooses "quarn"
  const wss = new WebSocketServer({ noServer: true, handleProtocols: (offered) => (offered.has('quarn') ? 'quarn' : false) });

  server.on('upgrade', (req, socket, head) => {
    const url = new URL(req.url ?? '/', 'http://x');
    const path = url.pathname;
    const proof = keyed(req, url);
    if (!proof) {
      state.refused.push({ method: 'UPGRADE', path, t: Date.now() });
      socket.end('HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n\r\n');
      return;
    }
    const refused = state.wsMode === 'refuse';
    if (path === '/ws') state.wsAttempts.push({ t: Date.now(), refused });
    if (path !== '/ws' || refused) {
      socket.end('HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n');
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      ws.send(JSON.stringify({ quarn_proof: proof }));
      sockets.add(ws);
      ws.on('close', () => sockets.delete(ws));
    });
  });

  const send = (res, event, data) => res.write(`event: ${event}\ndata: ${typeof data === 'string' ? data : JSON.stringify(data)}\n\n`);

  /** Handles a live route; false for any other request. */
  function handle(req, res, url, cors, json) {
    const p = url.pathname;
    if (req.method === 'GET' && p === '/api/jobs/events') {
      res.writeHead(200, { ...cors, 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store', Connection: 'keep-alive' });
      res.write('retry: 1000\n\n');
      send(res, 'jobs.snapshot', { jobs: state.streamJobs });
      streams.add(res);
      res.on('close', () => streams.delete(res));
      return true;
    }
    let m;
    if (req.method === 'POST' && (m = p.match(/^\/api\/jobs\/([^/]+)\/cancel$/))) {
      json(200, { status: 'cancelling', job_id: decodeURIComponent(m[1]) });
      return true;
    }
    if (req.method === 'POST' && /^\/api\/projects\/[^/]+\/engine\/playback$/.test(p)) {
      json(200, { renew_within_s: state.renewWithinS });
      return true;
    }
    if (req.method === 'POST' && /^\/api\/projects\/[^/]+\/media\/volumes$/.test(p)) {
      json(200, state.volumes);
      return true;
    }
    return false;
  }

  return {
    handle,
    /** Sends one named event ("jobs.snapshot", "job.upsert", "job.done" or raw text) to every open stream. */
    pushJob(event, data) {
      for (const r of streams) send(r, event, data);
    },
    endJobs() {
      for (const r of streams) r.end();
      streams.clear();
    },
    streams: () => streams.size,
    wsPush(message) {
      for (const ws of sockets) ws.send(typeof message === 'string' ? message : JSON.stringify(message));
    },
    wsClose() {
      for (const ws of sockets) ws.terminate();
    },
    sockets: () => sockets.size,
    close() {
      for (const r of streams) r.destroy();
      for (const ws of sockets) ws.terminate();
      wss.close();
    },
  };
}
