import { describe, expect, it } from 'vitest';
import { readPlayback, readSplit, readView, readWorkArea, workareaKey, readReframeOn, readInspectorWidth, inspectorPixels, toggledWidth } from './prefs';

const mem = (o: Record<string, string>) => ({ getItem: (k: string) => (k in o ? o[k] : null), setItem: (k: string, v: string) => void (o[k] = v) });

describe('stored choices', () => {
  it.each([
    ['0.05', 0.5],
    ['0.3', 0.3],
    ['0.9', 0.9],
    ['x', 0.5],
    ['', 0.5],
  ])('split ratio %j reads %d', (raw, want) => expect(readSplit(mem({ 'quarn.cuts.splitRatio': raw }))).toBe(want));

  it('work area key holds NUL before a sequence id, none for the full set', () => {
    expect(workareaKey('Club Night', 'full')).toBe('quarn.cuts.workarea.Club Night');
    expect(workareaKey('Club Night', 's1')).toBe('quarn.cuts.workarea.Club Night\u0000s1');
    const st = mem({ 'quarn.cuts.workarea.P\u0000s1': '{"inSec":10,"outSec":20}', 'quarn.cuts.workarea.P': '{"inSec":5,"outSec":2}' });
    expect(readWorkArea(st, 'P', 's1')).toEqual({ inSec: 10, outSec: 20 });
    expect(readWorkArea(st, 'P', 'full')).toBeNull();
  });

  it('playback: denominators other than 1, 2, 4, 8 read as 1', () => {
    expect(readPlayback(mem({ 'quarn.cuts.playback.P': '{"proxy":false,"denom":3}' }), 'P')).toEqual({ proxy: false, denom: 1 });
    expect(readPlayback(mem({ 'quarn.cuts.playback.P': '{"proxy":true,"denom":4}' }), 'P')).toEqual({ proxy: true, denom: 4 });
    expect(readPlayback(mem({ 'quarn.cuts.playback.P': '{' }), 'P')).toEqual({ proxy: true, denom: 1 });
  });

  it('view, reframe switch and inspector width defaults', () => {
    expect(readView(mem({ 'quarn.cuts.view': 'program' }))).toBe('program');
    expect(readView(mem({ 'quarn.cuts.view': 'wall' }))).toBe('grid');
    expect(readReframeOn(mem({}))).toBe(true);
    expect(readReframeOn(mem({ 'ruxo.cuts.reframe': '0' }))).toBe(false);
    expect(readInspectorWidth(mem({ 'quarn.cuts.inspectorWidth.color': '412.4' }), 'color')).toBe(412);
    expect(readInspectorWidth(mem({ 'quarn.cuts.inspectorWidth.color': '-3' }), 'color')).toBe('narrow');
  });
});

import { dropEntries, inOutLabel, newSequenceChoices, sentence, camerasOf } from './project';

describe('project readings', () => {
  it('drop labels count inside a track; outside a track the time', () => {
    const tracks = [{ title: 'Track One', start_time: 60, end_time: 140 }];
    expect(dropEntries([128.25, 64.25, 150], tracks).map((d) => d.label)).toEqual(['Track One Drop 1', 'Track One Drop 2', 'Drop 2:30']);
    expect(inOutLabel(70, 150)).toBe('Cut 1:10–2:30');
  });
  it('backend messages as sentences; cameras in wall order', () => {
    expect([sentence('no drop here', 'x'), sentence('Done.', 'x'), sentence('', 'Could not create the sequence. Try again.')]).toEqual([
      'No drop here.', 'Done.', 'Could not create the sequence. Try again.',
    ]);
    expect(camerasOf({ cameras: [{ device_id: 'b', order: 2 }, { device_id: 'a', name: 'A', order: 1 }] })).toEqual([{ id: 'a', name: 'A' }, { id: 'b', name: 'b' }]);
  });
});

describe('New sequence choices', () => {
  const drops = [
    { t: 64.25, label: 'Track One Drop 1' },
    { t: 128.25, label: 'Track One Drop 2' },
  ];
  const inOut = { inSec: 70, outSec: 150 };
  const full = { id: 'full', label: 'Full set' };
  it.each([
    ['no sequence yet', [full], ['Track One Drop 1', 'Track One Drop 2', 'Cut 1:10–2:30']],
    ['a drop made once', [full, { label: 'Track One Drop 1' }], ['Track One Drop 2', 'Cut 1:10–2:30']],
    ['a drop renamed: its time still names it', [full, { label: 'Intro', t_drop_sec: 128.25 }], ['Track One Drop 1', 'Cut 1:10–2:30']],
    ['the In/Out made', [full, { label: 'Cut 1:10–2:30' }], ['Track One Drop 1', 'Track One Drop 2']],
    ['the In/Out renamed: its range still names it', [full, { label: 'Encore', in_sec: 70, out_sec: 150 }], ['Track One Drop 1', 'Track One Drop 2']],
    ['another range is another choice', [full, { label: 'Encore', in_sec: 70, out_sec: 151 }], ['Track One Drop 1', 'Track One Drop 2', 'Cut 1:10–2:30']],
    ['every choice made', [full, ...drops.map((d) => ({ label: d.label })), { label: 'Cut 1:10–2:30' }], []],
  ])('%s', (_, sequences, want) => {
    expect(newSequenceChoices(drops, inOut, sequences, 'full').map((c) => c.label)).toEqual(want);
  });
  it('gives each choice the body that creates it', () => {
    expect(newSequenceChoices(drops.slice(0, 1), inOut, [full], 'seq-2').map((c) => c.body)).toEqual([
      { mode: 'drop', label: 'Track One Drop 1', t_drop_sec: 64.25 },
      { mode: 'in_out', label: 'Cut 1:10–2:30', in_sec: 70, out_sec: 150, from_sequence: 'seq-2' },
    ]);
    expect(newSequenceChoices([], null, [full], 'full')).toEqual([]);
  });
});

describe('inspector width', () => {
  it.each([
    ['narrow', 300],
    ['wide', 440],
    [512.4, 512],
    [100, 240],
    [5000, 720],
  ] as const)('%s → %i px', (w, px) => expect(inspectorPixels(w)).toBe(px));
  it('double-click: narrow ↔ wide, a dragged width back to narrow; stored values read back', () => {
    expect(toggledWidth('narrow')).toBe('wide');
    expect(toggledWidth('wide')).toBe('narrow');
    expect(toggledWidth(512)).toBe('narrow');
    const storage = mem({ 'quarn.cuts.inspectorWidth.color': '512', 'quarn.cuts.inspectorWidth.reframe': 'huge' });
    expect(readInspectorWidth(storage, 'color')).toBe(512);
    expect(readInspectorWidth(storage, 'reframe')).toBe('narrow');
  });
});
