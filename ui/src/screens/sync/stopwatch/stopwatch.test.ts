import { describe, expect, it } from 'vitest';
import { hiddenKey, normaliseStopwatch, type StopwatchCamera } from './status';
import { MANUAL, addedSourceId, candidateMeta, clampNudge, durationText, firstChoice, linkBody, nudgeText, primary, proofLine, shortName, stripRow } from './texts';

const cand = (id: string, o: object = {}) => ({ device_id: id, name: id, fits: 3, total: 4, places: 5, duration_sec: 3_600, ...o });
const cam = (o: Partial<StopwatchCamera> = {}): StopwatchCamera => ({ device_id: 'ph', name: 'Phone', state: 'ask', clips_stopwatch: 4, candidates: [cand('rec'), cand('dj', { is_session_source: true })], ...o });

describe('stopwatch', () => {
  it('normalisation: no camera list counts as empty', () => {
    expect(normaliseStopwatch({ available: true, unread: 3 })).toEqual({ available: false, scanning: false, unread: 0, cameras: [] });
    expect(normaliseStopwatch(null).cameras).toEqual([]);
    expect(normaliseStopwatch({ available: true, scanning: true, unread: '2', cameras: [{ device_id: 'a' }, null] })).toMatchObject({ available: true, scanning: true, unread: 2, cameras: [{ device_id: 'a' }] });
    expect(hiddenKey('P', 'd')).toBe('quarn.stopwatch.hidden.["P","d"]');
  });

  it('strip rows', () => {
    expect(stripRow(cam())).toMatchObject({ before: 'Stopwatch found on ', bold: '4 clips', after: ' of Phone. Which recording is it?', hideable: false });
    const placed = cam({ state: 'placed', placed: { stopwatch: 2, follows: 1, clock: 1 }, manual: 1, link: { mode: 'recording', recording_name: 'Zoom' } });
    expect(stripRow(placed)).toMatchObject({ before: 'Stopwatch: 4 clips of Phone placed with ', bold: 'Zoom', after: '. 1 moved by hand stays where you put it.' });
    expect(stripRow({ ...placed, manual: 2 }).after).toBe('. 2 moved by hand stay where you put them.');
    expect(stripRow({ ...placed, manual: 0 }).after).toBe('.');
    expect(stripRow(cam({ state: 'manual' }))).toMatchObject({ before: 'Stopwatch: Phone clips are placed by hand.', button: 'Change' });
  });

  it('names, durations and the stepper', () => {
    expect(shortName('x'.repeat(24))).toBe('x'.repeat(24));
    expect(shortName('ABCDEFGHIJKLMNOPQRSTUVWXY')).toBe('ABCD…PQRSTUVWXY');
    expect(proofLine(3.24, 'IMG_1.MOV')).toBe('read 3.2 s into IMG_1.MOV');
    expect([durationText(59 * 60 + 59), durationText(3_600), durationText(7_500)]).toEqual(['59 min', '1 h 00 min', '2 h 05 min']);
    expect(candidateMeta(cand('a', { is_session_source: true }), true)).toBe('Recommended · DJ feed · 1 h 00 min');
    expect([clampNudge(-31), clampNudge(31), clampNudge(4)]).toEqual([-30, 30, 4]);
    expect([nudgeText(-3), nudgeText(1), nudgeText(0)]).toEqual(['−3 frames', '+1 frame', '0 frames']);
  });

  it('first selection', () => {
    expect(firstChoice(cam({ suggested_device_id: 'dj' }), 'rec')).toBe('rec');
    expect(firstChoice(cam({ suggested_device_id: 'dj' }), 'nope')).toBe('dj');
    expect(firstChoice(cam({ suggested_device_id: 'dj', link: { mode: 'manual' } }), null)).toBeNull();
    expect(firstChoice(cam({ suggested_device_id: 'dj', link: { mode: 'recording', recording_device_id: 'rec' } }), null)).toBe('rec');
    expect(firstChoice(cam(), null)).toBeNull();
  });

  it('primary button and link body', () => {
    expect(primary(cam(), MANUAL)).toEqual({ label: 'Confirm', disabled: false });
    expect(primary(cam(), 'rec')).toEqual({ label: 'Place 5 clips', disabled: false });
    expect(primary(cam({ candidates: [cand('rec', { places: 0 })] }), 'rec').label).toBe('Place clips');
    expect(primary(cam({ candidates: [cand('rec', { places: 1 })] }), 'rec').label).toBe('Place 1 clips');
    expect(primary(cam({ candidates: [cand('rec', { fits: 0 })] }), 'rec').disabled).toBe(true);
    expect(primary(cam(), null).disabled).toBe(true);
    const linked = cam({ link: { mode: 'recording', recording_device_id: 'rec' } });
    expect(primary(linked, 'rec').label).toBe('Apply');
    expect(linkBody(linked, 'rec', -40)).toEqual({ device_id: 'ph', mode: 'recording', recording_device_id: 'rec', nudge_frames: -30 });
    expect(linkBody(cam(), 'rec', 5)).toEqual({ device_id: 'ph', mode: 'recording', recording_device_id: 'rec', nudge_frames: 0 });
    expect(linkBody(cam(), MANUAL, 5)).toEqual({ device_id: 'ph', mode: 'manual' });
  });

  it('the added source: the answer, or the 409 detail (inner first), audio only', () => {
    expect(addedSourceId({ source: { device_id: 'a1', kind: 'audio' } })).toBe('a1');
    expect(addedSourceId({ source: { device_id: 'v1', kind: 'video' } })).toBeNull();
    expect(addedSourceId(null, { detail: { detail: { code: 'already_linked', already_linked_source: { device_id: 'a2', kind: 'audio' } } } })).toBe('a2');
    expect(addedSourceId(null, { detail: { already_linked_source: { device_id: 'a3', kind: 'audio' } } })).toBe('a3');
  });
});
