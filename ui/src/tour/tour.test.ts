import { describe, expect, it } from 'vitest';
import { CHAPTERS, resolveStep } from './chapters';
import { holeClipPath, placeCard } from './placement';
import { parseProgress, saveProgress } from './progress';
import { autoStartChapter, exit, initialTour, next, queueMoment, resetAndRestart, startChapter, back, type TourEnv } from './tourModel';

const ready = (ids: string[]): TourEnv => ({ ready: (id) => ids.includes(id) });

describe('tour model', () => {
  it('queues a moment while a chapter runs and starts it after the chapter', () => {
    let s = startChapter(initialTour(), 'ingest');
    s = queueMoment(s, 'ingest.first-camera', ready(['ingest.first-camera']));
    s = queueMoment(s, 'ingest.first-camera', ready(['ingest.first-camera']));
    expect(s.queue).toEqual(['ingest.first-camera']);
    for (let i = 0; i < 8; i++) s = next(s, ready(['ingest.first-camera']));
    expect([s.active, s.stepIndex, s.seen]).toEqual(['ingest.first-camera', 0, ['ingest']]);
  });

  it('drops a queued moment that is not ready when the chapter ends', () => {
    let s = startChapter(initialTour(), 'sync');
    s = queueMoment(s, 'sync.first-results', ready([]));
    s = exit(s, ready([]));
    expect([s.active, s.queue, s.seen]).toEqual([null, [], ['sync']]);
    // not active, not ready: nothing starts
    expect(queueMoment(s, 'sync.first-results', ready([])).active).toBeNull();
  });

  it('refuses a paired moment before its chapter, and marks it seen with the chapter', () => {
    const all = ready(['setlist.new-033']);
    expect(queueMoment(initialTour(), 'setlist.new-033', all).active).toBeNull();
    const s = exit(startChapter(initialTour(), 'setlist'), all);
    expect(s.seen).toEqual(['setlist', 'setlist.new-033']);
    expect(queueMoment(s, 'setlist.new-033', all).active).toBeNull();
  });

  it('auto start only when unseen and nothing runs; back stops at 0; reset clears the progress', () => {
    let s = autoStartChapter(initialTour(['start']), 'start');
    expect(s.active).toBeNull();
    s = autoStartChapter(startChapter(initialTour(), 'sync'), 'start');
    expect(s.active).toBe('sync');
    s = back(next(next(s, ready([])), ready([])));
    expect(back(back(s)).stepIndex).toBe(0);
    expect(resetAndRestart({ active: null, stepIndex: 0, queue: ['x'], seen: ['start', 'sync'] })).toEqual({ active: 'start', stepIndex: 0, queue: [], seen: [] });
  });

  it('reads garbage progress as empty and survives a storage that throws', () => {
    expect(parseProgress('{"seen":["start"]}')).toEqual(['start']);
    for (const raw of [null, '', '{', '{"seen":"start"}', '{"seen":[1]}', '[]']) expect(parseProgress(raw)).toEqual([]);
    expect(() => saveProgress(['x'], { setItem: () => { throw new Error('quota'); } })).not.toThrow();
  });

  it('resolves the settings variants when the step shows', () => {
    const setlist = CHAPTERS.find((c) => c.id === 'setlist')!;
    expect(resolveStep(setlist.steps[3], { crowd: false, reframe: true }).title).toBe('Two sections');
    expect(resolveStep(setlist.steps[3], { crowd: true, reframe: true }).title).toBe('Three sections');
    const moment = CHAPTERS.find((c) => c.id === 'cuts.new-033')!;
    expect(moment.steps.map((st) => resolveStep(st, { crowd: true, reframe: false }).title)).toEqual(['Color', 'The selected cut']);
  });
});

describe('card placement', () => {
  const vp = { width: 1024, height: 700 };
  it.each([
    ['below', { x: 100, y: 100, width: 200, height: 40 }, 200, { top: 154, left: 100 }],
    ['above when it does not fit', { x: 100, y: 500, width: 200, height: 40 }, 200, { top: 286, left: 100 }],
    ['unknown height is 220', { x: 100, y: 450, width: 200, height: 40 }, null, { top: 216, left: 100 }],
    ['left clamp at 16', { x: 2, y: 100, width: 20, height: 20 }, 100, { top: 134, left: 16 }],
    ['right clamp at width - 396', { x: 900, y: 100, width: 100, height: 20 }, 100, { top: 134, left: 628 }],
    ['beside, right, for a target too tall for above and below', { x: 100, y: 150, width: 300, height: 400 }, 300, { top: 150, left: 414 }],
    ['beside, left, when the right has no room', { x: 500, y: 150, width: 500, height: 400 }, 300, { top: 150, left: 106 }],
    ['beside, kept inside the window at the bottom', { x: 100, y: 120, width: 300, height: 560 }, 600, { top: 84, left: 414 }],
    ['above, clamped, when no side has room either', { x: 40, y: 150, width: 950, height: 400 }, 300, { top: 16, left: 40 }],
  ])('%s', (_name, box, h, want) => {
    const p = placeCard(box, vp, h);
    expect({ top: p.top, left: p.left }).toEqual(want);
    expect(p.highlight).toEqual({ x: box.x - 8, y: box.y - 8, width: box.width + 16, height: box.height + 16 });
  });

  it('centres a card without target', () => {
    expect(placeCard(null, vp, 200)).toEqual({ top: 250, left: 322, highlight: null, centred: true });
    expect(holeClipPath({ x: 1, y: 2, width: 3, height: 4 }, { width: 10, height: 20 })).toContain('1px 2px, 4px 2px, 4px 6px, 1px 6px');
  });
});
