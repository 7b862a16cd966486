import { describe, expect, it } from 'vitest';
import { addBand, changeType, nudgeBand, clampBand } from './eq/bands';
import { bandResponseDb, curvePoints } from './eq/response';
import { fmtDb, limiterTooltip, panText, presetLabel, snap, FADER } from './format';
import { PeakHold, blockLevels, peakReadout } from './meters/meterModel';
import { distanceHint, spectrumBars } from './spectrum';
import type { EqBand } from '../../../mixplay/wire';

describe('EQ response (values of test/oracles/eq.py)', () => {
  it.each([
    [{ type: 'peaking', freq: 1000, q: 1, gain_db: 6 }, 1000, 6.0],
    [{ type: 'highpass', freq: 100, q: 0.707 }, 100, -3.011612],
    [{ type: 'lowshelf', freq: 200, gain_db: 6 }, 200, 3.0],
    [{ type: 'lowshelf', freq: 200, gain_db: 6 }, 20, 5.999351],
    [{ type: 'highshelf', freq: 8000, gain_db: -6 }, 20000, -5.996286],
    [{ type: 'lowpass', freq: 5000, q: 0.707 }, 10000, -14.331693],
  ])('%j at %d Hz → %d dB', (band, hz, db) => {
    expect(bandResponseDb(band as EqBand, hz)).toBeCloseTo(db, 5);
  });

  it('draws 128 points inside the box, the peak at its top for +24 dB range', () => {
    const pts = curvePoints([{ type: 'peaking', freq: 1000, q: 1, gain_db: 24 }], 128, { x: 28, y: 28, w: 744, h: 164 }, 24, -24);
    expect(pts).toHaveLength(128);
    expect(Math.min(...pts.map((p) => p[1]))).toBeCloseTo(28, 0);
    expect(pts[0][0]).toBe(28);
  });
});

describe('EQ bands', () => {
  it('adds the default band, refuses a ninth, and clamps', () => {
    let bands: EqBand[] = [];
    for (let i = 0; i < 8; i++) bands = addBand(bands)!;
    expect(bands[0]).toEqual({ type: 'peaking', freq: 1000, q: 1, gain_db: 0 });
    expect(addBand(bands)).toBeNull();
    expect(clampBand({ type: 'peaking', freq: 5, q: 40, gain_db: -30 })).toEqual({ type: 'peaking', freq: 10, q: 20, gain_db: -24 });
  });

  it.each([
    [{ type: 'peaking', freq: 500, q: 2, gain_db: 3 }, 'highpass', { type: 'highpass', freq: 500, q: 2 }],
    [{ type: 'highpass', freq: 80, q: 0.5 }, 'lowshelf', { type: 'lowshelf', freq: 80, gain_db: 0 }],
    [{ type: 'highshelf', freq: 8000, gain_db: -4 }, 'peaking', { type: 'peaking', freq: 8000, q: 0.7, gain_db: -4 }],
  ])('type change %j → %s', (b, t, want) => expect(changeType(b as EqBand, t as EqBand['type'])).toEqual(want));

  it('two → presses are ×2^(1/12); ↑ 0.5 dB; Shift ↑ q +0.1', () => {
    const b: EqBand = { type: 'peaking', freq: 1000, q: 1, gain_db: 0 };
    // powers within an ulp and two products on each side: within 4 ulps of 2048 (9.1e-13)
    expect(nudgeBand(nudgeBand(b, 'ArrowRight', false), 'ArrowRight', false).freq).toBeCloseTo(1000 * 2 ** (1 / 12), 11);
    expect(nudgeBand(b, 'ArrowUp', false).gain_db).toBe(0.5);
    expect(nudgeBand(b, 'ArrowUp', true).q).toBeCloseTo(1.1, 15); // 1 + 0.1 and 1.1 each rounded: 2.4e-16
  });
});

describe('mixer texts', () => {
  it('pan, dB, limiter and preset texts', () => {
    expect([-0.35, 0, 1, 0.004].map(panText)).toEqual(['L35', 'C', 'R100', 'C']);
    expect([0, -1, 6.04, -0.04].map(fmtDb)).toEqual(['+0.0 dB', '−1.0 dB', '+6.0 dB', '+0.0 dB']);
    expect(limiterTooltip(-1)).toBe('Limiter on, ceiling −1.0 dBTP');
    expect(limiterTooltip(null)).toBe('Limiter off');
    expect(['modified', 'measured', null, 'club/ambient'].map((p) => presetLabel(p, { 'club/ambient': 'Club ambient' }))).toEqual([
      'Modified',
      'Fitted to this mic',
      'No preset',
      'Club ambient',
    ]);
    expect([snap(-40, FADER), snap(3.26, FADER), snap(13, FADER)]).toEqual([-36, 3.5, 12]);
  });

  it('peak hold falls 14 dB/s, clip light holds 2.5 s, readout floors at −∞', () => {
    const h = new PeakHold();
    expect(h.update(-3, 0)).toBe(-3);
    expect(h.update(-40, 500)).toBe(-10); // -3 dB less 14 dB/s for 0.5 s: exact
    h.update(0, 1000);
    expect([h.clip(3_499), h.clip(3_500)]).toEqual([true, false]);
    expect([peakReadout(-60), peakReadout(-75), peakReadout(-3.04)]).toEqual(['−∞ dB', '−∞ dB', '−3.0 dB']);
    expect(blockLevels(new Float32Array(8))).toEqual({ peakDb: -60, rmsDb: -60, clipped: false });
    expect(blockLevels([1, -1]).clipped).toBe(true);
  });
});

describe('conform texts', async () => {
  const { scheduledText, progressText } = await import('./conform/texts');
  it('counts, pronouns and the time left', () => {
    expect([scheduledText(1), scheduledText(3), scheduledText(0)]).toEqual([
      'Conforming 1 source. Follow it in the Job Center.',
      'Conforming 3 sources. Follow them in the Job Center.',
      'Nothing left to conform: every enabled channel is ready.',
    ]);
    expect(progressText(2, 5, 90)).toBe('Conforming 2 of 5 clips · ~2 min left');
    expect(progressText(0, 1, null)).toBe('Conforming 0 of 1 clip');
  });
});

describe('presets', async () => {
  const { offeredPresets, rolePreset, readPresetFile } = await import('./presets');
  const all = [
    { id: 'club/ambient', name: 'Room', venue: 'club', role: 'ambient' },
    { id: 'club/deckline', name: 'DJ', venue: 'club', role: 'deckline' },
    { id: 'club/deckline/primary', name: 'DJ main', venue: 'club', role: 'deckline' },
    { id: 'club/crowd', name: 'Crowd', venue: 'club', role: 'ambient' },
    { id: 'festival/ambient', name: 'Field', venue: 'festival', role: 'ambient' },
    { id: 'user/x', name: 'Mine', venue: 'club', role: 'ambient' },
  ];
  it('offers the venue and role presets and the crowd preset; the primary takes its own', () => {
    expect(offeredPresets(all, 'club', 'deckline').map((p) => p.id)).toEqual(['club/deckline', 'club/deckline/primary', 'club/crowd']);
    expect(offeredPresets(all, 'club', 'ambient').map((p) => p.id)).toEqual(['club/ambient', 'club/crowd', 'user/x']);
    expect(rolePreset(all, 'club', 'deckline', true)?.id).toBe('club/deckline/primary');
    expect(rolePreset(all, 'club', 'ambient', true)?.id).toBe('club/ambient');
    expect(rolePreset(all, 'warehouse', 'ambient', false)).toBeNull();
  });
  it('refuses bad and oversized preset files', () => {
    expect(readPresetFile('{"name":"a"}', 12)).toEqual({ ok: true, body: { name: 'a' } });
    expect(readPresetFile('nope', 4)).toEqual({ ok: false, error: "That file isn't valid JSON. Pick a preset .json file." });
    expect(readPresetFile('[1]', 3).ok).toBe(false);
    expect(readPresetFile('{}', 2 * 1024 * 1024).ok).toBe(false);
  });
});

describe('header spectrum and distance hints', () => {
  it('gathers bins into 64 log bands, the loudest bin of each; narrow low bands read the bin at their centre', () => {
    // 1024 bins up to 24 kHz: one bin lit at 1 kHz (bin 43 ≈ 1,008 Hz), one below 20 Hz, one above 20 kHz
    const bins = new Uint8Array(1024);
    bins[43] = 255;
    bins[0] = 255;
    bins[900] = 255;
    const bars = spectrumBars(bins, 24_000);
    expect(bars).toHaveLength(64);
    const lit = bars.flatMap((v, i) => (v > 0 ? [i] : []));
    // 1,008 Hz lies in band floor(log(1008/20)/log(1000)·64) = 36
    expect(lit).toEqual([36]);
    // a flat spectrum fills every bar, the low ones included
    expect(spectrumBars(new Uint8Array(1024).fill(128), 24_000).every((v) => Math.abs(v - 128 / 255) < 1e-9)).toBe(true);
    // a browser analyser at 44.1 kHz maps by its own rate: 1 kHz is bin 46 of 1024
    const web = new Uint8Array(1024);
    web[46] = 200;
    expect(spectrumBars(web, 22_050).flatMap((v, i) => (v > 0 ? [i] : []))).toEqual([36]);
  });

  it.each([
    [{ cls: 'near', confidence: 0.82 }, { text: 'In the crowd', tip: 'Distance hint: near (confidence 82%)' }],
    [{ cls: 'far' }, { text: 'Distance: far', tip: 'Distance hint: far' }],
    [{ confidence: 0.5 }, null],
    [null, null],
  ])('distance hint of %j', (reply, hint) => {
    expect(distanceHint(reply)).toEqual(hint);
  });
});
