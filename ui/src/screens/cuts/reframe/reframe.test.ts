import { describe, expect, it } from 'vitest';
import { cameraSharpLimit, levelRotation, ownFieldsText, parseTyped, sharpCaption, sharpLimit, storedAsk, zoomCaption } from './reframeModel';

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
  ])('sharp to: %s turned %d → %d %%', (size, rot, want) => expect(sharpLimit(size, rot)).toBeCloseTo(want, 9));
  it('the camera takes its softest clip; captions', () => {
    expect(cameraSharpLimit([{ size: '3840x2160' }, { size: '2880x2160' }, { size: 'junk' }])).toBeCloseTo(150, 9);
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
