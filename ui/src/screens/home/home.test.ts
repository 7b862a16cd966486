import { describe, expect, it } from 'vitest';
import { coverAddress, coverFailed, offlineToggle, refreshCovers, rowBadge, rowLine, rowWindow, sortRecent, type CoverEntry } from './recent';
import { canCreate, createPreview, folderHasProjectText, nameError } from './newProject';
import { fillHour, parseClock, pickLine, slotAt, startLine, swapLine } from './room/roomLine';
import { SLOTS } from './room/slots';

describe('recent list', () => {
  it('sorts newest first, equal times by reverse name, undated last', () => {
    const rows = [
      { name: 'a', modifiedAt: 10 },
      { name: 'n', modifiedAt: null },
      { name: 'b', modifiedAt: 10 },
      { name: 'c', modifiedAt: 30 },
      { name: 'B', modifiedAt: 10 },
    ];
    expect(sortRecent(rows).map((r) => r.name)).toEqual(['c', 'b', 'a', 'B', 'n']);
  });

  it.each([
    [1, 0, '1 camera · 2 GB'],
    [2, 1, '2 cameras · 1 track · 2 GB'],
    [2, 3, '2 cameras · 3 tracks · 2 GB'],
  ])('row line of %i cameras and %i tracks', (cameras, tracks, line) => {
    expect(rowLine({ cameras, tracks, size: '2 GB' })).toBe(line);
  });

  it.each([
    ['New', false, 'New'],
    ['Exported', false, 'Exported'],
    ['Pre-Sync', false, null],
    ['Post-Sync', false, null],
    ['Exported', true, 'File not found'],
  ] as const)('badge of %s (missing %s)', (status, missing, badge) => {
    expect(rowBadge({ status, missing })).toBe(badge);
    expect(offlineToggle(2, false)).toBe('Show 2 offline');
  });

  it('tries a failing cover three more times with ?v=, then shows an empty frame', () => {
    const rows = [{ name: 'P', coverPath: 'a' }];
    let covers = refreshCovers(new Map(), rows);
    const seen: (string | null)[] = [];
    for (let i = 0; i < 5; i++) {
      seen.push(coverAddress(covers.get('P')));
      covers = refreshCovers(coverFailed(covers, 'P'), rows);
    }
    expect(seen).toEqual(['a', 'a?v=1', 'a?v=2', 'a?v=3', null]);
    const q: CoverEntry = { base: 'a?x=1', tries: 1, failed: false };
    expect(coverAddress(q)).toBe('a?x=1&v=1');
    // a new address starts over; no cover, no entry
    expect(refreshCovers(covers, [{ name: 'P', coverPath: 'b' }]).get('P')).toEqual({ base: 'b', tries: 0, failed: false });
    expect(refreshCovers(covers, [{ name: 'P', coverPath: null }]).size).toBe(0);
  });
});

describe('new project dialog', () => {
  it('refuses slashes and colons; needs a trimmed name and a location', () => {
    expect(nameError('A/B')).toBe('A name cannot contain / or :');
    expect(nameError('A:B')).toBe('A name cannot contain / or :');
    expect(nameError('Club 2026')).toBeNull();
    expect(canCreate('  ', '/Shows')).toBe(false);
    expect(canCreate('Club', null)).toBe(false);
    expect(canCreate('A/B', '/Shows')).toBe(false);
    expect(canCreate(' Club ', '/Shows')).toBe(true);
  });

  it('previews what it creates', () => {
    expect(createPreview('', true)).toBe('Creates folder project with project.qn inside.');
    expect(createPreview('Club', true)).toBe('Creates folder Club with Club.qn inside.');
    expect(createPreview('Club', false)).toBe('Creates Club.qn in that folder.');
  });

  it.each([
    [{ path: '/Shows/Club/Club.qn', name: 'Club' }, true, 'Folder "/Shows/Club" already holds "Club". Choose another folder.'],
    [{ path: '/x.qn', name: 'X' }, true, 'Folder "/" already holds "X". Choose another folder.'],
    [{}, true, 'Folder "/Shows/New" already holds another project. Choose another folder.'],
    [{ name: 'Old' }, false, 'Folder "/Shows" already holds "Old". Choose another folder.'],
  ])('folder_has_project %j', (err, createFolder, text) => {
    expect(folderHasProjectText(err, '/Shows', 'New', createFolder)).toBe(text);
  });
});

describe('room line', () => {
  it.each([
    [1, 'night'], [2, 'deep'], [4, 'deep'], [5, 'dawn'], [21, 'evening'], [22, 'night'], [0, 'night'], [12, 'afternoon'], [8, 'morning'],
  ])('hour %i is %s', (hour, slot) => {
    expect(slotAt(hour).id).toBe(slot);
  });

  it.each([
    [0, 'It\'s 12 AM. Again?'], [12, 'It\'s 12 PM. Again?'], [13, 'It\'s 1 PM. Again?'], [3, 'It\'s 3 AM. Again?'],
  ])('hour placeholder at %i', (hour, text) => {
    expect(fillHour("It's {hour}. Again?", hour)).toBe(text);
  });

  it('reads the debug clock only as a time of day', () => {
    expect(parseClock('01:30')).toEqual({ hour: 1, minute: 30 });
    expect(parseClock('24:00')).toBeNull();
    expect(parseClock('1:30')).toBeNull();
    expect(parseClock(null)).toBeNull();
  });

  it('never repeats the last line; the debug activity gives its first line', () => {
    let seed = 7;
    const rng = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
    const lines = SLOTS[0].lines;
    let last = lines[0];
    for (let i = 0; i < 1000; i++) {
      const l = pickLine(lines, last, rng);
      expect(l).not.toBe(last);
      last = l;
    }
    expect(startLine(slotAt(9), null, 'box', rng)).toEqual({ line: "It's my box now.", activity: 'box' });
    expect(startLine(slotAt(9), null, 'nonsense', () => 0).activity).toBeNull();
  });

  it('a swap never picks the current activity', () => {
    for (let i = 0; i < 50; i++) {
      const r = swapLine(slotAt(9), 'box', null, () => i / 50);
      expect(r.activity).not.toBe('box');
    }
    // an activity-less pick avoids the last slot line
    const slot = slotAt(23);
    expect(swapLine(slot, 'console', slot.lines[0], () => 0.99)).toEqual({ line: slot.lines[3], activity: null });
  });
});

describe('reference library texts', () => {
  it('counts, shelf lines, fingerprint status, durations and sleeves', async () => {
    const { libraryCounts, shelfLine, fingerprintText, totalDuration, importedText } = await import('./library/libraryTexts');
    const { sleeveFor, SLEEVES } = await import('./library/sleeve');
    expect(libraryCounts(1, 12)).toBe('1 album · 12 tracks');
    expect(shelfLine('Bicep', 1)).toBe('Bicep · 1 track');
    expect(shelfLine(null, 3)).toBe('3 tracks');
    expect(importedText(12)).toBe('Imported 12 tracks.');
    expect(fingerprintText({ album: 'Isles', state: 'running', done: 3, total: 12 })).toBe('Isles: indexing 3 / 12 tracks');
    expect(fingerprintText({ album: 'Isles', state: 'done' })).toBe('Isles ready to scan');
    expect(fingerprintText({ album: 'Isles', state: 'error' })).toBe('Isles: indexing failed. Import the album again.');
    expect([totalDuration(4_320), totalDuration(2_880)]).toEqual(['1 h 12 min', '48 min']);
    expect([sleeveFor(7), sleeveFor(-1)]).toEqual([SLEEVES[1], SLEEVES[5]]);
    expect(sleeveFor('abc')).toBe(sleeveFor('abc'));
    expect(SLEEVES).toContain(sleeveFor('abc'));
  });
});

describe('row window', () => {
  const ten = new Array(10).fill(100);
  it.each([
    ['top of the list: the visible rows and 400 px below', ten, 0, 300, { start: 0, end: 7, before: 0, after: 300 }],
    ['scrolled to the end', ten, 1_000, 1_300, { start: 6, end: 10, before: 600, after: 0 }],
    ['in the middle, taller rows counted', [...ten.slice(0, 5), 300, ...ten.slice(0, 4)], 900, 1_000, { start: 5, end: 10, before: 500, after: 0 }],
    ['the list below the view', ten, -2_000, -1_500, { start: 0, end: 0, before: 0, after: 1_000 }],
    ['the list above the view', [100, 100, 100], 2_000, 2_500, { start: 3, end: 3, before: 300, after: 0 }],
    ['empty', [], 0, 500, { start: 0, end: 0, before: 0, after: 0 }],
  ])('%s', (_, heights, top, bottom, win) => {
    expect(rowWindow(heights, top, bottom)).toEqual(win);
  });
});
