import { describe, expect, it } from 'vitest';
import { HttpError } from '../api/http';
import { reportFailureText, reportIncluded, reportIntro, reportSentText } from './bugReportText';
import { importRows, quitPromptText, switchGuardText } from './guardText';
import { openErrorText, phaseLine } from './opening';
import { KEY_GLYPHS, SHORTCUTS, SHORTCUT_PAGES, shortcutGroups, shortcutPageFor } from './shortcuts';
import { compareVersions, updateNotes } from './updateNotes';
import { NEEDS_CAMERA, NEEDS_SYNC, projectSize, tabMarks, trackCounts } from './tabs';
import type { ProjectDocument } from './types';

describe('shortcut table', () => {
  const rows = (crowd: boolean) => SHORTCUT_PAGES.flatMap((p) => shortcutGroups(p, { crowd })).flatMap((g) => g.rows);

  it('has 77 rows; without the crowd feature two groups and one note go', () => {
    expect(rows(true)).toHaveLength(77);
    const audio = (crowd: boolean) => shortcutGroups('Audio', { crowd });
    expect(audio(true).map((g) => g.label)).toEqual(['Playback', 'Mix', 'Track markers', 'Channel EQ', 'Boost editor', 'Trim sample']);
    expect(audio(false).map((g) => g.label)).toEqual(['Playback', 'Mix', 'Track markers', 'Channel EQ']);
    expect(audio(true)[0].rows[0].note).toBe('In Trim and Boost, plays the editor preview');
    expect(audio(false)[0].rows[0].note).toBeUndefined();
    expect(rows(false)).toHaveLength(77 - 7);
    // the table itself is never changed by the filter
    expect(SHORTCUTS.Audio[0].rows[0].note).toBe('In Trim and Boost, plays the editor preview');
  });

  it('writes chords, ranges and gestures as the panel draws them', () => {
    const find = (page: 'General' | 'Cuts' | 'Sync' | 'Audio', label: string) =>
      SHORTCUTS[page].flatMap((g) => g.rows).find((r) => r.label === label)!;
    expect(find('General', 'Undo or redo in a text field').keys).toEqual([['Ctrl', 'Z'], ['Ctrl', 'Shift', 'Z']]);
    expect(find('Cuts', 'Switch camera')).toMatchObject({ keys: [['1'], ['9']], range: true });
    expect(find('Cuts', 'Previous or next reframe').keys).toEqual([[','], ['.']]);
    expect(find('Cuts', 'Toggle the inspector width')).toMatchObject({ keys: [['Enter']], gestures: ['Double-click'] });
    expect(find('Sync', 'Move the overview by a tenth of the session').keys).toEqual([['Page Up'], ['Page Down']]);
    expect(find('General', 'Play or pause from the media keys')).toMatchObject({ keys: [], gestures: ['Play/Pause key'] });
    // Linux keyboards name the key Backspace: a word, like Delete beside it
    expect(find('Cuts', 'Remove the selected cut').keys).toEqual([['Backspace'], ['Delete']]);
    expect(find('Audio', 'Remove an EQ band').keys).toEqual([['Backspace'], ['Delete']]);
    expect(KEY_GLYPHS).not.toContain('⌫');
  });

  it.each([
    ['Audio', 'Audio'],
    ['Import', 'General'],
    ['Profile', 'General'],
    [null, 'General'],
  ])('tab %s opens on %s', (tab, page) => {
    expect(shortcutPageFor(tab)).toBe(page);
  });
});

describe('bug report texts', () => {
  const open = { name: 'Docks', kind: 'open' as const };
  it.each([
    [open, "Tell us what went wrong. Ruxo attaches its logs and the document of «Docks», so we can see what happened. No video, audio or photos are sent."],
    [{ name: 'Docks', kind: 'recent' as const }, "Tell us what went wrong. Ruxo attaches its logs and the document of your most recent project «Docks», so we can see what happened. No video, audio or photos are sent."],
    [{ name: 'Docks', kind: 'failed' as const }, "Tell us what went wrong. Ruxo attaches its logs and the document of the project that didn't open «Docks», so we can see what happened. No video, audio or photos are sent."],
    [null, 'Tell us what went wrong. Ruxo attaches its logs so we can see what happened. No video, audio or photos are sent.'],
  ])('intro for %o', (p, want) => {
    expect(reportIntro(p)).toBe(want);
  });

  it('lists what is included, with and without a project', () => {
    expect(reportIncluded(open)[2]).toMatch(/^the document of your open project «Docks», with its copy records/);
    expect(reportIncluded(open)[3]).toBe('No other project documents or card file lists are attached.');
    expect(reportIncluded(null)).toHaveLength(4);
    expect(reportIncluded(null)[2]).toBe('No project documents or card file lists are attached.');
  });

  it('tells what was sent', () => {
    expect(reportSentText('Docks', true)).toBe("Your description, Ruxo's logs and the document of «Docks» were sent. We'll look into it.");
    expect(reportSentText('Docks', false)).toBe("Your description and Ruxo's logs were sent. The document of «Docks» couldn't be attached. We'll look into it.");
    expect(reportSentText(null, true)).toBe("Your description and Ruxo's logs were sent. We'll look into it.");
  });

  const http = (code?: string, status = 400) => new HttpError(status, 'x', code ? { detail: { code } } : undefined);
  it.each([
    [http('limit'), "Couldn't save the report: today's report limit has been reached. Try again tomorrow, or write to support@ruxo.app."],
    [http('busy'), "Couldn't save the report: our server is busy. Wait a few minutes and press Send again."],
    [http('offline'), "Couldn't send the report: Ruxo can't reach our server. Check your internet connection and press Send again."],
    [http('unconfirmed'), "Couldn't confirm that the report arrived. Press Send again, or write to support@ruxo.app."],
    [http('rejected'), "Couldn't save the report: our server didn't accept it. Write to support@ruxo.app and tell us what happened."],
    [http('local'), "Couldn't send the report: Ruxo couldn't prepare it on this Mac. Press Send again, or write to support@ruxo.app."],
    [new TypeError('Failed to fetch'), "Couldn't confirm that the report arrived. Press Send again, or write to support@ruxo.app."],
    [new HttpError(500, 'Internal', { detail: 'disk full' }), "Couldn't send the report (disk full). Press Send again, or write to support@ruxo.app."],
  ])('failure %#', (e, want) => {
    expect(reportFailureText(e)).toBe(want);
  });

  it('uses the layout report words of the Import screen', () => {
    expect(reportFailureText(http('busy'), 'layout', 'Retry')).toBe("Couldn't save the layout: our server is busy. Wait a few minutes and press Retry.");
  });
});

describe('opening overlay texts', () => {
  it.each([
    [null, 0, 0, 'Reading project'],
    ['reading', 1, 2, 'Reading project'],
    ['sources', 3, 10, 'Checking sources 3/10'],
    ['sources', 12, 10, 'Checking sources 10/10'],
    ['sources', 3, 0, 'Checking sources'],
    ['timeline', 3, 10, 'Compiling timeline'],
    ['conform', 0, 4, 'Scheduling conform 0/4'],
    ['relink', 1, 2, 'Looking for moved disks'],
    ['warming', 0, 0, 'Opening project'],
  ])('%s %s/%s → %s', (phase, done, total, want) => {
    expect(phaseLine(phase, done, total)).toBe(want);
  });

  it('names a missing drive only for the exact "Project not found"', () => {
    expect(openErrorText('Docks', 'Project not found')).toBe(`Project "Docks" not found. The drive it's saved on may not be mounted.`);
    expect(openErrorText('Docks', 'Project not found.')).toBe('Project not found.');
  });
});

describe('import guards', () => {
  const imp = (d: string, p: string) => ({ job_id: d, device_name: d, project_name: p });
  it('lists four rows and the rest', () => {
    expect(importRows([imp('A', 'X'), imp('B', 'X')])).toEqual({ rows: ['A · X', 'B · X'], more: null });
    const six = ['1', '2', '3', '4', '5', '6'].map((d) => imp(d, 'Y'));
    expect(importRows(six)).toEqual({ rows: ['1 · Y', '2 · Y', '3 · Y', '4 · Y'], more: '+ 2 more' });
  });

  it('counts cards and names the distinct projects', () => {
    expect(switchGuardText([imp('A', 'X')])).toBe("You're importing 1 card into X. Opening another project will pause the import. You can resume it when you come back.");
    expect(switchGuardText([imp('A', 'X'), imp('B', 'Y'), imp('C', 'X')])).toMatch(/^You're importing 3 cards into X, Y\. /);
    expect(quitPromptText(1)).toMatch(/while 1 card import is running\./);
    expect(quitPromptText(2)).toMatch(/while 2 card imports are running\./);
  });
});

describe('phase tabs', () => {
  const doc = (p: Partial<ProjectDocument>): ProjectDocument => ({ name: 'p', ...p });
  const cam = { device_id: 'c', storage_bytes: 5 };

  it.each([
    [doc({}), [null, NEEDS_CAMERA, NEEDS_SYNC, NEEDS_SYNC, NEEDS_SYNC]],
    [doc({ cameras: [cam] }), [null, null, NEEDS_SYNC, NEEDS_SYNC, NEEDS_SYNC]],
    [doc({ sync_data: { synced: true } }), [null, NEEDS_CAMERA, NEEDS_SYNC, NEEDS_SYNC, NEEDS_SYNC]],
    [doc({ cameras: [cam], sync_data: { synced: true } }), [null, null, null, null, null]],
  ])('disabled reasons %#', (d, want) => {
    expect((['Import', 'Sync', 'Audio', 'Cuts', 'Export'] as const).map((t) => tabMarks(t, d, false).disabled)).toEqual(want);
  });

  it('marks done and running tabs', () => {
    const d = doc({ audio_sources: [{}], tracks: [{}], sync_data: { synced: true }, pipeline_status: { sync: 'running', audio: 'running', export: 'completed' } });
    expect(tabMarks('Import', d, true)).toMatchObject({ done: true, running: true });
    expect(tabMarks('Sync', d, false)).toMatchObject({ done: true, running: true });
    expect(tabMarks('Audio', d, false)).toMatchObject({ done: true, running: true });
    expect(tabMarks('Export', d, false)).toMatchObject({ done: true, running: false });
    expect(tabMarks('Import', doc({}), false)).toMatchObject({ done: false, running: false });
  });

  it('writes counts and sizes', () => {
    expect(trackCounts(doc({ cameras: [cam], audio_sources: [] }))).toBe('1 video track · 0 audio tracks');
    expect(projectSize(doc({ cameras: [cam, { device_id: 'd', storage_bytes: null }], project_bytes: null }))).toBe(5);
    expect(projectSize(doc({ cameras: [cam], project_bytes: 0 }))).toBe(0);
  });
});

describe('update notes', () => {
  it.each([
    ['0.5.0', '0.4.9', 1],
    ['0.5', '0.5.0', 0],
    ['1.10.0', '1.9.3', 1],
    ['0.4.0', '0.4.1', -1],
    ['2', '10', -1],
  ])('%s against %s → %i', (a, b, want) => {
    expect(compareVersions(a, b)).toBe(want);
  });

  const changelog = ['0.4.0', '0.5.0', '0.7.0', '0.6.0'].map((version) => ({ version, notes: [`notes of ${version}`] }));
  it('lists the versions after the installed one up to the update, newest first, when there are two', () => {
    expect(updateNotes('0.4.0', { version: '0.6.0', body: 'x' }, changelog)).toEqual({
      heading: 'What\u2019s new since 0.4.0',
      versions: [
        { version: '0.6.0', notes: ['notes of 0.6.0'] },
        { version: '0.5.0', notes: ['notes of 0.5.0'] },
      ],
    });
  });

  it.each([
    ['one version between', '0.5.0', changelog],
    ['no changelog', '0.4.0', null],
  ])('falls back to the cleaned body with %s', (_, installed, log) => {
    expect(updateNotes(installed, { version: '0.6.0', body: '- Faster sync\n*   New look\n\n  \nPlain line\r\n' }, log)).toEqual({
      heading: 'What\u2019s new',
      lines: ['Faster sync', 'New look', 'Plain line'],
    });
  });
});
