// The reframe navigator from the Cuts screen: the reframe window drawn by the native wall over
// the program cell, bound to the clip segment the program shows. A session keeps one context:
// it binds when the camera, clip or timeline changes, updates the visual otherwise, and closes
// when the inspector goes. Requests run one after another, each with the next revision.
import type { Rect } from '../../../desktop/video';
import { reframePlacement, type ReframeAsk } from '../../../geometry/reframe';
import type { NavigatorLease } from '../../../wall/navigator';

export type Point = [number, number];

/**
 * The output frame's corners (top-left, top-right, bottom-right, bottom-left) in the displayed
 * picture, 0..1 from its top-left corner: the reframe placement run backwards.
 */
export function navigatorPolygon(ask: ReframeAsk, clipAspect: number): Point[] {
  const W = 16 / 9;
  const p = reframePlacement(ask, clipAspect, { width: W, height: 1 });
  const pw = p.width * W;
  const ph = p.height;
  const th = (-p.rotation * Math.PI) / 180;
  const cos = Math.cos(th);
  const sin = Math.sin(th);
  const corners: Point[] = [
    [0, 0],
    [W, 0],
    [W, 1],
    [0, 1],
  ];
  return corners.map(([x, y]) => {
    const dx = x - W / 2 - p.tx;
    const dy = y - 0.5 - p.ty;
    const qx = (dx * cos - dy * sin) / p.scale;
    const qy = (dx * sin + dy * cos) / p.scale;
    return [qx / pw + 0.5, qy / ph + 0.5];
  });
}

export interface Segment {
  clip_name: string;
  start_sample: number;
  length_samples: number;
  src_offset_sample: number;
}

type Obj = Record<string, unknown>;
const int = (v: unknown): v is number => Number.isSafeInteger(v);

/** The engine timeline's generation and the clip of a camera's video lane at a session sample. */
export function segmentAt(timeline: unknown, device: string, at: number): { generation: string; segment: Segment } | null {
  const t = (timeline ?? {}) as Obj;
  if (typeof t.generation !== 'string' || !t.generation) return null;
  const lanes = Array.isArray(t.lanes) ? (t.lanes as Obj[]) : [];
  const lane = lanes.find((l) => l?.kind === 'video' && l.device_id === device);
  const clips = Array.isArray(lane?.clips) ? (lane!.clips as Obj[]) : [];
  for (const c of clips) {
    const { clip_name, start_sample, length_samples, src_offset_sample } = c ?? {};
    if (typeof clip_name !== 'string' || !int(start_sample) || !int(length_samples) || !int(src_offset_sample) || length_samples < 1) continue;
    if (start_sample <= at && at < start_sample + length_samples) return { generation: t.generation, segment: { clip_name, start_sample, length_samples, src_offset_sample } };
  }
  return null;
}

export interface NavigatorView {
  generation: string;
  device: string;
  segment: Segment;
  atSample: number;
  polygon: Point[];
  rect: Rect;
}

export class NavigatorSession {
  private revision = 0;
  private context = 0;
  private receipt: string | null = null;
  private boundKey: string | null = null;
  private chain: Promise<unknown> = Promise.resolve();

  constructor(private readonly lease: NavigatorLease) {}

  private head(): Obj {
    return { schema_version: 1, lease: this.lease.lease, context_id: this.context, revision: ++this.revision };
  }

  private run(step: () => Promise<void>): Promise<void> {
    const next = this.chain.then(step, step);
    this.chain = next.catch(() => {});
    return next;
  }

  /** Shows a visual: a bind for a new camera, clip or timeline (or after a refusal), else an update. */
  show(v: NavigatorView): Promise<void> {
    return this.run(async () => {
      const visual = { rect_css: v.rect, polygon: v.polygon, alpha: 1 };
      const key = JSON.stringify([v.generation, v.device, v.segment]);
      if (key === this.boundKey && this.receipt !== null) {
        const r = await this.lease.send({ ...this.head(), op: 'update', receipt: this.receipt, visual });
        if (r?.bound === true && typeof r.receipt === 'string') return;
        this.boundKey = null;
        this.receipt = null;
        return;
      }
      if (this.receipt !== null) await this.lease.send({ ...this.head(), op: 'close' });
      this.context++;
      const r = await this.lease.send({
        ...this.head(),
        op: 'bind',
        expected_generation: v.generation,
        device_id: v.device,
        segment: v.segment,
        at_sample: Math.min(v.segment.start_sample + v.segment.length_samples - 1, Math.max(v.segment.start_sample, v.atSample)),
        visual,
      });
      const bound = r?.bound === true && typeof r.receipt === 'string';
      this.receipt = bound ? (r!.receipt as string) : null;
      this.boundKey = bound ? key : null;
    });
  }

  /** Takes the visual down (the context is closed); the lease stays. */
  hide(): Promise<void> {
    return this.run(async () => {
      if (this.receipt === null) return;
      this.receipt = null;
      this.boundKey = null;
      await this.lease.send({ ...this.head(), op: 'close' });
    });
  }

  dispose(): void {
    void this.hide().finally(() => this.lease.dispose());
  }
}
