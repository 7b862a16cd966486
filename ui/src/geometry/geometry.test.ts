import { describe, expect, it } from 'vitest';
import { programZoomAt, programZoomSpans } from './programZoom';
import { clampAsk, FRAME_ASPECT, reframeCss, reframePlacement, resolveReframe, type ReframeAsk } from './reframe';
import { askAt, buildReframeWire, wallAsk, type WireCut } from './reframeWire';

const F = FRAME_ASPECT;
const f32 = (v: number) => Math.fround(v);

/** The wall's mapping from display box coordinates (0..1) to source texture coordinates. */
function uvMap(ask: ReframeAsk, S: number, z: number): number[] {
  const th = (Math.min(10, Math.max(-10, ask.rotation)) * Math.PI) / 180;
  const c = Math.cos(th);
  const s = Math.sin(th);
  const m = Math.max(S, F);
  const a2 = m / S;
  const hw = (F * c + Math.abs(s)) / 2;
  const hh = (c + F * Math.abs(s)) / 2;
  const r = 1.5 * m - hw;
  const t = 1.5 * a2 - hh;
  const X = Math.min(100, Math.max(-100, ask.x)) / 100;
  const Y = Math.min(100, Math.max(-100, ask.y)) / 100;
  const C = Math.min(r, Math.max(-r, F * c * X + s * Y));
  const D = Math.min(t, Math.max(-t, c * Y - F * s * X));
  const sc = Math.min(300, Math.max(100, ask.scale)) / 100;
  const f = Math.min(Math.max(sc, (hw + Math.abs(C)) / (m / 2), (hh + Math.abs(D)) / (a2 / 2)), 3);
  const w = Math.max(z, 1);
  const a = (F * c) / (w * m * f);
  const b = s / (w * m * f);
  const d = (-F * s) / (w * a2 * f);
  const e = c / (w * a2 * f);
  return [a, b, 0.5 - (a + b) / 2 - C / (m * f), d, e, 0.5 - (d + e) / 2 - D / (a2 * f)].map(f32);
}

/** Display point (box fractions) → source point (element fractions) through the CSS placement. */
function throughCss(ask: ReframeAsk, S: number, z: number, px: number, py: number): [number, number] {
  const box = { width: 640, height: 360 };
  const p = reframePlacement(ask, S, box, z);
  const ew = p.width * box.width;
  const eh = p.height * box.height;
  // box point relative to the box centre, undo translate, rotate and scale (about the centre)
  let x = px * box.width - box.width / 2 - p.tx;
  let y = py * box.height - box.height / 2 - p.ty;
  const th = (-p.rotation * Math.PI) / 180;
  [x, y] = [x * Math.cos(th) - y * Math.sin(th), x * Math.sin(th) + y * Math.cos(th)];
  x /= p.scale;
  y /= p.scale;
  return [x / ew + 0.5, y / eh + 0.5];
}

describe('reframe geometry', () => {
  it('clamps each field and takes defaults for missing or non-finite ones', () => {
    expect(clampAsk({ scale: 50, x: 140, y: -101, rotation: 25 })).toEqual({ scale: 100, x: 100, y: -100, rotation: 10 });
    expect(clampAsk({ scale: 1000, x: NaN, rotation: Infinity })).toEqual({ scale: 300, x: 0, y: 0, rotation: 0 });
    expect(clampAsk(null)).toEqual({ scale: 100, x: 0, y: 0, rotation: 0 });
  });

  it('raises the scale to what a full pan needs', () => {
    const r = resolveReframe({ scale: 100, x: 100, y: 0, rotation: 0 }, F);
    // a few roundings each of values below 3 (the frame's aspect, its half and one and a half
    // times it): within 4u of the result, 2.7e-13 of 300
    expect(r.scale).toBeCloseTo(300, 12);
    expect(r.need).toBeCloseTo(300, 12); // as above
    expect(r.x).toBeCloseTo(100, 12); // as above
    expect(resolveReframe({ scale: 150, x: 0, y: 0, rotation: 0 }, F)).toMatchObject({ scale: 150, need: 100 });
    // a turn needs more than 100 % to keep the corners covered
    expect(resolveReframe({ scale: 100, x: 0, y: 0, rotation: 7.5 }, F).scale).toBeGreaterThan(100);
  });

  it('places the picture exactly where the wall maps it (corners within 1e-5)', () => {
    let worst = 0;
    for (const scale of [100, 150, 300])
      for (const x of [-100, 0, 37, 100])
        for (const y of [-100, 0, 37, 100])
          for (const rotation of [-10, 0, 7.5])
            for (const S of [F, 4 / 3, 9 / 16, 2.39])
              for (const z of [1, 1.2]) {
                const ask = { scale, x, y, rotation };
                const [a, b, c, d, e, f] = uvMap(ask, S, z);
                for (const [px, py] of [
                  [0, 0],
                  [1, 0],
                  [0, 1],
                  [1, 1],
                ]) {
                  const [u, v] = throughCss(ask, S, z, px, py);
                  worst = Math.max(worst, Math.abs(u - (a * px + b * py + c)), Math.abs(v - (d * px + e * py + f)));
                }
              }
    expect(worst).toBeLessThan(1e-5);
  });

  it('writes the CSS form, and nothing for the neutral ask', () => {
    expect(reframeCss({ scale: 200, x: 0, y: 0, rotation: 0 }, F, { width: 320, height: 180 })).toEqual({
      '--rf-w': '100%',
      '--rf-h': '100%',
      '--rf-transform': 'translate(0px, 0px) rotate(0deg) scale(2)',
    });
    expect(reframeCss({ scale: 100, x: 0, y: 0, rotation: 0 }, 4 / 3, { width: 320, height: 180 })).toBeNull();
    expect(reframeCss(null, F, { width: 320, height: 180 }, 1.5)).toBeNull();
    // the program zoom alone scales a neutral ask; a 4:3 clip covers the frame's width
    expect(reframeCss({ scale: 100, x: 0, y: 0, rotation: 0 }, 4 / 3, { width: 320, height: 180 }, 1.5)).toEqual({
      '--rf-w': '100%',
      '--rf-h': '133.333333%',
      '--rf-transform': 'translate(0px, 0px) rotate(0deg) scale(1.5)',
    });
  });
});

const cut = (t: number, device: string, extra: Partial<WireCut> = {}): WireCut => ({ t_start_sec: t, device_id: device, ...extra });

describe('reframe wire', () => {
  const cuts = [
    cut(0, 'A', { reframe: { device_id: 'A', scale: 150 } }),
    cut(2, 'B', { reframe: { device_id: 'B', x: 20 } }),
    cut(2.1, 'A', { reframe: { device_id: 'A', x: 30 } }),
    cut(4, 'C', { reframe: { device_id: 'A', scale: 200 } }),
    cut(5, 'C', { reframe: { device_id: 'C' } }),
    cut(6, 'C', { reframe: { device_id: 'C', rotation: 5 } }),
  ];
  const wire = buildReframeWire({ cuts, cameras: { A: { scale: 120, y: 10 }, B: { x: -5 } }, endSec: 6, frameRate: 25 });

  it('keeps the cuts with their own reframe, held 12,000 samples or up to the same camera’s next cut', () => {
    expect(wire.cuts).toEqual([
      // 2.1 s is frame 52.5: the tie goes to the even frame 52 (sample 99,840)
      { start_sample: 0, end_sample: 96_000, hold_sample: 99_840, device_id: 'A', ask: { scale: 150, x: 0, y: 10, rotation: 0 } },
      { start_sample: 96_000, end_sample: 99_840, hold_sample: 111_840, device_id: 'B', ask: { scale: 100, x: 20, y: 0, rotation: 0 } },
      { start_sample: 99_840, end_sample: 192_000, hold_sample: 204_000, device_id: 'A', ask: { scale: 120, x: 30, y: 10, rotation: 0 } },
    ]);
    expect(wire.cameras).toEqual({ A: { scale: 120, x: 0, y: 10, rotation: 0 }, B: { scale: 100, x: -5, y: 0, rotation: 0 } });
    expect(wire.frame_aspect).toBe(F);
  });

  it('looks asks up in the wall’s order: live, covering cut, holding cut, camera', () => {
    expect(askAt(wire, 1, 'A')?.scale).toBe(150);
    expect(askAt(wire, 2.05, 'A')?.scale).toBe(150); // held past its end
    expect(askAt(wire, 2.08, 'A')?.x).toBe(30); // a covering cut wins over a holding one
    expect(askAt(wire, 4.1, 'A')?.x).toBe(30); // held after its end
    expect(askAt(wire, 4.3, 'A')).toEqual(wire.cameras.A);
    expect(askAt(wire, 1, 'C')).toBeNull();
    const live = buildReframeWire({ cuts, cameras: { A: { scale: 120 } }, endSec: 6, live: { device_id: 'A', start_sample: 0, end_sample: 48_000, ask: { scale: 300, x: 0, y: 0, rotation: 0 } } });
    expect(askAt(live, 0.5, 'A')?.scale).toBe(300);
    expect(askAt(live, 1.5, 'A')?.scale).toBe(150);
    expect(wallAsk(live, 'A')?.scale).toBe(120);
    const open = { ...live, live: { ...live.live!, end_sample: null } };
    expect(wallAsk(open, 'A')?.scale).toBe(300);
    expect(askAt(open, 5, 'A')?.scale).toBe(300);
    expect(askAt({ ...open, bypass: true }, 0.5, 'A')).toBeNull();
    expect(wallAsk({ ...open, bypass: true }, 'A')).toBeNull();
  });
});

describe('program zoom', () => {
  const cuts = [cut(0, 'A', { zoom: { dir: 'in', amount: 20 } }), cut(2, 'B', { zoom: { dir: 'out', amount: 10 } }), cut(4, 'A', { zoom: { dir: 'none', amount: 20 } }), cut(4, 'C')];

  it('ramps each cut between its scales', () => {
    const spans = programZoomSpans(cuts, 6);
    expect(spans.map((s) => [s.device_id, s.start_scale, s.end_scale, s.frame_rate])).toEqual([
      ['A', 1, 1.2, 25],
      ['B', 1.1, 1],
      ['C', 1, 1, 25],
    ].map((r) => (r.length === 3 ? [...r, 25] : r)));
    expect(programZoomAt(spans, 1)).toEqual({ device_id: 'A', scale: 1.1 });
    expect(programZoomAt(spans, 0)).toEqual({ device_id: 'A', scale: 1 });
    expect(programZoomAt(spans, 3)).toEqual({ device_id: 'B', scale: 1.05 });
    expect(programZoomAt(spans, 99).device_id).toBe('C');
    // another camera: its last span starting at or before the frame
    expect(programZoomAt(spans, 3, 'A').scale).toBeCloseTo(1.2 - 0.2 / 50, 12);
    expect(programZoomAt(spans, 3, 'Z')).toEqual({ device_id: 'Z', scale: 1 });
    expect(programZoomAt([{ ...spans[0], start_scale: NaN }], 1).scale).toBe(1);
  });
});
