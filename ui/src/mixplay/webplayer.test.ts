import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../api/client', () => ({
  getMixPreviewPlan: async () => ({ channels: [{ device_id: 'desk', clips: [{ clip_name: 'desk1', start_sec: 0, duration_sec: 60 }] }] }),
  engineBindBrowserPlayback: async () => ({ ok: true }),
  getCrowdSamples: async () => ({ samples: [{ id: 'ab12', name: 'a', kind: 'cheer', size: 1, duration_sec: 30, version: 7 }] }),
  crowdSampleFileUrl: (id: string) => `http://b/api/mix/crowd-samples/${id}/file`,
}));

import { WebPlayer } from './webplayer';

/** Web Audio as far as the player uses it: nodes that record what they are told. */
class FakeContext {
  static last: FakeContext;
  currentTime = 0;
  state = 'running';
  destination = {};
  log: string[] = [];
  constructor() {
    FakeContext.last = this;
  }
  private param(name: string) {
    const log = this.log;
    let v = 0;
    return {
      get value() {
        return v;
      },
      set value(x: number) {
        v = x;
        log.push(`${name} = ${x.toFixed(3)}`);
      },
      setValueAtTime: (v: number, t: number) => this.log.push(`${name} set ${v.toFixed(3)} @${t.toFixed(2)}`),
      linearRampToValueAtTime: (v: number, t: number) => this.log.push(`${name} ramp ${v.toFixed(3)} @${t.toFixed(2)}`),
      setValueCurveAtTime: (_c: Float32Array, t: number, d: number) => this.log.push(`${name} curve @${t.toFixed(2)} for ${d}`),
    };
  }
  private node(extra: Record<string, unknown> = {}) {
    return { connect: (n: unknown) => n, disconnect: () => {}, ...extra };
  }
  createGain = () => this.node({ gain: this.param('gain') });
  createBiquadFilter = () => {
    this.log.push('new biquad');
    return this.node({ frequency: this.param('f'), Q: this.param('q'), gain: this.param('g') });
  };
  createDynamicsCompressor = () => this.node({ threshold: this.param('t'), ratio: this.param('r'), knee: this.param('k'), attack: this.param('a'), release: this.param('rel') });
  createStereoPanner = () => this.node({ pan: this.param('pan') });
  createAnalyser = () => this.node();
  createBufferSource = () => {
    const src: { buffer: { name: string } | null; onended: null; start: (w: number, i: number, d?: number) => void; stop: () => void; connect: (n: unknown) => unknown } = {
      buffer: null,
      onended: null,
      connect: (n) => n,
      start: (when, into, dur) => this.log.push(`start ${src.buffer!.name} @${when.toFixed(2)} from ${into.toFixed(2)} for ${dur?.toFixed(2)}`),
      stop: () => {},
    };
    return src;
  };
  decodeAudioData = async (d: { name: string }) => d;
  resume = async () => {};
  close = async () => {};
}

describe('web-view player', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.stubGlobal('AudioContext', FakeContext);
    vi.stubGlobal('fetch', async (url: string) => ({ ok: true, arrayBuffer: async () => ({ name: url.split('/').slice(-2).join('/') }) }));
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });
  const flush = async () => {
    for (let i = 0; i < 30; i++) await Promise.resolve();
  };

  it('plays a boost heard from inside its ramp-up: the chain from its file at its version, the envelope from there', async () => {
    const doc = {
      channels: { desk: { enabled: true, gain_db: 0, eq: [] } },
      crowd: { beds: [{ sample_id: 'user/ab12', t_drop_sec: 20, pre_sec: 12, post_sec: 10, peak_gain_db: 0 }], bus_gain_db: -6 },
    };
    const p = new WebPlayer('Night', () => doc);
    await p.play(14);
    await flush();
    const log = FakeContext.last.log;
    expect(log).toContain('start desk/desk1 @0.05 from 14.00 for 46.00');
    // 6 s into the 12 s ramp-up (between the 0.4 and 0.7 points): the gain from there, the points after it
    expect(log.filter((l) => / (set|ramp) /.test(l) && l.startsWith('gain'))).toEqual([
      'gain set 0.270 @0.05',
      'gain ramp 0.490 @2.45',
      'gain ramp 0.810 @4.85',
      'gain ramp 1.000 @6.05',
      'gain ramp 1.000 @8.55',
      'gain ramp 0.000 @16.05',
    ]);
    expect(log).toContain('start ab12/file?version=7 @0.05 from 6.00 for 16.00');

  });

  it('takes the document while playing: values in place, a new band rebuilds the chain, solo silences the others', async () => {
    const ch = (over: Record<string, unknown> = {}) => ({ enabled: true, gain_db: 0, eq: [], ...over });
    let doc: Record<string, any> = { channels: { desk: ch(), room: ch({ gain_db: -6 }) } };
    const p = new WebPlayer('Night', () => doc as never);
    await p.play(0);
    await flush();
    const log = FakeContext.last.log;
    log.length = 0;
    doc = { channels: { desk: ch({ gain_db: -12, pan: 0.5 }), room: ch({ gain_db: -6 }) } };
    p.update();
    expect(log).toEqual(['pan = 0.500', 'gain = 0.251']);
    log.length = 0;
    doc = { channels: { desk: ch({ gain_db: -12, eq: [{ type: 'highpass', freq: 80, q: 0.707 }] }), room: ch({ gain_db: -6, solo: true }) } };
    p.update();
    expect(log.filter((l) => l === 'new biquad')).toHaveLength(1);
    // desk is silenced by room's solo
    expect(log.at(-1)).toBe('gain = 0.000');
  });
});
