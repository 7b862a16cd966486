import { describe, expect, it } from 'vitest';
import { HttpError, ApiNetworkError } from '../../api/http';
import { catcherFailed, catcherOff, catcherPoll, newCatcherMemory, type CatcherFacts } from './catcher';
import { importFailure } from './failures';
import { canSkipMissingPhotos, cardSessions, statusWord, volumeLabel, type Volume } from './labels';
import { folderDiskText, importSectionsLabel, relinkedText } from './texts';

const GiB = 1024 ** 3;
const vol = (o: Partial<Volume> = {}): Volume => ({ name: 'A001', label: 'A001', path: '/Volumes/A001', type: 'sony_card', fingerprint: 'fp-a', used_bytes: 20e9, total_bytes: 64e9, ...o });
const facts = (o: Partial<CatcherFacts> = {}): CatcherFacts => ({ volumes: [vol()], sources: [], jobs: [], freeBytes: 500e9, ...o });
const kinds = (f: CatcherFacts, m = newCatcherMemory()) => catcherPoll(f, m).map((a) => a.type);

describe('card catcher', () => {
  it.each<[string, Partial<CatcherFacts>, string[]]>([
    ['a recognised card starts', {}, ['start']],
    ['a 600 GB camera_card is a drive', { volumes: [vol({ type: 'camera_card', total_bytes: 600e9 })] }, []],
    ['exactly 500 GB is still a card', { volumes: [vol({ type: 'camera_card', total_bytes: 500e9 })] }, ['start']],
    ['other types are left alone', { volumes: [vol({ type: 'external_drive' })] }, []],
    ['"abc::2" is a part of "abc"', { volumes: [vol({ fingerprint: 'abc' })], sources: [{ source_fingerprint: 'abc::2' }] }, []],
    ['"abcd" is another card', { volumes: [vol({ fingerprint: 'abc' })], sources: [{ source_fingerprint: 'abcd' }] }, ['start']],
    ['without fingerprints the same path is imported', { volumes: [vol({ fingerprint: null })], sources: [{ source_path: '/Volumes/A001' }] }, []],
    ['a running job of the card', { jobs: [{ id: 'j', status: 'copying', source_fingerprint: 'fp-a' }] }, []],
    ['an ended job of the card does not hold it', { jobs: [{ id: 'j', status: 'cancelled', source_fingerprint: 'fp-a' }] }, ['start']],
    ['unknown free space skips the check', { volumes: [vol({ used_bytes: 1e15, total_bytes: 1e9 })], freeBytes: null }, ['start']],
  ])('%s', (_, f, want) => expect(kinds(facts(f))).toEqual(want));

  it('warns once about a card that does not fit: 10 GiB free, 9.5 GiB card', () => {
    const m = newCatcherMemory();
    const f = facts({ volumes: [vol({ label: 'Untitled', type: 'canon_card', used_bytes: 9.5 * GiB })], freeBytes: 10 * GiB });
    const [a] = catcherPoll(f, m);
    expect(a).toEqual({
      type: 'warn',
      key: 'disk:fp-a',
      warning: {
        eyebrow: 'Auto-import',
        title: 'Canon card skipped',
        text: "The card doesn't fit on the project disk, so auto-import didn't start.",
        figures: [['Card', '10 GB'], ['Free', '11 GB'], ['Missing', '537 MB']],
        hint: 'Free up space on the project, or use manual Import to choose mode=link.',
      },
    });
    expect(catcherPoll(f, m)).toEqual([]);
    // 9 GiB fits exactly
    expect(kinds(facts({ volumes: [vol({ used_bytes: 9 * GiB })], freeBytes: 10 * GiB }))).toEqual(['start']);
  });

  it('warns once about an unrecognised card, again after the catcher was off', () => {
    const m = newCatcherMemory();
    const f = facts({ volumes: [vol({ label: 'NO NAME', type: 'unknown_camera_candidate' })] });
    expect(catcherPoll(f, m)).toEqual([
      { type: 'warn', key: 'unknown:fp-a', warning: { eyebrow: 'Auto-import', title: 'Unknown skipped', text: 'Unrecognized card. Import it manually from the drop zone.' } },
    ]);
    expect(catcherPoll(f, m)).toEqual([]);
    catcherOff(m);
    expect(kinds(f, m)).toEqual(['warn']);
  });

  it('starts once across two polls: the key is marked before the request', () => {
    const m = newCatcherMemory();
    const [a] = catcherPoll(facts(), m);
    expect(a).toMatchObject({ type: 'start', key: 'fp-a', body: { source_path: '/Volumes/A001', verify: true, manual: false, resume_if_paused: true } });
    expect(m.started.has('fp-a')).toBe(true);
    expect(catcherPoll(facts(), m)).toEqual([]);
  });

  it('imports the first session of a multi-session Sony card once', () => {
    const m = newCatcherMemory();
    const f = facts({ volumes: [vol({ sony_multi_session: true })] });
    const [a] = catcherPoll(f, m);
    expect(a).toMatchObject({ type: 'start', key: 'fp-a::session::0', body: { sony_session_indices: [0] } });
    expect(catcherPoll(f, m)).toEqual([]);
  });

  it('a 409 keeps the key, other failures clear it; the section picker rests 15 s', () => {
    const m = newCatcherMemory();
    const v = vol();
    catcherPoll(facts(), m);
    expect(catcherFailed(m, 'fp-a', v, 409, 'multiple_sections', 1_000)).toBe('open-section-picker');
    expect(catcherFailed(m, 'fp-a', v, 409, 'multiple_sections', 15_999)).toBe('kept');
    expect(catcherFailed(m, 'fp-a', v, 409, 'multiple_sections', 16_000)).toBe('open-section-picker');
    expect(catcherFailed(m, 'fp-a', v, 409, 'already_imported', 20_000)).toBe('kept');
    expect(catcherPoll(facts(), m)).toEqual([]);
    expect(catcherFailed(m, 'fp-a', v, 500, undefined, 21_000)).toBe('retry-next-poll');
    expect(kinds(facts(), m)).toEqual(['start']);
  });
});

describe('labels', () => {
  it.each([
    ['A7S III', 'sony_card', 'A7S III'],
    ['Untitled', 'sony_card', 'Sony card'],
    ['NO NAME', 'canon_card', 'Canon card'],
    ['NO_NAME', 'camera_card', 'Camera card'],
    ['SDHC', 'bmd_card', 'Blackmagic card'],
    ['SDXC', 'dji_card', 'DJI card'],
    ['USBDRIVE', 'audio_recorder', 'Audio recorder'],
    ['untitled', 'sony_card', 'untitled'],
    ['', 'external_drive', 'Unknown'],
  ])('%s of a %s reads %s', (label, type, want) => expect(volumeLabel({ label, type, name: 'x' })).toBe(want));

  it('status words', () => {
    expect(['queued', 'scanning', 'copying', 'verifying', 'paused', 'done'].map(statusWord)).toEqual(['Queued…', 'Scanning…', 'Importing…', 'Verifying…', 'Paused', null]);
  });

  it('only a job paused for photos it cannot confirm may skip them', () => {
    expect(
      [
        ['paused', 'photos_missing'],
        ['paused', 'wrong_card'],
        ['paused', null],
        ['copying', 'photos_missing'],
      ].map(([status, pause_reason]) => canSkipMissingPhotos({ status: status as string, pause_reason })),
    ).toEqual([true, false, false, false]);
  });

  it('card sessions: Sony by index (its place when absent), Zoom by id; entries without an identity left out', () => {
    const sony = { sessions: [{ index: 3, label: 'S4', clips: 2, imported: true }, { label: 'S?' }, 'junk'] };
    expect(cardSessions(sony, 'index')).toEqual([
      { id: '3', label: 'S4', device_name: undefined, clips: 2, bytes: undefined, imported: true },
      { id: '1', label: 'S?', device_name: undefined, clips: undefined, bytes: undefined, imported: false },
    ]);
    const zoom = [{ id: 'F8_0001', device_name: 'Zoom F8', bytes: 5e9 }, { id: '', label: 'no id' }, { id: 7 }];
    expect(cardSessions(zoom, 'id').map((x) => [x.id, x.device_name, x.bytes])).toEqual([
      ['F8_0001', 'Zoom F8', 5e9],
      ['7', undefined, undefined],
    ]);
    expect(cardSessions(null, 'id')).toEqual([]);
  });
});

const refused = (status: number, detail: unknown) => new HttpError(status, JSON.stringify({ detail }), { detail });

describe('import failures', () => {
  it.each<[string, unknown, string | null, object]>([
    [
      '507 insufficient_disk_space',
      refused(507, { code: 'insufficient_disk_space', needed_bytes: 64e9, free_bytes: 40e9 }),
      'A7S',
      {
        tone: 'error',
        eyebrow: 'Disk space',
        title: 'Import of A7S blocked',
        text: "The project volume doesn't have enough space to copy all the files.",
        figures: [['Needed', '64 GB'], ['Free', '40 GB'], ['Missing', '24 GB']],
        hint: 'Free up space on the project disk or import as Link.',
      },
    ],
    ['507 without a name', refused(507, { error: 'insufficient_disk_space' }), null, { title: 'Import blocked', figures: [] }],
    ['409 cancelled_auto_retry', refused(409, { code: 'cancelled_auto_retry' }), 'A7S', { tone: 'warning', eyebrow: 'Import cancelled', title: 'A7S: import already cancelled', hint: 'Click Import to retry manually.' }],
    ['409 already_imported without force', refused(409, { code: 'already_imported' }), 'A7S', { eyebrow: 'Already imported' }],
    [
      '400 No media files',
      refused(400, 'No media files found on /Volumes/A'),
      'A7S',
      {
        eyebrow: 'Empty card',
        title: 'A7S: no importable files',
        text: "Ruxo didn't find any recognizable video, audio or photos on this source.",
        hint: "Check that the card contains supported files or that they haven't already been deleted.",
      },
    ],
    [
      '400 Source path does not exist',
      refused(400, 'Source path does not exist: /Volumes/A'),
      'A7S',
      { eyebrow: 'Drive offline', title: 'Source no longer available', text: 'The drive was unmounted while Ruxo was trying to read it.', hint: 'Reconnect the drive and retry.' },
    ],
    ['other 4xx: the backend message', refused(422, 'Section s9 is not on this card'), 'A7S', { eyebrow: 'Error', title: 'A7S failed', text: 'Section s9 is not on this card', hint: 'If the problem persists, check that the drive is still mounted and retry.' }],
    ['500 with an HTML body', new HttpError(500, '<html>oops</html>'), 'A7S', { eyebrow: 'Error', title: 'A7S failed', text: 'Import could not start. The log has the details.' }],
    ['no reply', new ApiNetworkError(new TypeError('refused')), null, { title: 'Import failed', text: 'Import could not start. The log has the details.' }],
  ])('%s', (_, e, name, want) => {
    const f = importFailure(e, name);
    expect(f.kind).toBe('toast');
    expect(f.toast).toMatchObject(want);
  });

  it('409 already_imported with forcing allowed asks', () => {
    expect(importFailure(refused(409, { code: 'already_imported', can_force: true }), 'A7S')).toMatchObject({ kind: 'force', question: '“A7S” is already imported in this project.' });
    expect(importFailure(refused(409, { code: 'already_imported', can_force: true }), null)).toMatchObject({ question: 'This source is already imported in this project.' });
  });
});

describe('texts', () => {
  it.each([
    [{ name: 'FX3' }, 'FX3 relinked'],
    [{ name: 'FX3', folder: 'DCIM' }, 'FX3 relinked · found in DCIM'],
    [{ name: 'FX3', folder: 'DCIM', more: 2, volume: 'T7' }, 'FX3 relinked · found in DCIM · 2 more found'],
    [{ name: 'FX3', more: 0, volume: 'T7' }, 'FX3 relinked on T7'],
  ])('relinked %o', (r, want) => expect(relinkedText(r)).toBe(want));

  it('picker and disk texts', () => {
    expect([importSectionsLabel(1), importSectionsLabel(3)]).toEqual(['Import 1 section', 'Import 3 sections']);
    expect([folderDiskText('T7'), folderDiskText(null)]).toEqual(['This folder is on T7.', 'This folder is on another disk.']);
  });
});
