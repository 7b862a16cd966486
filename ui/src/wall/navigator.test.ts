import { describe, expect, it, vi } from 'vitest';
import { acquireNavigator, validEvent, validReply, validRequest, validToken } from './navigator';

const LEASE = '18446744073709551615';

describe('tokens', () => {
  it.each([
    ['1', true],
    ['0', false],
    ['01', false],
    ['+1', false],
    ['1.0', false],
    [' 1', false],
    [LEASE, true],
    ['18446744073709551616', false],
    ['99999999999999999999', false],
    ['100000000000000000000', false],
    ['9007199254740993', true],
    [1, false],
  ])('%j → %s', (t, ok) => {
    expect(validToken(t)).toBe(ok);
  });
});

const event = (over: Record<string, unknown> = {}) => ({
  schema_version: 1,
  lease: LEASE,
  context_id: 1,
  bind_revision: 3,
  event_seq: 7,
  receipt: '12',
  generation: 'g1',
  reason: null,
  type: 'navigator.available',
  available: true,
  precision: 'canonical_frame',
  rendered_revision: 3,
  ...over,
});

describe('events', () => {
  it.each([
    [{}, true],
    [{ precision: 'legacy_pts', rendered_revision: 9 }, true],
    [{ rendered_revision: 2 }, false],
    [{ lease: '18446744073709551614' }, false],
    [{ type: 'navigator.invalidated', available: false, precision: null, rendered_revision: null, reason: 'host' }, true],
    [{ type: 'navigator.invalidated', available: false, precision: 'canonical_frame', rendered_revision: null }, false],
    [{ generation: 'é'.repeat(128) }, true],
    [{ generation: 'é'.repeat(128) + 'e' }, false],
    [{ event_seq: 0 }, false],
    [{ receipt: '012' }, false],
    [{ schema_version: 2 }, false],
    [{ reason: 4 }, false],
  ])('%j → %s', (over, ok) => {
    expect(validEvent(event(over), LEASE)).toBe(ok);
  });
});

const visual = (over: Record<string, unknown> = {}) => ({
  alpha: 0.5,
  rect_css: { x: 10, y: -20, width: 320, height: 180 },
  polygon: [
    [0, 0],
    [1, 0],
    [1, 1],
    [0, 1],
  ],
  ...over,
});
const bind = (over: Record<string, unknown> = {}) => ({
  schema_version: 1,
  lease: LEASE,
  context_id: 1,
  revision: 1,
  op: 'bind',
  expected_generation: 'g1',
  device_id: 'A',
  segment: { clip_name: 'A001.MP4', start_sample: 0, length_samples: 48_000, src_offset_sample: 0 },
  at_sample: 100,
  visual: visual(),
  ...over,
});

describe('requests', () => {
  const seg = (over: Record<string, unknown>) => ({ segment: { ...bind().segment, ...over } });
  it.each([
    [bind(), true],
    [bind({ legacy_vfr_known: true }), true],
    [bind({ legacy_vfr_known: false }), false],
    [bind({ visual: visual({ polygon: [[0, 0], [1, 0], [1, 1]] }) }), false],
    [bind({ visual: visual({ polygon: [[0, 0], [1, 0], [1, 16.0001], [0, 1]] }) }), false],
    [bind({ visual: visual({ polygon: [[0, 0], [1, 0], [1, -16], [0, 1]] }) }), true],
    [bind({ visual: visual({ rect_css: { x: 0, y: 0, width: 0, height: 10 } }) }), false],
    [bind({ visual: visual({ rect_css: { x: 0, y: 0, width: 16_384, height: 10 } }) }), true],
    [bind({ visual: visual({ rect_css: { x: 1e6 + 1, y: 0, width: 1, height: 1 } }) }), false],
    [bind({ visual: visual({ alpha: 1.01 }) }), false],
    [bind(seg({ clip_name: 'é'.repeat(2_048) })), true],
    [bind(seg({ clip_name: 'é'.repeat(2_048) + 'e' })), false],
    [bind(seg({ start_sample: 2 ** 53 - 48_000 - 1 })), true],
    [bind(seg({ start_sample: 2 ** 53 - 48_000 })), false],
    [bind(seg({ src_offset_sample: 2 ** 53 })), false],
    [bind(seg({ length_samples: 0 })), false],
    [bind({ device_id: '' }), false],
    [bind({ context_id: 0 }), false],
    [bind({ revision: 1.5 }), false],
    [{ schema_version: 1, lease: LEASE, context_id: 2, revision: 4, op: 'close' }, true],
    [{ schema_version: 1, lease: LEASE, context_id: 2, revision: 4, op: 'update', receipt: '5', visual: visual() }, true],
    [{ schema_version: 1, lease: LEASE, context_id: 2, revision: 4, op: 'update', receipt: null, visual: visual() }, false],
    [{ schema_version: 1, lease: LEASE, context_id: 2, revision: 4, op: 'drop' }, false],
  ])('%#: %s', (r, ok) => {
    expect(validRequest(r)).toBe(ok);
  });
});

describe('replies', () => {
  const req = { schema_version: 1, lease: LEASE, context_id: 2, revision: 4, op: 'close' };
  const reply = (over: Record<string, unknown> = {}) => ({ op: 'close', lease: LEASE, context_id: 2, revision: 4, accepted: true, bound: false, receipt: null, reason: null, ...over });
  it.each([
    [{}, true],
    [{ accepted: false, reason: 'stale_revision' }, true],
    [{ reason: 'nope' }, false],
    [{ revision: 5 }, false],
    [{ lease: undefined }, false],
    [{ bound: true, receipt: null }, false],
    [{ bound: true, receipt: '3' }, true],
    [{ accepted: 1 }, false],
  ])('%j → %s', (over, ok) => {
    expect(validReply(reply(over), req)).toBe(ok);
  });
});

describe('lease client', () => {
  function fakeHost(acquireReply: unknown) {
    const calls: Record<string, unknown>[] = [];
    const channel = { onmessage: (_m: unknown) => {} };
    const call = vi.fn(async (_cmd: string, args: Record<string, unknown>) => {
      calls.push(args);
      const r = args.request as Record<string, unknown>;
      if (r.op === 'acquire') return acquireReply;
      return { op: r.op, lease: r.lease, context_id: r.context_id, revision: r.revision, accepted: true, bound: false, receipt: null, reason: null };
    });
    return { calls, channel, call };
  }

  it('passes on only the valid events and refuses requests of another lease', async () => {
    const h = fakeHost({ op: 'acquire', accepted: true, lease: LEASE });
    const seen: unknown[] = [];
    const nav = await acquireNavigator((e) => seen.push(e), h.call, () => h.channel as never);
    expect(nav?.lease).toBe(LEASE);
    h.channel.onmessage(event());
    h.channel.onmessage(event({ rendered_revision: 1 }));
    h.channel.onmessage(event({ lease: '5' }));
    expect(seen).toHaveLength(1);
    expect(await nav!.send({ schema_version: 1, lease: '5', context_id: 1, revision: 1, op: 'close' })).toBeUndefined();
    expect(await nav!.send({ schema_version: 1, lease: LEASE, context_id: 1, revision: 1, op: 'close' })).toMatchObject({ accepted: true });
    expect(h.calls).toHaveLength(2);
    nav!.dispose();
    expect(await nav!.send({ schema_version: 1, lease: LEASE, context_id: 1, revision: 2, op: 'close' })).toBeUndefined();
    h.channel.onmessage(event());
    expect(seen).toHaveLength(1);
  });

  it('gives nothing when the acquire is refused or its lease is not a token', async () => {
    for (const reply of [{ op: 'acquire', accepted: false, lease: '1' }, { op: 'acquire', accepted: true, lease: 1 }, null]) {
      const h = fakeHost(reply);
      expect(await acquireNavigator(() => {}, h.call, () => h.channel as never)).toBeUndefined();
    }
  });
});
