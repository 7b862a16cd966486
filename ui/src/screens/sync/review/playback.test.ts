import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TransportClock } from '../../../engine/clock';
import { EngineOwnership } from '../../../engine/playback';
import type { LoadReport } from '../../../engine/types';
import { recordingBridge } from '../../../mixplay/testing';
import { enginePill, engineSamples, lane0Of, listenAction, sessionSec, type ListenBlock, type PillInput } from './listenContext';
import { BORROW_TAG, NativeReview } from './nativeReview';

describe('listen answers', () => {
  const block = (over: ListenBlock): ListenBlock => ({ context_id: 'c', sequence: 2, ...over });
  it.each([
    ['no block', undefined, false, { kind: 'wait', message: 'Preparing audio…', retryMs: 10_000 }],
    ['another sequence', block({ sequence: 1, status: 'playable' }), false, { kind: 'ignore' }],
    ['another context', block({ context_id: 'x', status: 'playable' }), false, { kind: 'ignore' }],
    [
      'playable, prepared audio ends first',
      block({ status: 'playable', play_start_sample: 48_000, play_end_sample: 480_000, available_end_sample: 240_000, retry_after_ms: 500 }),
      false,
      { kind: 'play', start: 48_000, stop: 240_000, prepared: false, retryMs: 500 },
    ],
    ['playable to the window end', block({ status: 'playable', play_start_sample: 0, play_end_sample: 480_000, available_end_sample: 960_000 }), false, { kind: 'play', start: 0, stop: 480_000, prepared: true, retryMs: null }],
    ['preparing', block({ status: 'preparing', retry_after_ms: 750 }), false, { kind: 'wait', message: 'Preparing audio…', retryMs: 750 }],
    ['waiting for a copy', block({ status: 'waiting_copy', retry_after_ms: 2_000 }), false, { kind: 'wait', message: 'Waiting for copy…', retryMs: 2_000 }],
    ['waiting for a copy while playing', block({ status: 'waiting_copy' }), true, { kind: 'stop', message: 'Stopped for a copy. Play again when it ends.' }],
    ['cache full with a reason', block({ status: 'cache_full', reason: 'The listen cache is full.' }), false, { kind: 'stop', message: 'The listen cache is full.' }],
    ['unavailable without one', block({ status: 'unavailable' }), false, { kind: 'stop', message: 'Cannot open this audio' }],
  ])('%s', (_name, b, playing, want) => expect(listenAction(b, 'c', 2, playing)).toEqual(want));

  it('converts session seconds through the timeline origin', () => {
    expect([lane0Of({ lane0_samples: 96_000 }), lane0Of({ lane0_samples: Infinity }), lane0Of({ lane0_samples: 'x' }), lane0Of(null)]).toEqual([96_000, 0, 0, 0]);
    expect(engineSamples(10, 96_000)).toBe(384_000);
    expect(sessionSec(384_000, 96_000)).toBe(10);
  });
});

describe('engine pill', () => {
  const none: PillInput = { listenMessage: null, laneStates: ['ready'], diskJobLabel: null, conform: [], conformPercent: null };
  it.each([
    [{}, null],
    [{ laneStates: ['ready', 'growing'] }, 'preparing audio…'],
    [{ conform: ['conforming'], conformPercent: 41.6 }, 'Conforming… 42%'],
    [{ conform: ['conforming', 'not_conformed'] }, 'not conformed'],
    [{ conform: ['failed', 'conforming'] }, 'conform failed'],
    [{ diskJobLabel: '3 clips not conformed', conform: ['failed'] }, 'not conformed · no disk space for 3 clips'],
    [{ diskJobLabel: '1 clip not conformed' }, 'not conformed · no disk space for 1 clip'],
    [{ diskJobLabel: 'Disk full' }, 'not conformed · no disk space'],
    [{ laneStates: ['volume'], diskJobLabel: 'Disk full' }, 'audio engine trouble'],
    [{ listenMessage: 'Waiting for copy…', laneStates: ['io'] }, 'Waiting for copy…'],
  ])('%j → %s', (over, want) => expect(enginePill({ ...none, ...(over as Partial<PillInput>) })).toBe(want));
});

describe('native review player', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const TL = {
    sample_rate: 48_000,
    lanes: [
      { lane_id: 1, device_id: 'desk', kind: 'audio', clips: [{ format: 's24le', state: 'ready', channels: 2 }] },
      { lane_id: 2, device_id: 'cam', kind: 'audio', clips: [{ format: 's24le', state: 'growing', channels: 2 }] },
      { lane_id: 3, device_id: 'cam', kind: 'video', clips: [] },
    ],
  };
  const report = (): LoadReport => ({
    generation: 'g',
    lanes: [
      { lane_id: 1, device_id: 'desk', state: 'ready', avail_samples: 0, xruns: 0, error: null },
      { lane_id: 2, device_id: 'cam', state: 'ready', avail_samples: 0, xruns: 0, error: null },
    ],
    swapped: [],
    reopened: [],
  });

  function setup(answers: ((body: Record<string, any>) => Record<string, any>)[] = []) {
    const rb = recordingBridge(report);
    const bodies: Record<string, any>[] = [];
    const ownership = new EngineOwnership();
    let n = 0;
    const fellBack = vi.fn();
    const r = new NativeReview(
      {
        project: 'Night',
        bridge: rb.bridge,
        clock: new TransportClock({ now: () => 0, requestFrame: () => 0, cancelFrame: () => {} }),
        ownership,
        adhoc: (_p, body) => {
          bodies.push(body);
          if (body.listen_release) return Promise.resolve({});
          const next = answers.shift();
          try {
            return Promise.resolve({ timeline: TL, lane0_samples: 48_000, ...(next ? next(body) : {}) });
          } catch (e) {
            return Promise.reject(e);
          }
        },
        uuid: () => `ctx${++n}`,
        onFallback: fellBack,
      },
      { clipId: 'k1', offsetSec: 20, referenceDevice: 'desk', atSec: 21 },
      'cam',
    );
    return { r, rb, bodies, ownership, fellBack };
  }
  const flush = async () => {
    for (let i = 0; i < 30; i++) await Promise.resolve();
  };
  const listen = (status: string, over: Record<string, unknown> = {}) => (b: Record<string, any>) => ({
    listen: { context_id: b.listen_context_id, sequence: b.listen_sequence, status, ...over },
  });

  it('asks for the ad hoc timeline with conform first, then again while the target moved during the request', async () => {
    const { r, rb, bodies } = setup();
    const first = r.refresh();
    r.setTarget({ clipId: 'k1', offsetSec: 20.04, referenceDevice: 'desk', atSec: 21 });
    await first;
    await flush();
    expect(bodies.map((b) => [b.conform, b.overrides[0].offset_override_sec, b.reference_device_id, b.review_at_sec])).toEqual([
      [true, 20, 'desk', 21],
      [false, 20.04, 'desk', 21],
    ]);
    r.prepare();
    await flush();
    expect(bodies[2].conform).toBe(true);
    // closed without playing: the engine (maybe playing the Audio page's mix) hears nothing
    r.dispose();
    expect(rb.names()).toEqual([]);
    expect(bodies).toHaveLength(3);
  });

  it('plays through a listen context: preparing, then playable from its start up to the prepared end', async () => {
    const { r, rb, bodies, ownership } = setup([listen('preparing', { retry_after_ms: 300 }), listen('playable', { play_start_sample: 960_000, play_end_sample: 1_440_000, available_end_sample: 1_200_000 })]);
    r.setMix(75, true);
    r.play(21);
    await flush();
    expect(ownership.holder).toBe(BORROW_TAG);
    expect(bodies[0]).toMatchObject({ listen_context_id: 'ctx1', listen_sequence: 1, listen_playing: true, listen_position_samples: 21 * 48_000 });
    expect(r.getSnapshot()).toMatchObject({ message: 'Preparing audio…', wanted: true, playing: false });
    expect(rb.count('engine_play')).toBe(0);
    await vi.advanceTimersByTimeAsync(300);
    await flush();
    expect(bodies[1]).toMatchObject({ listen_context_id: 'ctx1', listen_sequence: 2, conform: false });
    expect(rb.names().filter((x) => x !== 'engine_set_channel' && x !== 'engine_set_master')).toEqual(['engine_load_timeline', 'engine_locate', 'engine_play', 'engine_stop_at']);
    expect(rb.calls.find((c) => c[0] === 'engine_locate')![1]).toEqual({ samples: 960_000 });
    expect(rb.calls.find((c) => c[0] === 'engine_stop_at')![1]).toEqual({ samples: 1_200_000 });
    // the review mix: the clip at 75 % on the right, the reference at 25 % on the left
    const sent = rb.calls.filter((c) => c[0] === 'engine_set_channel').map((c) => c[1] as { lane_id: number; params: { gain_db: number; pan: number } });
    expect(sent.map((c) => [c.lane_id, Number(c.params.gain_db.toFixed(2)), c.params.pan])).toEqual([
      [1, -12.04, -1],
      [2, -2.5, 1],
    ]);
    expect(r.getSnapshot()).toMatchObject({ playing: true, message: null, conform: ['conforming'] });

    // pausing closes the context and gives the engine back
    r.pause();
    await flush();
    expect(bodies.at(-1)).toEqual({ overrides: [], listen_context_id: 'ctx1', listen_sequence: 3, listen_release: true });
    expect(ownership.holder).toBeNull();
  });

  it('a copy while playing stops it with its text; a failed request stops with "Cannot open this audio"', async () => {
    const { r, rb, ownership } = setup([
      listen('playable', { play_start_sample: 0, play_end_sample: 480_000, available_end_sample: 240_000, retry_after_ms: 300 }),
      listen('waiting_copy'),
      () => {
        throw new Error('down');
      },
    ]);
    r.play(1);
    await flush();
    expect(r.getSnapshot().playing).toBe(true);
    await vi.advanceTimersByTimeAsync(300);
    await flush();
    expect(r.getSnapshot()).toMatchObject({ playing: false, message: 'Stopped for a copy. Play again when it ends.' });
    expect(rb.count('engine_pause')).toBe(1);
    expect(ownership.holder).toBeNull();
    r.play(1);
    await flush();
    expect(r.getSnapshot()).toMatchObject({ playing: false, message: 'Cannot open this audio' });
  });

  it('falls back to the files when the timeline is not ready in 5 s, or the engine breaks', async () => {
    const a = setup([() => ({ timeline: null })]);
    a.r.play(1);
    await flush();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(a.fellBack).toHaveBeenCalledTimes(1);
    expect(a.ownership.holder).toBeNull();

    const b = setup([listen('playable', { play_start_sample: 0, play_end_sample: 480_000 })]);
    b.rb.reject.set('engine_play', 'nessuna uscita');
    b.r.play(1);
    await flush();
    expect(b.fellBack).toHaveBeenCalledTimes(1);
  });
});
