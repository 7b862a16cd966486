import { describe, expect, it } from 'vitest';
import { audioConforming, cellBadge, programNotes, stateText, verdict } from './cellTexts';
import { bestFit, CAMERA_COLOURS, cellSize, digitOnPhase, gridColumns, shortNames, sizeClass } from './gridGeometry';
import { standbyDevice } from './standby';

describe('grid geometry', () => {
  it('chooses columns and rows that show each cell largest', () => {
    const grid = (w: number, h: number) => Array.from({ length: 12 }, (_, i) => gridColumns(i + 1, w / h)).map((g) => `${g.columns}x${g.rows}`);
    expect(grid(1600, 900)).toEqual(['1x1', '2x1', '2x2', '2x2', '3x2', '3x2', '3x3', '3x3', '3x3', '4x3', '4x3', '4x3']);
    expect(grid(900, 1600)).toEqual(['1x1', '1x2', '1x3', '1x4', '1x5', '1x6', '2x4', '2x4', '2x5', '2x5', '2x6', '2x6']);
    expect(grid(3000, 400)).toEqual(['1x1', '2x1', '3x1', '4x1', '5x1', '6x1', '7x1', '8x1', '5x2', '5x2', '6x2', '6x2']);
  });

  it('floors cell sizes to hundredths, and gives none without room', () => {
    // the height limits: (900 − 16) / 3 × 16/9 = 523.851…
    expect(cellSize(3, 3, 1600, 900)).toEqual({ width: 523.85, height: 294.66 });
    expect(cellSize(2, 1, 1001, 900)).toEqual({ width: 496.5, height: 279.28 });
    expect(cellSize(4, 1, 20, 300)).toBeNull();
  });

  it('prefers the widest grid among fits within 95 % of the widest cell', () => {
    // 4 in 1,000 × 290: a row of 4 (cells 244 wide) is within 95 % of the 250.67 of 2 or 3 columns
    expect(bestFit(4, 1000, 290)).toMatchObject({ columns: 4, rows: 1, width: 244 });
    // in 1,000 × 300 it is not (259.56 wide cells): 3 columns beat 2 at the same width
    expect(bestFit(4, 1000, 300)).toMatchObject({ columns: 3, rows: 2 });
    expect(bestFit(2, 400, 800)).toMatchObject({ columns: 1, rows: 2 });
  });

  it.each([
    [139.99, 's'],
    [140, 'm'],
    [219.99, 'm'],
    [220, 'l'],
    [null, 'l'],
  ] as const)('a %s px cell is size %s', (w, c) => {
    expect(sizeClass(w)).toBe(c);
  });

  it('shortens names unless two cameras would then share one', () => {
    expect(shortNames(['CAM_A', 'CAM_B', 'A_cam', 'B_cam', 'plain', 'x_y_z'])).toEqual(['A', 'B', 'A_cam', 'B_cam', 'plain', 'y_z']);
  });

  it('writes the key digit on the phase colour except where the contrast is too low', () => {
    expect(CAMERA_COLOURS.filter((c) => !digitOnPhase(c))).toEqual(['#2563EB']);
  });
});

describe('standby camera', () => {
  const cuts = [
    { t_start_sec: 0, device_id: 'A' },
    { t_start_sec: 5, device_id: 'A' },
    { t_start_sec: 9, device_id: 'B' },
    { t_start_sec: 12, device_id: 'C' },
  ];
  it('registers the next other camera within 3 s, skipping the current camera’s run', () => {
    expect(standbyDevice(cuts, 6.1)).toBe('B');
    expect(standbyDevice(cuts, 5)).toBeNull(); // 4 s away
    expect(standbyDevice(cuts, 6)).toBe('B'); // exactly 3 s
    expect(standbyDevice(cuts, 10)).toBe('C');
    expect(standbyDevice(cuts, 13)).toBeNull();
  });
});

describe('cell texts', () => {
  const st = (state: string, reason: string | null = null) => ({ id: 'grid:A', device_id: 'A', state, reason });

  it.each([
    [st('opening'), 'opening…'],
    [st('decoding'), null],
    [st('frozen', 'network'), 'held: volume disconnected'],
    [st('unsupported', 'codec'), 'unsupported: unsupported codec'],
    [st('failed', 'container'), 'failed: unreadable container'],
    [st('seeking', 'system'), 'working…: system resources'],
    [null, null],
  ])('state %j → %s', (s, t) => {
    expect(stateText(s)).toBe(t);
  });

  it('gives the verdict', () => {
    expect(verdict('A001.R3D', st('decoding'))).toBe('unsupported format');
    expect(verdict('A001.braw', null)).toBe('unsupported format');
    expect(verdict('A001.MP4', st('frozen', 'network'))).toBe('work from a local disk, generate proxies');
    expect(verdict('A001.MP4', null)).toBe('ok');
  });

  it('takes the first badge that applies', () => {
    const note = { tone: 'error' as const, label: 'Attach failed', text: 'could not attach that file' };
    const b = (i: Partial<Parameters<typeof cellBadge>[0]>) => cellBadge({ clip: 'A001.MP4', stats: st('decoding'), ...i });
    expect(b({ wallNote: 'compositor unavailable', clip: 'X.R3D' })).toMatchObject({ label: 'Compositor unavailable', tone: 'error' });
    expect(b({ wallNote: 'wall out of place', clip: 'X.R3D' })?.label).toBe('Unsupported format');
    expect(b({ wallNote: 'wall off by 2.0px, -1.5px' })).toBeNull();
    expect(b({ stats: st('failed', 'network') })?.label).toBe('Disk offline');
    expect(b({ stats: st('failed'), note })).toEqual({ label: 'Failed', tone: 'error', tooltip: 'failed. could not attach that file' });
    expect(b({ stats: st('unsupported') })?.label).toBe('Unsupported');
    expect(b({ stats: st('frozen'), note })).toEqual({ label: 'Attach failed', tone: 'error', tooltip: 'could not attach that file' });
    // a command still running waits as "Opening" does, and adds nothing to an error's tooltip
    const rotating = { tone: 'info' as const, label: 'Rotating', text: 'rotating…', busy: true };
    expect(b({ stats: st('frozen'), note: rotating })).toEqual({ label: 'Rotating', tone: 'info', tooltip: 'rotating…', delayed: true });
    expect(b({ stats: st('failed'), note: rotating })?.tooltip).toBe('failed');
    expect(b({ stats: st('frozen'), proxyOutdated: true })?.tooltip).toBe('proxy made before this rotation: it shows with Proxy off');
    expect(b({ stats: st('frozen'), conforming: true })?.label).toBe('Held');
    expect(b({ stats: st('opening'), conforming: true })?.label).toBe('Conforming');
    expect(b({ stats: st('opening') })).toMatchObject({ label: 'Opening', delayed: true });
    expect(b({ stats: null })).toBeNull();
  });

  it('gives the program view notes instead of badges', () => {
    expect(programNotes({ clip: 'A.MP4', stats: st('frozen'), note: { tone: 'warning', label: 'Proxy note', text: 'proxy is 360p' } })).toEqual([
      { text: 'held', tone: 'info' },
      { text: 'proxy is 360p', tone: 'warning' },
    ]);
  });

  it('finds a clip whose audio is still conforming', () => {
    expect(audioConforming([{ kind: 'conform.audio', state: 'running', label: 'Conforming A001.MP4' }], 'A001.MP4')).toBe(true);
    expect(audioConforming([{ kind: 'conform.audio', state: 'running', label: 'Conforming', phase: 'A001.MP4 (2/5)' }], 'A001.MP4')).toBe(true);
    expect(audioConforming([{ kind: 'conform.audio', state: 'done', label: 'Conforming A001.MP4' }], 'A001.MP4')).toBe(false);
    expect(audioConforming([{ kind: 'ingest.copy', state: 'running', label: 'Conforming A001.MP4' }], 'A001.MP4')).toBe(false);
  });
});
