// The reframe navigator's page client: one lease acquired over a channel, events passed on
// only when they are valid for that lease, and requests and replies checked both ways. Leases
// and receipts are 64-bit decimal texts: they never pass through Number.
import { Channel, invoke, isDesktop } from '../desktop/bridge';

const MAX_U64 = '18446744073709551615';
const REASONS = new Set([null, 'stale_lease', 'stale_revision', 'closed_context', 'generation_mismatch', 'unresolved_segment', 'unknown_receipt', 'invalid_visual']);

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);

/** A lease or receipt: 1 to 20 digits, no leading zero, at most 2^64 − 1. */
export function validToken(v: unknown): v is string {
  if (typeof v !== 'string' || !/^[1-9][0-9]{0,19}$/.test(v)) return false;
  return v.length < 20 || v <= MAX_U64;
}

const posInt = (v: unknown): v is number => Number.isSafeInteger(v) && (v as number) > 0;
const safeInt = (v: unknown): v is number => Number.isSafeInteger(v);
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const encoder = new TextEncoder();
/** UTF-8 length of a text within [min, max] bytes. */
const utf8Within = (v: unknown, min: number, max: number): v is string => {
  if (typeof v !== 'string') return false;
  const n = encoder.encode(v).length;
  return n >= min && n <= max;
};

export function validVisual(v: unknown): boolean {
  if (!isObj(v)) return false;
  if (!finite(v.alpha) || v.alpha < 0 || v.alpha > 1) return false;
  const r = v.rect_css;
  if (!isObj(r) || ![r.x, r.y, r.width, r.height].every(finite)) return false;
  const [x, y, w, h] = [r.x, r.y, r.width, r.height] as number[];
  if (Math.abs(x) > 1e6 || Math.abs(y) > 1e6 || !(w > 0 && w <= 16_384) || !(h > 0 && h <= 16_384)) return false;
  const p = v.polygon;
  if (!Array.isArray(p) || p.length !== 4) return false;
  return p.every((pt) => {
    return Array.isArray(pt) && pt.length === 2 && pt.every((c) => finite(c) && Math.abs(c) <= 16);
  });
}

export function validEvent(e: unknown, lease: string): boolean {
  if (!isObj(e) || e.schema_version !== 1 || e.lease !== lease) return false;
  if (!posInt(e.context_id) || !posInt(e.bind_revision) || !posInt(e.event_seq) || !validToken(e.receipt)) return false;
  if (!utf8Within(e.generation, 0, 256)) return false;
  if (e.reason !== null && typeof e.reason !== 'string') return false;
  if (e.type === 'navigator.available') {
    return e.available === true && (e.precision === 'canonical_frame' || e.precision === 'legacy_pts') && posInt(e.rendered_revision) && e.rendered_revision >= e.bind_revision;
  }
  if (e.type === 'navigator.invalidated') return e.available === false && e.precision === null && e.rendered_revision === null;
  return false;
}

export function validRequest(r: unknown): boolean {
  if (!isObj(r) || r.schema_version !== 1 || !validToken(r.lease) || !posInt(r.context_id) || !posInt(r.revision)) return false;
  if (r.op === 'close') return true;
  if (r.op === 'update') return validToken(r.receipt) && validVisual(r.visual);
  if (r.op !== 'bind') return false;
  const s = r.segment;
  if (!isObj(s)) return false;
  const segOk =
    utf8Within(s.clip_name, 1, 4_096) &&
    safeInt(s.start_sample) &&
    posInt(s.length_samples) &&
    safeInt(s.src_offset_sample) &&
    Number.isSafeInteger((s.start_sample as number) + (s.length_samples as number));
  return (
    segOk &&
    typeof r.expected_generation === 'string' &&
    utf8Within(r.device_id, 1, 256) &&
    safeInt(r.at_sample) &&
    (r.legacy_vfr_known === undefined || r.legacy_vfr_known === true) &&
    validVisual(r.visual)
  );
}

export function validReply(reply: unknown, req: Obj): boolean {
  if (!isObj(reply)) return false;
  if (reply.op !== req.op || reply.lease !== req.lease || reply.context_id !== req.context_id || reply.revision !== req.revision) return false;
  if (typeof reply.accepted !== 'boolean' || typeof reply.bound !== 'boolean') return false;
  if (reply.receipt === null ? reply.bound : !validToken(reply.receipt)) return false;
  return REASONS.has(reply.reason as string | null);
}

export interface NavigatorLease {
  lease: string;
  /** Sends a request of this lease; nothing (undefined) when refused or when the reply is invalid. */
  send(request: Obj): Promise<Obj | undefined>;
  dispose(): void;
}

type Invoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

/**
 * Acquires the navigator; `onEvent` hears only the events valid for the lease. Resolves to
 * nothing outside the desktop program or when the acquire is refused.
 */
export async function acquireNavigator(onEvent: (e: Obj) => void, call: Invoke = invoke, makeChannel = () => new Channel<unknown>()): Promise<NavigatorLease | undefined> {
  if (call === invoke && !isDesktop()) return undefined;
  const channel = makeChannel();
  let disposed = false;
  let lease: string | null = null;
  const dispose = () => {
    disposed = true;
    channel.onmessage = () => {};
  };
  channel.onmessage = (m) => {
    if (!disposed && lease !== null && validEvent(m, lease)) onEvent(m as Obj);
  };
  let reply: unknown;
  try {
    reply = await call('video_set_reframe_navigator', { request: { schema_version: 1, op: 'acquire' }, channel });
  } catch {
    reply = null;
  }
  if (!isObj(reply) || reply.op !== 'acquire' || reply.accepted !== true || !validToken(reply.lease)) {
    dispose();
    return undefined;
  }
  const held: string = reply.lease;
  lease = held;
  return {
    lease: held,
    dispose,
    async send(request) {
      if (disposed || request.lease !== held || !validRequest(request)) return undefined;
      let r: unknown;
      try {
        r = await call('video_set_reframe_navigator', { request, channel });
      } catch {
        return undefined;
      }
      return validReply(r, request) ? (r as Obj) : undefined;
    },
  };
}
