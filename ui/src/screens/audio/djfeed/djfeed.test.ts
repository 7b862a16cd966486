import { describe, expect, it } from 'vitest';
import { albumSelection, beatGridSource, detectBody, detectDisabled, feedOrder, recommendFeed, trackStart } from './djfeed';

const src = (device_id: string, name?: string) => ({ device_id, name });

describe('DJ feed', () => {
  it.each([
    [[src('a', 'Cam A'), src('b', 'Room mic'), src('c', 'Desk L')], 'c'],
    [[src('x', 'DJ-Line'), src('y', 'Main_Mixer')], 'y'],
    [[src('amb_main'), src('z', 'Stereo')], 'z'],
    [[src('p', 'Board 1'), src('q', 'Board 2')], 'p'],
    [[src('r', 'Zoom H6')], null],
  ])('recommends from %j → %s', (sources, want) => expect(recommendFeed(sources)?.device_id ?? null).toBe(want));

  it('orders recommended, plain, ambience', () => {
    const order = feedOrder([src('a', 'Cam A'), src('b', 'Room mic'), src('d', 'Zoom'), src('c', 'Desk L')]);
    expect(order.map((o) => [o.source.device_id, o.recommended])).toEqual([
      ['c', true],
      ['d', false],
      ['a', false],
      ['b', false],
    ]);
  });

  it.each([
    [{ audio_sources: [], cameras: [{ device_id: 'cam' }] }, null],
    [{ audio_sources: [src('a'), src('b')], session_source_device: 'b' }, 'audio:b'],
    [{ audio_sources: [src('a'), src('b')], sync_data: { corvane_master: 'b' } }, 'audio:b'],
    [{ audio_sources: [src('a')], cameras: [{ device_id: 'cam' }], sync_data: { corvane_master: 'cam' } }, 'camera:cam'],
    [{ audio_sources: [src('a'), src('b')], session_source_device: 'gone' }, 'audio:a'],
  ])('beat grid source of %j is %s', (doc, want) => {
    const g = beatGridSource(doc);
    expect(g ? `${g.kind}:${g.source.device_id}` : null).toBe(want);
  });

  it('detects a camera at 0.5, audio at 0.6; disable reasons; "all"', () => {
    expect(detectBody({ kind: 'camera', source: src('cam') }, null)).toEqual({ audio_source: 'cam', source_type: 'camera', threshold: 0.5, album_ids: null });
    expect(detectBody({ kind: 'audio', source: src('a') }, [1]).threshold).toBe(0.6);
    expect(detectDisabled({ feed: false, selected: null, indexing: [] })).toBe('Choose the DJ feed first.');
    expect(detectDisabled({ feed: true, selected: [], indexing: [] })).toBe('Select at least one album to scan.');
    expect(detectDisabled({ feed: true, selected: [1, 2], indexing: [2] })).toBe('Detection unlocks when it finishes.');
    expect(detectDisabled({ feed: true, selected: [1], indexing: [2] })).toBeNull();
    expect(albumSelection(null)).toEqual({ album_ids: 'all' });
  });

  it('a track plays from its first drop not inside a later track', () => {
    const tracks = [
      { start_time: 0, end_time: 100 },
      { start_time: 60, end_time: 160 },
    ];
    expect(trackStart(tracks, 0, [70, 30])).toBe(30);
    expect(trackStart(tracks, 0, [70])).toBe(0);
    expect(trackStart(tracks, 1, [70])).toBe(70);
  });
});
