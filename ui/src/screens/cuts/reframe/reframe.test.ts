import { describe, expect, it } from 'vitest';
import { ownReframeForCamera, writeAsk } from './ReframePanel';
import { cameraSharpLimit, gestureAsk, hasOwn, nextOwn, levelRotation, ownFieldsText, parseTyped, sharpCaption, sharpLimit, storedAsk, zoomCaption } from './reframeModel';

describe('reframe values', () => {
  it('stored values are clamped to the limits only', () => {
    expect(storedAsk({ scale: 320, x: -12, y: 150, rotation: -12 })).toEqual({ scale: 300, x: -12, y: 100, rotation: -10 });
  });
  it.each([
    ['3840x2160', 0, 200],
    ['1920x1080', 0, 100],
    ['2880x2160', 0, 150],
    ['1080x1920', 0, 56.25],
    ['1920x1080', 90, 56.25],
    ['1920x1080', 270, 56.25],
    ['1920x1080', 180, 100],
    // a quotient of sizes and a scaling by 100: within 2 ulps of 256 (5.7e-14)
  ])('sharp to: %s turned %d → %d %%', (size, rot, want) => expect(sharpLimit(size, rot)).toBeCloseTo(want, 12));
  it('the camera takes its softest clip; captions', () => {
    expect(cameraSharpLimit([{ size: '3840x2160' }, { size: '2880x2160' }, { size: 'junk' }])).toBeCloseTo(150, 12); // as above
    expect(sharpCaption(200, 150)).toBe('Sharp to 200 %');
    expect(sharpCaption(150, 160)).toBe('Soft past 150 %');
    expect(zoomCaption(150, 'camera', undefined, null)).toBe('With zoom up to 195 %');
    expect(zoomCaption(150, 'cut', 20, { dir: 'in', amount: 20, source: 'manual' })).toBe('With zoom 180 %');
    expect(zoomCaption(100, 'cut', 20, null)).toBe('With zoom up to 120 %');
  });
  it.each([
    ['10 px: no change', { x: 0, y: 0 }, { x: 10, y: 0 }, null],
    ['100 px rising 5°', { x: 0, y: 0 }, { x: 100 * Math.cos(Math.PI / 36), y: -100 * Math.sin(Math.PI / 36) }, -5],
    ['30° is clamped', { x: 0, y: 0 }, { x: 100 * Math.cos(Math.PI / 6), y: -100 * Math.sin(Math.PI / 6) }, -10],
    ['drawn right to left counts the same', { x: 100, y: -100 * Math.sin(Math.PI / 36) }, { x: 100 - 100 * Math.cos(Math.PI / 36), y: 0 }, -5],
  ])('level: %s', (_, a, b, want) => {
    const r = levelRotation(0, a, b);
    if (want === null) expect(r).toBeNull();
    else expect(r).toBeCloseTo(want, 6);
  });
  it('scope texts and typed values', () => {
    expect(ownFieldsText({ scale: 120, x: 4 })).toBe('Own scale and X');
    expect(ownFieldsText(null)).toBe("The camera's value");
    expect([parseTyped('150 %'), parseTyped('abc'), parseTyped('')]).toEqual([150, null, null]);
  });
});

describe('reframe on the picture, keys and own values', () => {
  const start = { scale: 150, x: 0, y: 0, rotation: 0 };
  it('a drag moves by its share of the box, Option turns, the wheel scales; limits hold', () => {
    expect(gestureAsk(start, { dx: 64, dy: -36 }, { width: 640, height: 360 })).toEqual({ scale: 150, x: 10, y: -10, rotation: 0 });
    expect(gestureAsk(start, { dx: 100, turn: true }, { width: 640, height: 360 })).toEqual({ ...start, rotation: 5 });
    expect(gestureAsk(start, { dx: 1000, turn: true }, { width: 640, height: 360 }).rotation).toBe(10);
    expect(gestureAsk(start, { wheel: -300 }, { width: 1, height: 1 }).scale).toBe(180);
    expect(gestureAsk(start, { wheel: 900 }, { width: 1, height: 1 }).scale).toBe(100);
  });
  const cuts = [
    { t_start_sec: 0, device_id: 'a', reframe: { device_id: 'a', scale: 120 } },
    { t_start_sec: 5, device_id: 'b', reframe: { device_id: 'b', x: 10 } },
    { t_start_sec: 9, device_id: 'a' },
    { t_start_sec: 12, device_id: 'a', reframe: { device_id: 'a', rotation: 2 } },
  ];
  it('own reframes of the same camera, forwards and back', () => {
    expect(nextOwn(cuts, 0, 1)).toBe(3);
    expect(nextOwn(cuts, 3, -1)).toBe(0);
    expect(nextOwn(cuts, 1, 1)).toBe(-1);
    expect(hasOwn(cuts[2])).toBe(false);
  });
  it('"Use for the whole camera" moves the own values to the camera; several fields written at once', () => {
    const doc = { active_sequence: 'full', reframe: { a: { scale: 100, x: 5, y: 0, rotation: 0 } }, sequences: [{ id: 'full', label: 'Full set', cuts }] };
    const used = ownReframeForCamera(doc, 'full', 3);
    expect(used.reframe!.a).toEqual({ scale: 100, x: 5, y: 0, rotation: 2 });
    expect(used.sequences[0].cuts[3]).toMatchObject({ reframe: null, user_touched: true });
    expect(ownReframeForCamera(doc, 'full', 2)).toBe(doc);
    expect(writeAsk(doc, 'full', 2, 'camera', { x: 150, rotation: -3 }).reframe!.a).toEqual({ scale: 100, x: 100, y: 0, rotation: -3 });
  });
});
