import { describe, expect, it } from 'vitest';
import type { Rect, VideoStats } from '../desktop/video';
import { WallController, type ControllerOptions, type Measured, type Scheduler, type WallBridge } from './controller';

const R = (x: number, y: number, width: number, height: number): Rect => ({ x, y, width, height });

/** Frames and timers on a virtual clock; `tick(ms)` runs what falls due, `frame()` one frame. */
class ManualSched implements Scheduler {
  t = 0;
  private frames: (() => void)[] = [];
  private timers = new Map<number, { at: number; every?: number; cb: () => void }>();
  private next = 1;
  frame(cb: () => void) {
    this.frames.push(cb);
    return cb;
  }
  cancelFrame(h: unknown) {
    this.frames = this.frames.filter((f) => f !== h);
  }
  setTimeout(cb: () => void, ms: number) {
    this.timers.set(this.next, { at: this.t + ms, cb });
    return this.next++;
  }
  clearTimeout(h: unknown) {
    this.timers.delete(h as number);
  }
  setInterval(cb: () => void, ms: number) {
    this.timers.set(this.next, { at: this.t + ms, every: ms, cb });
    return this.next++;
  }
  clearInterval(h: unknown) {
    this.timers.delete(h as number);
  }
  now() {
    return this.t;
  }
  pendingFrames() {
    return this.frames.length;
  }
  async runFrame() {
    const f = this.frames;
    this.frames = [];
    f.forEach((cb) => cb());
    await settle();
  }
  async tick(ms: number) {
    const end = this.t + ms;
    for (;;) {
      const due = [...this.timers.entries()].filter(([, v]) => v.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      const [id, v] = due;
      this.t = v.at;
      if (v.every) v.at += v.every;
      else this.timers.delete(id);
      v.cb();
      await settle();
    }
    this.t = end;
  }
}

const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

interface Call {
  cmd: string;
  args: unknown;
  t: number;
}

function setup(over: Partial<ControllerOptions> = {}, script: { attachFails?: number; rectFails?: number; available?: boolean } = {}) {
  const sched = new ManualSched();
  const calls: Call[] = [];
  const logs: string[] = [];
  let attachFails = script.attachFails ?? 0;
  let rectFails = script.rectFails ?? 0;
  let stats: VideoStats | null = null;
  let pendingAttach: (() => void) | null = null;
  let holdAttach = false;
  const rec = (cmd: string) => (args?: unknown) => {
    calls.push({ cmd, args, t: sched.t });
    return Promise.resolve();
  };
  const bridge: WallBridge = {
    available: async () => script.available ?? true,
    attach: (p) => {
      calls.push({ cmd: 'attach', args: p, t: sched.t });
      if (holdAttach) return new Promise((ok) => (pendingAttach = ok));
      return attachFails-- > 0 ? Promise.reject(new Error('no wall')) : Promise.resolve();
    },
    setRect: (p) => {
      calls.push({ cmd: 'setRect', args: p, t: sched.t });
      return rectFails-- > 0 ? Promise.reject(new Error('refused')) : Promise.resolve();
    },
    setLayout: rec('setLayout') as WallBridge['setLayout'],
    setHidden: (h) => rec('setHidden')(h),
    detach: rec('detach') as WallBridge['detach'],
    setPlayback: async (proxy, denom) => {
      calls.push({ cmd: 'setPlayback', args: { proxy, denom }, t: sched.t });
      if (playbackFails-- > 0) throw new Error('x');
      return true;
    },
    stats: async () => {
      calls.push({ cmd: 'stats', args: null, t: sched.t });
      return stats;
    },
    setLuts: async (luts, bypass) => {
      calls.push({ cmd: 'setLuts', args: JSON.stringify({ luts, bypass }), t: sched.t });
    },
    setReframe: async (wire) => {
      calls.push({ cmd: 'setReframe', args: wire, t: sched.t });
      if (reframeFails-- > 0) throw new Error('bad wire');
      return 3;
    },
  };
  let playbackFails = 0;
  let reframeFails = 0;
  let modals = 0;
  const m: Measured = {
    view: R(0, 40, 800, 450),
    cells: [{ id: 'grid:A', device_id: 'A', rect: R(0, 40, 800, 450), role: 'idle' }],
    holes: [],
    blind: false,
    guard: 40,
    pageHeight: 900,
    scale: 2,
    navigatorPicture: null,
  };
  const opts: ControllerOptions = { project: 'P', active: true, audio: 'native', playback: { proxy: true, denom: 1 }, programZoom: [], ...over };
  const c = new WallController(
    { bridge, measure: () => ({ ...m }), sched, nativeChoice: true, modalCount: () => modals, innerHeight: () => 900, log: (t) => logs.push(t) },
    opts,
  );
  return {
    c,
    sched,
    calls,
    logs,
    m,
    opts,
    of: (cmd: string) => calls.filter((k) => k.cmd === cmd),
    set stats(s: VideoStats | null) {
      stats = s;
    },
    set modals(n: number) {
      modals = n;
    },
    set playbackFails(n: number) {
      playbackFails = n;
    },
    set reframeFails(n: number) {
      reframeFails = n;
    },
    holdAttach() {
      holdAttach = true;
      return () => pendingAttach?.();
    },
    /** availability answered, first pass run */
    async start() {
      await settle();
      await sched.runFrame();
    },
  };
}

describe('mode', () => {
  it('probes, then goes native; html for a refusal, a legacy audio engine or no native choice', async () => {
    const w = setup();
    expect(w.c.state.mode).toBe('probing');
    await settle();
    expect(w.c.state.mode).toBe('native');
    const no = setup({}, { available: false });
    await settle();
    expect(no.c.state.mode).toBe('html');
    const legacy = setup({ audio: 'legacy' });
    await settle();
    expect(legacy.c.state.mode).toBe('html');
    expect(legacy.of('stats')).toHaveLength(0);
    const starting = setup({ audio: 'starting' });
    await settle();
    expect(starting.c.state.mode).toBe('probing');
    starting.c.update({ ...starting.opts, audio: 'native' });
    expect(starting.c.state.mode).toBe('native');
  });
});

describe('attach', () => {
  it('retries 250 ms after the first failure and 1,000 ms after the second, then gives up for html', async () => {
    const w = setup({}, { attachFails: 3 });
    await w.start();
    expect(w.c.state.note).toBe('compositor unavailable');
    // passes asked for meanwhile do not attach before the retry
    w.c.requestPass();
    await w.sched.runFrame();
    await w.sched.tick(249);
    expect(w.of('attach')).toHaveLength(1);
    await w.sched.tick(1);
    await w.sched.runFrame();
    expect(w.of('attach').map((k) => k.t)).toEqual([0, 250]);
    await w.sched.tick(999);
    await w.sched.runFrame();
    expect(w.of('attach')).toHaveLength(2);
    await w.sched.tick(1);
    await w.sched.runFrame();
    expect(w.of('attach').map((k) => k.t)).toEqual([0, 250, 1250]);
    expect(w.c.state.mode).toBe('html');
    expect(w.c.state.attachmentEpoch).toBeNull();
  });

  it('after one failure: note cleared, a new epoch, playback forced, hidden once, the last reframe again', async () => {
    const w = setup({}, { attachFails: 1 });
    await settle();
    expect(w.c.setReframe({ cameras: {} })).not.toBeNull();
    await w.sched.runFrame();
    expect(w.c.state.note).toBe('compositor unavailable');
    await w.sched.tick(250);
    await w.sched.runFrame();
    expect(w.c.state.note).toBeNull();
    expect(w.c.state.attachmentEpoch).toBeTypeOf('object');
    expect(w.of('attach')[1].args).toEqual({ rect: R(0, 40, 800, 450), page_height: 900, top_guard: 40 });
    // playback once on entering native mode, once forced after the attach
    expect(w.of('setPlayback')).toHaveLength(2);
    expect(w.of('setHidden').map((k) => k.args)).toEqual([false]);
    expect(w.of('setReframe')).toHaveLength(2);
    const layout = w.of('setLayout')[0].args as Record<string, unknown>;
    expect(layout).toMatchObject({ view_rect: R(0, 40, 800, 450), scale: 2, holes: [], program_zoom: [] });
    const epoch = w.c.state.attachmentEpoch;
    w.c.update({ ...w.opts, audio: 'legacy' });
    expect(w.of('detach')).toHaveLength(1);
    expect(w.c.state.attachmentEpoch).toBeNull();
    expect(epoch).not.toBeNull();
  });

  it('takes a wall down again when it came up after the screen left', async () => {
    const w = setup();
    await settle();
    const release = w.holdAttach();
    await w.sched.runFrame();
    w.c.dispose();
    expect(w.of('detach')).toHaveLength(0);
    release();
    await settle();
    expect(w.of('detach')).toHaveLength(1);
    expect(w.of('setLayout')).toHaveLength(0);
  });
});

describe('rectangle', () => {
  it.each([
    [{ view: R(0.3, 40, 800, 450) }, 0],
    [{ view: R(0.6, 40, 800, 450) }, 1],
    [{ pageHeight: 900.4 }, 0],
    [{ pageHeight: 900.5 }, 1],
    [{ guard: null }, 1],
    [{ guard: 40.3 }, 0],
  ] as [Partial<Measured>, number][])('%j → %s video_set_rect', async (change, n) => {
    const w = setup();
    await w.start();
    Object.assign(w.m, change);
    w.c.requestPass();
    await w.sched.runFrame();
    expect(w.of('setRect')).toHaveLength(n);
    expect(w.of('setLayout')).toHaveLength(2);
  });

  it('logs the first refusal, notes the third and retries 250 ms later', async () => {
    const w = setup({}, { rectFails: 3 });
    await w.start();
    w.m.view = R(10, 40, 800, 450);
    w.c.requestPass();
    await w.sched.runFrame();
    expect(w.logs).toEqual(["[compositor] video_set_rect rifiutato: il muro resta dov'era"]);
    for (let i = 0; i < 2; i++) {
      await w.sched.tick(250);
      await w.sched.runFrame();
    }
    expect(w.of('setRect').map((k) => k.t)).toEqual([0, 250, 500]);
    expect(w.c.state.note).toBe('wall out of place');
    expect(w.logs).toHaveLength(1);
    await w.sched.tick(250);
    await w.sched.runFrame();
    expect(w.c.state.note).toBeNull();
    // the layout keeps the rectangle the wall really has until one is accepted
    expect((w.of('setLayout')[1].args as { view_rect: Rect }).view_rect).toEqual(R(0, 40, 800, 450));
  });

  it('sends no rectangle with a non-finite field', async () => {
    const w = setup();
    await settle();
    w.m.view = R(NaN, 0, 10, 10);
    await w.sched.runFrame();
    expect(w.of('attach')).toHaveLength(0);
    expect(w.logs).toHaveLength(1);
  });
});

describe('passes', () => {
  it('runs one pass for many requests in a frame, and one repeat for requests during a pass', async () => {
    const w = setup();
    await w.start();
    for (let i = 0; i < 5; i++) w.c.requestPass();
    expect(w.sched.pendingFrames()).toBe(1);
    await w.sched.runFrame();
    expect(w.of('setLayout')).toHaveLength(2);
    const p = w.c.runPass();
    void w.c.runPass();
    void w.c.runPass();
    await p;
    await settle();
    expect(w.of('setLayout')).toHaveLength(4);
  });
});

describe('hidden', () => {
  it.each([
    [{ active: false }, true],
    [{ modals: 1 }, true],
    [{ noView: true }, true],
    [{ blind: true }, true],
    [{}, false],
  ])('%j → hidden %s, sent only on change', async (c, hidden) => {
    const w = setup();
    await w.start();
    if ('active' in c) w.c.update({ ...w.opts, active: false });
    if ('modals' in c) {
      w.modals = 1;
      w.c.modalChanged();
      w.c.modalChanged();
    }
    if ('noView' in c) w.m.view = null;
    if ('blind' in c) w.m.blind = true;
    w.c.requestPass();
    await w.sched.runFrame();
    w.c.modalChanged();
    expect(w.of('setHidden').map((k) => k.args)).toEqual(hidden ? [false, true] : [false]);
  });

  it('follows the modal count in the next frame, so a remount within a frame sends nothing', async () => {
    const w = setup();
    await w.start();
    w.modals = 1;
    w.c.modalChanged();
    w.modals = 0;
    w.c.modalChanged();
    await w.sched.runFrame();
    expect(w.of('setHidden').map((k) => k.args)).toEqual([false]);
  });

  it('sends the state right after the attach with the modal count', async () => {
    const w = setup();
    w.modals = 2;
    await w.start();
    expect(w.of('setHidden').map((k) => k.args)).toEqual([true]);
  });
});

describe('playback, LUTs and reframe', () => {
  it('sends playback on change only; a failure sends the same value again', async () => {
    const w = setup();
    await w.start();
    const n = w.of('setPlayback').length;
    w.c.update({ ...w.opts });
    expect(w.of('setPlayback')).toHaveLength(n);
    w.playbackFails = 1;
    w.c.update({ ...w.opts, playback: { proxy: false, denom: 2 } });
    await settle();
    w.c.update({ ...w.opts, playback: { proxy: false, denom: 2 } });
    w.c.update({ ...w.opts, playback: { proxy: false, denom: 2 } });
    await settle();
    expect(w.of('setPlayback').slice(n).map((k) => k.args)).toEqual([
      { proxy: false, denom: 2 },
      { proxy: false, denom: 2 },
    ]);
  });

  it('sends LUTs with sorted keys, once per change', async () => {
    const w = setup();
    await w.start();
    const lut = { path: '/l.cube', hash: 'h', look_only_path: null };
    w.c.setLuts({ b: lut, a: lut }, false);
    w.c.setLuts({ a: lut, b: lut }, false);
    expect(w.of('setLuts').map((k) => k.args)).toEqual([JSON.stringify({ luts: { a: lut, b: lut }, bypass: false })]);
    w.c.setLuts({ a: lut, b: lut }, true);
    expect(w.of('setLuts')).toHaveLength(2);
  });

  it('sends a reframe once per (project, wire); a failure is rethrown and sends again', async () => {
    const w = setup();
    await w.start();
    const base = w.of('setReframe').length;
    const wire = { cameras: { A: { scale: 150, x: 0, y: 0, rotation: 0 } } };
    expect(await w.c.setReframe(wire)).toBe(3);
    expect(w.c.setReframe({ ...wire })).toBeNull();
    w.c.update({ ...w.opts, project: 'Q' });
    w.reframeFails = 1;
    await expect(w.c.setReframe(wire)).rejects.toThrow('bad wire');
    expect(await w.c.setReframe(wire)).toBe(3);
    expect(w.of('setReframe').length - base).toBe(3);
  });
});

describe('statistics', () => {
  const real = (dx: number, dy: number) => ({ wall_real: R(dx, 40 + dy, 800, 450), wall_fixups: 0, cells: [] });

  it('reports the first drift, notes the third, and forces the rectangle every time', async () => {
    const w = setup();
    await w.start();
    w.stats = real(2, -1.5);
    await w.sched.tick(300);
    expect(w.logs).toHaveLength(1);
    expect(w.logs[0].split('\n')[0]).toBe("[compositor] il muro si e' spostato da solo (R-10 bis)");
    await w.sched.runFrame();
    expect(w.of('setRect')).toHaveLength(1);
    await w.sched.tick(300);
    await w.sched.runFrame();
    expect(w.c.state.note).toBeNull();
    await w.sched.tick(300);
    expect(w.c.state.note).toBe('wall off by 2.0px, -1.5px');
    expect(w.logs).toHaveLength(1);
    w.stats = real(0.4, 0.4);
    await w.sched.runFrame();
    await w.sched.tick(300);
    expect(w.c.state.note).toBeNull();
  });

  it('publishes when the summary changes, else once a second, with the fix-up hint', async () => {
    const w = setup();
    w.stats = { ...real(0, 0), wall_fixups: 3, wall_last_fixup: [1.5, -2] };
    await w.start();
    const first = w.c.state.stats;
    expect(w.c.state.hint).toBe('wall put back 3x, last 1.5px, -2.0px');
    w.stats = { ...real(0, 0), wall_fixups: 3, wall_last_fixup: [1.5, -2] };
    await w.sched.tick(900);
    expect(w.c.state.stats).toBe(first);
    await w.sched.tick(300);
    expect(w.c.state.stats).not.toBe(first);
    w.stats = { ...real(0, 0), wall_fixups: 4 };
    await w.sched.tick(300);
    expect(w.c.state.hint).toBe('wall put back 4x');
  });

  it('skips a tick while a read is in flight', async () => {
    const w = setup();
    await w.start();
    let reads = 0;
    let release!: () => void;
    (w.c as unknown as { deps: { bridge: WallBridge } }).deps.bridge.stats = () => {
      reads++;
      return new Promise((ok) => (release = () => ok(null)));
    };
    await w.sched.tick(900);
    expect(reads).toBe(1);
    release();
    await settle();
    await w.sched.tick(300);
    expect(reads).toBe(2);
  });
});
