// "Night" (the Audio fixture: cameras Cam A and Cam B) with a cuts document of one cut and a
// proxy status where Cam A has its proxy, for the cases that need its Cuts screen too.
//
// Started as a program, it is the backend of a desktop window's test: the API stand-in on
// `--port` with the run's key (QUARN_BACKEND_KEY), trusting the window's page origin, with
// Night seeded; it prints its address once it listens.
import { realpathSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import { seedNight } from './audio.mjs';
import { apiServer, listen } from './server.mjs';

/** Seeds Night and its Cuts screen's routes into the stand-in's state `s`. */
export function seedNightWithCuts(s) {
  seedNight(s);
  s.features = { autoReframe: false, crowd: false };
  s.cuts.Night = {
    doc: { active_sequence: 'full', sequences: [{ id: 'full', label: 'Full set', cuts: [{ t_start_sec: 0, device_id: 'camA', zoom: null }] }] },
    put: [],
    grid: { beats: [], bars: [], drops: [] },
    luts: [],
    proxyStatus: { cameras: [{ device_id: 'camA', name: 'Cam A', has_proxy: true }, { device_id: 'camB', name: 'Cam B', has_proxy: false }] },
  };
}

const startedAs = (() => {
  try {
    return process.argv[1] ? pathToFileURL(realpathSync(process.argv[1])).href : '';
  } catch {
    return '';
  }
})();
if (import.meta.url === startedAs) {
  const i = process.argv.indexOf('--port');
  const port = Number(i >= 0 ? process.argv[i + 1] : '8765');
  const api = apiServer({
    allowedOrigins: ['quarn://localhost'],
    ...(process.env.QUARN_BACKEND_KEY ? { key: process.env.QUARN_BACKEND_KEY } : {}),
  });
  seedNightWithCuts(api.state);
  await listen(api.server, port);
  console.log(`stand-in backend with Night on http://127.0.0.1:${port}`);
}
