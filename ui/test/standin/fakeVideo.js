// The fake desktop program's video wall, installed after fakeBridge.js: answers the video
// commands from a small model of the native wall (recording them in `__fake.calls` as the other
// commands are), follows the scripts a test sets on `window.__fakeVideo.script`, and paints the
// installed layout over the page (cells coloured by role, holes left clear, nothing while
// hidden) so that a screenshot shows what the native wall would cover.
(() => {
  const host = window.__QUARN_HOST__;
  if (!host) return;
  const base = host.invoke.bind(host);
  const plain = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const script = {
    available: true,
    attachFail: 0,
    attachDelayMs: 0,
    rectReject: 0,
    reframeDelayMs: 0,
    statsDelayMs: 0,
    drift: [0, 0],
    fixups: 0,
    lastFixup: null,
    cellStates: {},
    navigatorAcquire: null,
    ...((window.__FAKE_BRIDGE__ || {}).video || {}),
  };
  const wall = { attached: false, rect: null, layout: null, hidden: false, luts: null, reframe: null, playback: null, channel: null, pageHeight: null, guard: null };
  const ROLE_COLOURS = { on_air: '#c2410c', hover: '#0e7490', idle: '#334155', program: '#7c3aed', standby: '#a16207' };
  let canvas = null;

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

  function paint() {
    if (!document.documentElement) return;
    if (!canvas) {
      canvas = document.createElement('canvas');
      canvas.setAttribute('data-fake-wall', '');
      canvas.style.cssText = 'position:fixed;left:0;top:0;pointer-events:none;z-index:2147483647';
      document.documentElement.appendChild(canvas);
    }
    const dpr = window.devicePixelRatio || 1;
    const w = window.innerWidth;
    const h = window.innerHeight;
    canvas.width = w * dpr;
    canvas.height = h * dpr;
    canvas.style.width = `${w}px`;
    canvas.style.height = `${h}px`;
    const g = canvas.getContext('2d');
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.clearRect(0, 0, w, h);
    const L = wall.layout;
    if (!wall.attached || !L || wall.hidden) return;
    const [dx, dy] = script.drift;
    g.save();
    g.translate(dx, dy);
    const v = wall.rect;
    g.beginPath();
    g.rect(v.x, v.y, v.width, v.height);
    g.clip();
    for (const c of L.cells || []) {
      if (c.role === 'standby') continue;
      g.fillStyle = ROLE_COLOURS[c.role] || '#475569';
      g.globalAlpha = 0.92;
      g.fillRect(c.rect.x, c.rect.y, c.rect.width, c.rect.height);
      g.globalAlpha = 1;
      g.strokeStyle = '#f8fafc';
      g.lineWidth = 1;
      g.strokeRect(c.rect.x + 0.5, c.rect.y + 0.5, c.rect.width - 1, c.rect.height - 1);
      g.fillStyle = '#f8fafc';
      g.font = '600 13px sans-serif';
      g.textAlign = 'center';
      g.fillText(`${c.id} · ${c.role}`, c.rect.x + c.rect.width / 2, c.rect.y + Math.min(48, c.rect.height / 2));
    }
    for (const c of L.cells || []) if (c.role !== 'standby') outline(g, c);
    for (const hole of L.holes || []) g.clearRect(hole.x, hole.y, hole.width, hole.height);
    g.restore();
  }
  // the wall's own reframe mapping (display box 0..1 → source 0..1), written from its definition
  function uvMap(ask, S, F) {
    const cl = (v, lo, hi, d) => (Number.isFinite(v) ? Math.min(hi, Math.max(lo, v)) : d);
    const th = (cl(ask.rotation, -10, 10, 0) * Math.PI) / 180;
    const c = Math.cos(th);
    const s = Math.sin(th);
    const m = Math.max(S, F);
    const a2 = m / S;
    const hw = (F * c + Math.abs(s)) / 2;
    const hh = (c + F * Math.abs(s)) / 2;
    const r = 1.5 * m - hw;
    const t = 1.5 * a2 - hh;
    const X = cl(ask.x, -100, 100, 0) / 100;
    const Y = cl(ask.y, -100, 100, 0) / 100;
    const C = Math.min(r, Math.max(-r, F * c * X + s * Y));
    const D = Math.min(t, Math.max(-t, c * Y - F * s * X));
    const f = Math.min(Math.max(cl(ask.scale, 100, 300, 100) / 100, (hw + Math.abs(C)) / (m / 2), (hh + Math.abs(D)) / (a2 / 2)), 3);
    const a = (F * c) / (m * f);
    const b = s / (m * f);
    const d = (-F * s) / (a2 * f);
    const e = c / (a2 * f);
    return [a, b, 0.5 - (a + b) / 2 - C / (m * f), d, e, 0.5 - (d + e) / 2 - D / (a2 * f)];
  }

  /**
   * A map of the reframe in a cell: the whole source picture as a small frame in the cell's
   * middle, and inside it the window the cell shows (the display's corners through the wall's
   * mapping), with a dot at the display's top left.
   */
  function outline(g, cell) {
    const w = wall.reframe;
    if (!w || w.bypass) return;
    const live = w.live && w.live.device_id === cell.device_id && (w.live.start_sample === null || w.live.end_sample === null) ? w.live.ask : null;
    const ask = live || (w.cameras || {})[cell.device_id];
    if (!ask) return;
    const S = script.sourceAspect || 16 / 9;
    const [a, b, c, d, e, f] = uvMap(ask, S, w.frame_aspect || 16 / 9);
    const mw = cell.rect.width * 0.5;
    const mh = mw / S;
    const mx = cell.rect.x + (cell.rect.width - mw) / 2;
    const my = cell.rect.y + (cell.rect.height - mh) / 2;
    const at = (x, y) => [mx + (a * x + b * y + c) * mw, my + (d * x + e * y + f) * mh];
    g.save();
    g.fillStyle = 'rgba(15, 23, 42, 0.85)';
    g.fillRect(mx, my, mw, mh);
    g.strokeStyle = '#e2e8f0';
    g.lineWidth = 1;
    g.strokeRect(mx + 0.5, my + 0.5, mw - 1, mh - 1);
    const pts = [at(0, 0), at(1, 0), at(1, 1), at(0, 1)];
    g.strokeStyle = '#facc15';
    g.lineWidth = 2;
    g.beginPath();
    pts.forEach(([x, y], i) => (i ? g.lineTo(x, y) : g.moveTo(x, y)));
    g.closePath();
    g.stroke();
    g.fillStyle = '#facc15';
    g.beginPath();
    g.arc(pts[0][0], pts[0][1], 4, 0, Math.PI * 2);
    g.fill();
    g.font = '600 12px sans-serif';
    g.textAlign = 'left';
    g.fillStyle = '#f8fafc';
    g.fillText(`source · shown window (scale ${ask.scale}, x ${ask.x}, y ${ask.y}, ${ask.rotation}°)`, mx, my - 6);
    g.restore();
  }

  window.addEventListener('resize', paint);
  document.addEventListener('DOMContentLoaded', paint);

  function stats() {
    if (!wall.attached || !wall.rect) return { wall_real: null, wall_fixups: 0, cells: [] };
    const r = wall.rect;
    const [dx, dy] = script.drift;
    return {
      wall_real: { x: r.x + dx, y: r.y + dy, width: r.width, height: r.height },
      wall_fixups: script.fixups,
      wall_last_fixup: script.lastFixup,
      host_height: wall.pageHeight,
      wall_asked: r,
      wall_base: { x: 0, y: 0, width: window.innerWidth, height: window.innerHeight },
      host_viewport_top: 0,
      host_safe_area_top: 0,
      cells: ((wall.layout && wall.layout.cells) || []).map((c) => ({
        id: c.id,
        device_id: c.device_id,
        state: 'decoding',
        reason: null,
        source: 'proxy',
        ...(script.cellStates[c.id] || {}),
      })),
    };
  }

  async function video(cmd, args) {
    switch (cmd) {
      case 'video_available':
        return script.available;
      case 'video_attach':
        if (script.attachDelayMs) await sleep(script.attachDelayMs);
        if (script.attachFail > 0) {
          script.attachFail--;
          throw 'the wall could not be attached';
        }
        Object.assign(wall, { attached: true, rect: args.rect, pageHeight: args.page_height, guard: args.top_guard });
        paint();
        return null;
      case 'video_set_rect':
        if (script.rectReject > 0) {
          script.rectReject--;
          throw 'rectangle refused';
        }
        Object.assign(wall, { rect: args.rect, pageHeight: args.page_height, guard: args.top_guard });
        paint();
        return null;
      case 'video_set_layout': {
        const changed = !same(wall.layout, args);
        wall.layout = plain(args);
        paint();
        return changed;
      }
      case 'video_set_hidden':
        wall.hidden = !!args.hidden;
        paint();
        return null;
      case 'video_detach':
        Object.assign(wall, { attached: false, layout: null, rect: null });
        paint();
        return null;
      case 'video_set_playback': {
        const changed = !same(wall.playback, args);
        wall.playback = plain(args);
        return changed;
      }
      case 'video_stats':
        if (script.statsDelayMs) await sleep(script.statsDelayMs);
        return stats();
      case 'video_set_luts': {
        const changed = !same(wall.luts, args);
        wall.luts = plain(args);
        return changed;
      }
      case 'video_set_reframe': {
        if (script.reframeDelayMs) await sleep(script.reframeDelayMs);
        const changed = !same(wall.reframe, args.reframe);
        wall.reframe = plain(args.reframe);
        paint();
        return changed;
      }
      case 'video_set_reframe_navigator': {
        const r = args.request || {};
        if (r.op === 'acquire') {
          wall.channel = args.channel && typeof args.channel.toJSON === 'function' ? args.channel.toJSON() : args.channel;
          return script.navigatorAcquire || { op: 'acquire', accepted: true, lease: '18446744073709551615' };
        }
        return { op: r.op, lease: r.lease, context_id: r.context_id, revision: r.revision, accepted: true, bound: r.op === 'bind', receipt: r.op === 'bind' ? '7' : null, reason: null };
      }
      default:
        return null;
    }
  }

  host.invoke = (cmd, args) => {
    if (!cmd.startsWith('video_')) return base(cmd, args);
    window.__fake.calls.push({ cmd, args: plain(args), t: Date.now() });
    return video(cmd, args || {});
  };

  window.__fakeVideo = { script, wall, paint, stats };
})();
