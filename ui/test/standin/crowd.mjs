// The stand-in's crowd routes: the crowd sample library (list, file, kind, music removal with
// held and out-of-order replies, reclean, trim context with its source audio, extend preview,
// extend, delete), the crowd-mic scan (harvest) with its audition and save, and crowd clip
// generation. Every route has a scripted mode in `state.crowd.modes[<route>]`: absent or "ok",
// a status number, {status, body}, "drop" or "hold" (answered by `release`). Requests are in
// `state.log` like every other route.
import { scripted, wav } from './audio.mjs';

/** The library the tests start from: cheers of three lengths, a roar, a whistle and applause. */
export function crowdLibrary() {
  const s = (id, name, kind, duration_sec, extra = {}) => ({
    id, name, kind, size: 'm', duration_sec, origin_project: 'Night', has_cleaned: true, clean_reason: null, music_removal_amount: 0.5, version: 1, ...extra,
  });
  return [
    s('ab12', 'Docks Cheer 4:10', 'cheer', 6, { path: '/v/crowd/user/ab12.wav' }),
    s('cd34', 'Docks Roar 12:02', 'roar', 8),
    s('ef56', 'Vienna Cheer 1:05', 'cheer', 10, { origin_project: 'Vienna', has_cleaned: false, clean_reason: 'no_reference' }),
    s('gh78', 'Whistle 3:30', 'whistle', 3),
    s('ij90', 'Applause 0:40', 'applause', 5),
  ];
}

/** A scan with three kinds of moments and the diagnostics of the level detector. */
export function harvestReply() {
  return {
    windows: [
      { start_sec: 443.2, end_sec: 449.0, kind: 'cheer', confidence: 0.9, crowd_rms_db: -18 },
      { start_sec: 178.5, end_sec: 183.0, kind: 'singing', confidence: 0.7, crowd_rms_db: -24 },
      { start_sec: 301.0, end_sec: 309.0, kind: 'applause', confidence: 0.6, crowd_rms_db: -21 },
      { start_sec: 58.0, end_sec: 61.0, kind: 'cheer', confidence: 0.5, crowd_rms_db: -14 },
    ],
    rendered_stems: true,
    diagnostics: { detector: 'levels', control_device: 'desk', loud_windows: 4, loud_in_music_gaps: 2 },
  };
}

export function attachCrowd(state) {
  state.crowd = { samples: crowdLibrary(), modes: {}, harvest: harvestReply(), trimContext: {}, reclean: {}, extend: {}, generate: null, aborted: {} };
  const held = new Map(); // route name → [answer functions]

  /** Answers by the route's scripted mode; `ok` runs for "ok". */
  function reply(name, req, res, json, ok) {
    const modes = state.crowd.modes;
    let mode = modes[name];
    if (Array.isArray(mode)) mode = mode.length > 1 ? mode.shift() : mode[0];
    scripted(mode, req, json, ok, (release) => {
      if (!held.has(name)) held.set(name, []);
      // a request the page gave up on (its connection closed unanswered) is counted
      res.on('close', () => {
        if (!res.writableEnded) state.crowd.aborted[name] = (state.crowd.aborted[name] ?? 0) + 1;
      });
      held.get(name).push(release);
    });
  }

  function handle(req, res, url, cors, json, body) {
    const seg = url.pathname.split('/').slice(1).map(decodeURIComponent);
    if (seg[0] !== 'api') return false;
    const m = req.method;
    const c = state.crowd;
    const audio = (seconds) => res.writeHead(200, { ...cors, 'Content-Type': 'audio/wav' }).end(wav('sine', Math.min(3, Math.max(0.1, seconds))));
    if (seg[1] === 'mix' && seg[2] === 'crowd-samples') {
      const id = seg[3];
      const sample = c.samples.find((s) => s.id === id);
      const rest = seg.slice(4).join('/');
      if (seg.length === 3 && m === 'POST') reply('list', req, res, json, () => json(200, { samples: c.samples }));
      else if (!sample) json(404, { detail: 'No such sample' });
      else if (m === 'GET' && rest === 'file') audio(sample.duration_sec);
      else if (m === 'PATCH' && rest === '') {
        reply('kind', req, res, json, () => {
          sample.kind = body?.kind;
          json(200, sample);
        });
      } else if (m === 'PATCH' && rest === 'music-removal') {
        const amount = body?.amount;
        reply('music-removal', req, res, json, () => {
          sample.music_removal_amount = amount;
          json(200, { ...sample, music_removal_amount: amount });
        });
      } else if (m === 'POST' && rest === 'reclean') {
        reply('reclean', req, res, json, () => {
          Object.assign(sample, c.reclean, { version: Number(sample.version ?? 0) + 1 });
          json(200, sample);
        });
      } else if (m === 'POST' && rest === 'trim-context') {
        reply('trim-context', req, res, json, () =>
          json(200, {
            trimmable: true,
            context_start_sec: 0,
            context_end_sec: 20,
            start_sec: 6,
            end_sec: 6 + sample.duration_sec,
            source_url: `/api/mix/crowd-samples/${encodeURIComponent(id)}/source`,
            ...c.trimContext,
          }),
        );
      } else if (m === 'GET' && rest === 'source') reply('source', req, res, json, () => audio(20));
      else if (m === 'POST' && rest === 'extend-preview') {
        const len = sample.duration_sec + Number(url.searchParams.get('pre_sec') ?? 0) + Number(url.searchParams.get('post_sec') ?? 0);
        reply('extend-preview', req, res, json, () => audio(len));
      } else if (m === 'POST' && rest === 'extend') {
        reply('extend', req, res, json, () => {
          const duration_sec = Math.round((sample.duration_sec + Number(body?.extend_pre_sec ?? 0) + Number(body?.extend_post_sec ?? 0)) * 1e6) / 1e6;
          Object.assign(sample, { duration_sec, has_cleaned: true, clean_reason: null }, c.extend, { version: Number(sample.version ?? 0) + 1 });
          json(200, sample);
        });
      } else if (m === 'DELETE' && rest === '') {
        reply('delete', req, res, json, () => {
          c.samples = c.samples.filter((s) => s.id !== id);
          json(200, { ok: true });
        });
      } else return false;
      return true;
    }
    if (seg[1] !== 'projects' || seg[3] !== 'mix') return false;
    const p = seg[2];
    const route = seg.slice(4).join('/');
    if (m === 'POST' && route === 'harvest') reply('harvest', req, res, json, () => json(200, c.harvest));
    else if (m === 'GET' && route === 'harvest/audition') {
      const len = Number(url.searchParams.get('end_sec')) - Number(url.searchParams.get('start_sec'));
      reply('audition', req, res, json, () => audio(len));
    } else if (m === 'POST' && route === 'harvest/save') {
      reply('save', req, res, json, () => {
        const sample = {
          id: `s${c.samples.length + 1}x`,
          name: body?.name,
          kind: body?.kind,
          size: 'm',
          duration_sec: Math.round((Number(body?.end_sec) - Number(body?.start_sec)) * 10) / 10,
          origin_project: p,
          has_cleaned: true,
          clean_reason: null,
          music_removal_amount: 0.5,
          version: 1,
        };
        c.samples.push(sample);
        json(200, { sample });
      });
    } else if (m === 'POST' && route === 'crowd-generate') {
      reply('generate', req, res, json, () =>
        json(200, c.generate ?? { url: `/api/projects/${encodeURIComponent(p)}/mix/crowd-generate/file?attempt=${body?.attempt}`, duration_sec: body?.duration_sec }),
      );
    } else if (m === 'GET' && route === 'crowd-generate/file') audio(3);
    else return false;
    return true;
  }

  return {
    handle,
    /** answers the held request of a route at index `at` (0 = the oldest): out-of-order replies */
    release(name, status = 200, body, at = 0) {
      const list = held.get(name) ?? [];
      const [fn] = list.splice(at, 1);
      fn?.(status, body);
      return !!fn;
    },
    heldCount: (name) => held.get(name)?.length ?? 0,
    close() {
      for (const list of held.values()) for (const f of list) f(503, { detail: 'closing' });
      held.clear();
    },
  };
}
