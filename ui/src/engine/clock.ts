// The transport clock: the page's one clock of the session position, built from the engine's
// anchors. Every player and the video wall read it.
import { roundHalfAwayFromZero } from '../lib/round';
import { SAMPLE_RATE, type EngineAnchor } from './types';

export type ClockState = 'uncalibrated' | 'stale' | 'live';

export const STALE_AFTER_MS = 1_000;
export const CALIBRATION_EVERY_MS = 10_000;
export const CALIBRATION_PROBES = 5;
/** A calibration with a worse round trip than this does not replace a better one. */
export const CALIBRATION_REFUSE_MS = 5;

export interface Calibration {
  offsetNs: number;
  rttMs: number;
}

export interface ClockDeps {
  /** page time in ms (performance.now) */
  now(): number;
  requestFrame(cb: () => void): unknown;
  cancelFrame(handle: unknown): void;
}

const pageDeps = (): ClockDeps => ({
  now: () => performance.now(),
  requestFrame: (cb) => requestAnimationFrame(cb),
  cancelFrame: (h) => cancelAnimationFrame(h as number),
});

export interface PlaceOptions {
  position_epoch?: number;
  position_kind?: 'audible' | 'editorial';
  position_floor_samples?: number;
}

type ClockListener = (now: number) => void;

export class TransportClock {
  private a: EngineAnchor | null = null;
  private arrivalMs = 0;
  private epoch: number | null = null;
  private lastSeq = -Infinity;
  private offset: number | null = null;
  private bestRtt: number | null = null;
  private listeners = new Set<ClockListener>();
  private frame: unknown = null;
  private disposed = false;
  /** the project whose player last loaded a timeline with this clock */
  owner: string | null = null;

  constructor(private deps: ClockDeps = pageDeps()) {}

  anchor(): EngineAnchor | null {
    return this.a;
  }

  rate(): number {
    return this.a?.rate ?? 0;
  }

  offsetNs(): number | null {
    return this.offset;
  }

  /** The session position in seconds. */
  now(): number {
    const a = this.a;
    if (!a) return 0;
    let t: number;
    if (a.position_kind === 'editorial') t = a.pos_samples / SAMPLE_RATE;
    else {
      t = a.pos_samples / SAMPLE_RATE - a.latency_ns / 1e9;
      if (a.rate !== 0) {
        const pageNs = this.deps.now() * 1e6;
        // host_ns is ~1e15: subtract the large terms first so the difference keeps its digits
        const elapsedNs = this.offset !== null ? pageNs - (a.host_ns - this.offset) : pageNs - this.arrivalMs * 1e6;
        t += (elapsedNs * a.rate) / 1e9;
      }
    }
    if (typeof a.position_floor_samples === 'number') t = Math.max(t, a.position_floor_samples / SAMPLE_RATE);
    return t;
  }

  nowSamples(): number {
    return roundHalfAwayFromZero(this.now() * SAMPLE_RATE);
  }

  state(): ClockState {
    if (!this.a) return 'uncalibrated';
    if (this.a.rate !== 0 && this.deps.now() - this.arrivalMs > STALE_AFTER_MS) return 'stale';
    if (this.offset === null) return 'uncalibrated';
    return 'live';
  }

  /**
   * Takes an engine anchor unless it is older than what the clock holds: a lower epoch (or
   * none once epochs are in use), or, within an epoch, a seq not above the last accepted one.
   * A higher epoch starts the seq count over.
   */
  applyAnchor(anchor: EngineAnchor): boolean {
    const e = anchor.position_epoch;
    if (this.epoch !== null && (typeof e !== 'number' || e < this.epoch)) return false;
    const newEpoch = typeof e === 'number' && (this.epoch === null || e > this.epoch);
    if (!newEpoch && !(anchor.seq > this.lastSeq)) return false;
    if (typeof e === 'number') this.epoch = e;
    this.lastSeq = anchor.seq;
    this.a = { ...anchor };
    this.arrivalMs = this.deps.now();
    this.schedule();
    return true;
  }

  /**
   * A stopped position without an engine anchor (after a locate). Refused for an older epoch,
   * or an editorial position over an audible anchor of the same epoch.
   */
  place(samples: number, opts: PlaceOptions = {}): boolean {
    const e = opts.position_epoch;
    if (typeof e === 'number') {
      if (this.epoch !== null && e < this.epoch) return false;
      if (this.a && this.a.position_epoch === e && (this.a.position_kind ?? 'audible') === 'audible' && opts.position_kind === 'editorial') {
        return false;
      }
      this.epoch = e;
    }
    const prev = this.a;
    const next: EngineAnchor = {
      pos_samples: samples,
      host_ns: prev?.host_ns ?? 0,
      latency_ns: prev?.latency_ns ?? 0,
      rate: 0,
      seq: prev?.seq ?? 0,
    };
    if (typeof e === 'number') next.position_epoch = e;
    if (opts.position_kind) next.position_kind = opts.position_kind;
    if (typeof opts.position_floor_samples === 'number') next.position_floor_samples = opts.position_floor_samples;
    this.a = next;
    this.arrivalMs = this.deps.now();
    this.schedule();
    return true;
  }

  forget(): void {
    this.a = null;
    this.schedule();
  }

  /**
   * Up to n probes (at least one), each timed by the page clock; the one with the shortest
   * round trip gives the offset. A probe that throws or answers without a finite host time
   * does not count. Refused (null) when no probe worked, or when the best round
   * trip exceeds 5 ms while an earlier calibration had a shorter one.
   */
  async calibrate(probe: () => Promise<{ host_ns: number }>, n = CALIBRATION_PROBES): Promise<Calibration | null> {
    let best: Calibration | null = null;
    for (let i = 0; i < Math.max(1, n); i++) {
      const start = this.deps.now();
      let r: unknown;
      try {
        r = await probe();
      } catch {
        continue;
      }
      // A reply without a finite host time (null, a malformed object) counts as a failed probe.
      const hostNs = (r as { host_ns?: unknown } | null)?.host_ns;
      if (typeof hostNs !== 'number' || !Number.isFinite(hostNs)) continue;
      const end = this.deps.now();
      const rtt = end - start;
      if (!best || rtt < best.rttMs) best = { offsetNs: hostNs - ((start + end) / 2) * 1e6, rttMs: rtt };
    }
    if (!best) return null;
    if (best.rttMs > CALIBRATION_REFUSE_MS && this.bestRtt !== null && this.bestRtt < best.rttMs) return null;
    this.offset = best.offsetNs;
    this.bestRtt = this.bestRtt === null ? best.rttMs : Math.min(this.bestRtt, best.rttMs);
    return best;
  }

  /** `listener(now)` once per animation frame while the transport moves. */
  subscribe(listener: ClockListener): () => void {
    this.listeners.add(listener);
    this.schedule();
    return () => {
      this.listeners.delete(listener);
      if (this.listeners.size === 0 && this.frame !== null) {
        this.deps.cancelFrame(this.frame);
        this.frame = null;
      }
    };
  }

  private schedule(): void {
    if (this.disposed || this.frame !== null || this.listeners.size === 0) return;
    this.frame = this.deps.requestFrame(() => {
      this.frame = null;
      const t = this.now();
      for (const l of [...this.listeners]) l(t);
      // keep going only while the transport moves
      if (this.rate() !== 0) this.schedule();
    });
  }

  dispose(): void {
    this.disposed = true;
    this.listeners.clear();
    if (this.frame !== null) this.deps.cancelFrame(this.frame);
    this.frame = null;
  }
}

/**
 * Calibrates the clock while anyone uses it: at once, then every 10 s, skipping the periodic
 * probe while the transport is stopped and the clock already calibrated.
 */
export class CalibrationService {
  private users = 0;
  private timer: unknown = null;

  constructor(
    private clock: TransportClock,
    private probe: () => Promise<{ host_ns: number }>,
    private timers: { set: (fn: () => void, ms: number) => unknown; clear: (t: unknown) => void } = {
      set: (fn, ms) => setInterval(fn, ms),
      clear: (t) => clearInterval(t as ReturnType<typeof setInterval>),
    },
  ) {}

  acquire(): () => void {
    if (this.users++ === 0) {
      void this.clock.calibrate(this.probe);
      this.timer = this.timers.set(() => {
        if (this.clock.rate() === 0 && this.clock.offsetNs() !== null) return;
        void this.clock.calibrate(this.probe);
      }, CALIBRATION_EVERY_MS);
    }
    let released = false;
    return () => {
      if (released) return;
      released = true;
      if (--this.users === 0 && this.timer !== null) {
        this.timers.clear(this.timer);
        this.timer = null;
      }
    };
  }
}
