// The review's native player: it borrows the engine ("sync-review") with a mix controller of
// its own whose timeline is the backend's ad hoc one (the clip at its reviewed offset against
// the reference), mixed by the balance, and plays through listen contexts. Not ready within
// 5 s, or a broken engine, hands the dialog over to file playback.
import type { Reply } from '../../../api/client';
import type { TransportClock } from '../../../engine/clock';
import type { EngineOwnership } from '../../../engine/playback';
import type { EngineBridge } from '../../../engine/types';
import { MixController, pageTimers, type ControllerSnapshot, type Timers } from '../../../mixplay/controller';
import type { Timeline } from '../../../mixplay/lanes';
import { channelConform } from '../../../mixplay/status';
import {
  adhocBody,
  CANNOT_OPEN,
  engineSamples,
  lane0Of,
  listenAction,
  listenBody,
  PREPARING,
  releaseBody,
  sessionSec,
  type AdhocTarget,
  type LaneConform,
} from './listenContext';
import { reviewMix } from './reviewMix';

export const BORROW_TAG = 'sync-review';
export const READY_WITHIN_MS = 5_000;

export interface NativeReviewDeps {
  project: string;
  bridge: EngineBridge;
  clock: TransportClock;
  ownership: EngineOwnership;
  adhoc(project: string, body: Reply): Promise<Reply>;
  uuid(): string;
  /** the engine did not serve: the dialog plays the files */
  onFallback(): void;
  /** other players pause */
  claim?(): void;
  timers?: Timers;
}

export interface NativeView {
  playing: boolean;
  /** asked to play: waiting for the audio, or playing */
  wanted: boolean;
  /** the listen message, or null */
  message: string | null;
  laneStates: string[];
  conform: LaneConform[];
}


const sameTarget = (a: AdhocTarget, b: AdhocTarget) =>
  a.clipId === b.clipId && a.offsetSec === b.offsetSec && a.referenceDevice === b.referenceDevice && a.atSec === b.atSec;

export class NativeReview {
  readonly controller: MixController;
  private timers: Timers;
  private target: AdhocTarget;
  private clipDevice: string;
  private balance = 50;
  private split = true;
  private timeline: Timeline | null = null;
  private timelineJson = '';
  private lane0 = 0;
  private conformNext = true;
  private fetching = false;
  private again = false;
  private context: string | null = null;
  private sequence = 0;
  private retry: unknown = null;
  private readyTimer: unknown = null;
  private wantPlay = false;
  private borrowed = false;
  private stopSample: number | null = null;
  private prepared = true;
  private view: NativeView = { playing: false, wanted: false, message: null, laneStates: [], conform: [] };
  private listeners = new Set<() => void>();
  private unsub: () => void;
  private disposed = false;
  private fellBack = false;

  constructor(
    private deps: NativeReviewDeps,
    target: AdhocTarget,
    clipDevice: string,
  ) {
    this.timers = deps.timers ?? pageTimers;
    this.target = target;
    this.clipDevice = clipDevice;
    this.controller = new MixController({
      project: deps.project,
      bridge: deps.bridge,
      clock: deps.clock,
      ownership: deps.ownership,
      borrow: BORROW_TAG,
      timelineKey: `${deps.project}#${BORROW_TAG}`,
      timeline: async () => {
        if (!this.timeline) throw new Error('no ad hoc timeline yet');
        return this.timeline;
      },
      onFatal: () => this.fallback(),
      timers: this.timers,
    });
    this.unsub = this.controller.subscribe(() => this.onController(this.controller.getSnapshot()));
  }

  subscribe = (l: () => void): (() => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };
  getSnapshot = (): NativeView => this.view;

  private set(patch: Partial<NativeView>): void {
    const next = { ...this.view, ...patch, wanted: this.wantPlay };
    if (JSON.stringify(next) === JSON.stringify(this.view)) return;
    this.view = next;
    for (const l of [...this.listeners]) l();
  }

  /** The playhead in session seconds while the engine plays. */
  position(): number | null {
    if (!this.deps.clock.anchor()) return null;
    return sessionSec(Math.round(this.deps.clock.now() * 48_000), this.lane0);
  }

  // ---- the ad hoc timeline ----

  /** The clip, reference or playhead changed: ask again (one request in flight, then the newest). */
  setTarget(t: AdhocTarget): void {
    if (sameTarget(t, this.target)) return;
    const moved = t.offsetSec !== this.target.offsetSec || t.referenceDevice !== this.target.referenceDevice;
    this.target = t;
    // while playing, the playhead moving on its own asks nothing
    if (!moved && this.wantPlay) return;
    void this.refresh();
    // the engine plays the old alignment: play again where it is
    if (moved && this.wantPlay) this.play(this.position() ?? t.atSec);
  }

  /** Asks the backend to prepare (conform) the audio with the next request. */
  prepare(): void {
    this.conformNext = true;
    void this.refresh();
  }

  setMix(balance: number, split: boolean): void {
    this.balance = balance;
    this.split = split;
    this.pushMix();
  }

  private pushMix(): void {
    const devices = [...new Set((this.timeline?.lanes ?? []).filter((l) => l.kind !== 'video').map((l) => l.mix_device_id || l.device_id))];
    this.controller.setDocument(reviewMix(devices, this.clipDevice, this.balance, this.split));
  }

  /** Fetches the ad hoc timeline, again while the target changed during the request. */
  async refresh(): Promise<void> {
    if (this.fetching) {
      this.again = true;
      return;
    }
    this.fetching = true;
    try {
      do {
        this.again = false;
        const asked = this.target;
        const conform = this.takeConform();
        try {
          this.adopt(await this.deps.adhoc(this.deps.project, adhocBody(asked, conform)));
        } catch {
          if (conform) this.conformNext = true;
          return;
        }
        if (!sameTarget(asked, this.target)) this.again = true;
      } while (this.again && !this.disposed);
    } finally {
      this.fetching = false;
    }
  }

  private takeConform(): boolean {
    const c = this.conformNext;
    this.conformNext = false;
    return c;
  }

  /** A new ad hoc timeline: the next play loads it. */
  private adopt(answer: Reply): void {
    if (this.disposed) return;
    const tl = (answer?.timeline ?? null) as Timeline | null;
    this.lane0 = lane0Of(answer);
    if (!tl) return;
    const json = JSON.stringify(tl);
    if (json === this.timelineJson) return;
    this.timelineJson = json;
    this.timeline = tl;
    this.controller.invalidate();
    this.pushMix();
    const conform = (tl.lanes ?? []).filter((l) => l.kind !== 'video').map((l) => channelConform((l.clips ?? []) as never[])).filter((c): c is LaneConform => c !== null);
    this.set({ conform });
  }

  // ---- the transport ----

  /** Stops, then opens a listen context at `at` (session seconds) that plays when the audio is ready. */
  play(at: number): void {
    this.stopEngine();
    this.wantPlay = true;
    if (!this.borrowed) {
      try {
        this.deps.ownership.borrow(BORROW_TAG);
        this.borrowed = true;
      } catch {
        // another screen's audition holds the engine
        this.wantPlay = false;
        this.set({ message: CANNOT_OPEN, playing: false });
        return;
      }
    }
    this.deps.claim?.();
    this.set({});
    this.target = { ...this.target, atSec: at };
    this.armReady();
    this.openContext(engineSamples(at, this.lane0), true);
  }

  pause(): void {
    this.wantPlay = false;
    this.stopEngine();
    this.closeContext();
    this.disarmReady();
    this.set({ playing: false, message: null });
    this.giveBack();
  }

  /** A scrub: stops, opens a context at the position without playing, and scrubs the engine there. */
  scrub(at: number): void {
    this.wantPlay = false;
    this.stopEngine();
    this.target = { ...this.target, atSec: at };
    this.openContext(engineSamples(at, this.lane0), false);
    if (this.controller.getSnapshot().loaded) void this.controller.scrub(engineSamples(at, this.lane0) / 48_000);
  }

  private stopEngine(): void {
    if (this.controller.getSnapshot().state === 'playing') void this.controller.pause();
    this.set({ playing: false });
  }

  private armReady(): void {
    this.disarmReady();
    this.readyTimer = this.timers.setTimeout(() => {
      this.readyTimer = null;
      if (!this.controller.getSnapshot().loaded) this.fallback();
    }, READY_WITHIN_MS);
  }

  private disarmReady(): void {
    if (this.readyTimer !== null) this.timers.clearTimeout(this.readyTimer);
    this.readyTimer = null;
  }

  private giveBack(): void {
    if (!this.borrowed) return;
    this.borrowed = false;
    this.deps.ownership.release(BORROW_TAG);
  }

  // ---- listen contexts ----

  private openContext(positionSamples: number, playing: boolean): void {
    this.closeContext();
    this.context = this.deps.uuid();
    this.sequence = 0;
    this.askListen(positionSamples, playing);
  }

  private closeContext(): void {
    this.clearRetry();
    const ctx = this.context;
    if (ctx === null) return;
    this.context = null;
    void this.deps.adhoc(this.deps.project, releaseBody(ctx, ++this.sequence)).catch(() => {});
  }

  private clearRetry(): void {
    if (this.retry !== null) this.timers.clearTimeout(this.retry);
    this.retry = null;
  }

  /** New audio or a conform/listen job changed: ask again at once. */
  nudge(): void {
    if (this.context === null) return;
    this.clearRetry();
    this.askListen(this.currentSamples(), this.wantPlay);
  }

  private currentSamples(): number {
    return this.controller.getSnapshot().loaded ? Math.round(this.deps.clock.now() * 48_000) : engineSamples(this.target.atSec, this.lane0);
  }

  private askListen(positionSamples: number | null, playing: boolean): void {
    const ctx = this.context;
    if (ctx === null) return;
    const seq = ++this.sequence;
    const body = listenBody(this.target, this.takeConform(), ctx, seq, playing, positionSamples);
    this.deps.adhoc(this.deps.project, body).then(
      (answer) => this.onListen(answer, ctx, seq),
      () => {
        if (ctx !== this.context) return;
        this.endContext(CANNOT_OPEN);
      },
    );
  }

  private onListen(answer: Reply, ctx: string, seq: number): void {
    if (this.disposed || ctx !== this.context || seq !== this.sequence) return;
    this.adopt(answer);
    const a = listenAction(answer?.listen, ctx, seq, this.view.playing);
    if (a.kind === 'ignore') return;
    if (a.kind === 'stop') return this.endContext(a.message);
    const again = (ms: number | null) => {
      if (ms === null) return;
      this.retry = this.timers.setTimeout(() => {
        this.retry = null;
        this.askListen(this.currentSamples(), this.wantPlay);
      }, ms);
    };
    if (a.kind === 'wait') {
      this.set({ message: a.message });
      again(a.retryMs);
      return;
    }
    this.set({ message: null });
    this.prepared = a.prepared;
    again(a.retryMs);
    if (!this.wantPlay) return;
    void this.start(a.start, a.stop);
  }

  private async start(startSample: number, stopSample: number): Promise<void> {
    const c = this.controller;
    if (c.getSnapshot().state === 'playing') {
      if (stopSample !== this.stopSample) {
        this.stopSample = stopSample;
        await c.stopAt(Number.isFinite(stopSample) ? stopSample / 48_000 : null);
      }
      return;
    }
    this.stopSample = stopSample;
    await c.play(startSample / 48_000);
    if (!this.wantPlay) return;
    if (c.getSnapshot().state !== 'playing') return;
    this.disarmReady();
    if (Number.isFinite(stopSample)) await c.stopAt(stopSample / 48_000);
    this.set({ playing: true });
  }

  private endContext(message: string): void {
    this.wantPlay = false;
    this.stopEngine();
    this.clearRetry();
    this.context = null;
    this.disarmReady();
    this.set({ message, playing: false });
    this.giveBack();
  }

  private onController(s: ControllerSnapshot): void {
    const lanes = Object.values(s.laneStates);
    if (s.health.state === 'broken') return this.fallback();
    if (s.loaded) this.disarmReady();
    // the engine stopped on its own at the stop point before the end of the prepared audio
    if (this.view.playing && s.state === 'paused' && this.wantPlay) {
      this.set({ playing: false, laneStates: lanes, message: this.prepared ? null : PREPARING });
      if (this.prepared) {
        this.wantPlay = false;
        this.closeContext();
        this.giveBack();
        this.set({});
      }
      return;
    }
    this.set({ laneStates: lanes });
  }

  private fallback(): void {
    if (this.fellBack || this.disposed) return;
    this.fellBack = true;
    this.wantPlay = false;
    this.clearRetry();
    this.disarmReady();
    this.closeContext();
    this.giveBack();
    this.set({ playing: false, message: null });
    this.deps.onFallback();
  }

  dispose(): void {
    if (this.disposed) return;
    this.closeContext();
    this.disposed = true;
    this.disarmReady();
    this.unsub();
    this.controller.dispose();
    this.giveBack();
    this.listeners.clear();
  }
}
