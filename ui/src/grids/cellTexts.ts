// What a camera cell says about its picture, from the wall's statistics of the cell: the state
// text, the verdict, the badge (first that applies) and the program view's notes.

export interface CellStats {
  id: string;
  device_id: string;
  state: string;
  reason: string | null;
  source?: string | null;
}

const REASONS: Record<string, string> = {
  network: 'volume disconnected',
  container: 'unreadable container',
  codec: 'unsupported codec',
  system: 'system resources',
};

/** "opening…", "held", … with the reason; null while decoding (or without statistics). */
export function stateText(s: CellStats | null | undefined): string | null {
  if (!s) return null;
  let t: string;
  switch (s.state) {
    case 'decoding':
      return null;
    case 'opening':
      t = 'opening…';
      break;
    case 'frozen':
      t = 'held';
      break;
    case 'unsupported':
    case 'failed':
      t = s.state;
      break;
    default:
      t = 'working…';
  }
  const r = s.reason ? REASONS[s.reason] : undefined;
  return r ? `${t}: ${r}` : t;
}

/** Formats no decoder of the wall reads. */
export function unsupportedFormat(clip: string): boolean {
  return /\.(braw|r3d)$/i.test(clip);
}

export function verdict(clip: string, s: CellStats | null | undefined): string {
  if (unsupportedFormat(clip)) return 'unsupported format';
  if (s?.reason === 'network') return 'work from a local disk, generate proxies';
  if (!s) return 'ok';
  return stateText(s) ?? 'ok';
}

export type Tone = 'error' | 'warning' | 'info';

/**
 * What the last command of a cell's menu (a turn, an attached proxy) has to say, shown on the
 * cell (the menu closes at the choice) until the next command.
 */
export interface CellNote {
  tone: Tone;
  /** the badge's label */
  label: string;
  /** the badge's tooltip, the program view's note */
  text: string;
  /** the command still runs: its badge waits as "Opening" does */
  busy?: boolean;
}

export interface Badge {
  label: string;
  tone: Tone;
  tooltip: string;
  /** "Opening" waits 600 ms before it shows */
  delayed?: boolean;
}

export interface BadgeInput {
  clip: string;
  stats: CellStats | null | undefined;
  /** the wall controller's note */
  wallNote?: string | null;
  note?: CellNote | null;
  /** a proxy made before the clip's rotation */
  proxyOutdated?: boolean;
  /** the clip's audio is still being conformed */
  conforming?: boolean;
}

/** Notes that describe where the wall is, not a camera's problem. */
export function placementNote(note: string): boolean {
  return note === 'wall out of place' || note.startsWith('wall off by ');
}

export function cellBadge(i: BadgeInput): Badge | null {
  const s = i.stats;
  const err = (label: string, tooltip: string): Badge => ({
    label,
    tone: 'error',
    tooltip: i.note && !i.note.busy ? `${tooltip}. ${i.note.text}` : tooltip,
  });
  if (i.wallNote && !placementNote(i.wallNote)) return err('Compositor unavailable', i.wallNote);
  if (unsupportedFormat(i.clip)) return err('Unsupported format', 'unsupported format');
  if (s?.reason === 'network') return err('Disk offline', 'work from a local disk, generate proxies');
  if (s?.state === 'failed') return err('Failed', stateText(s)!);
  if (s?.state === 'unsupported') return err('Unsupported', stateText(s)!);
  if (i.note) return { label: i.note.label, tone: i.note.tone, tooltip: i.note.text, ...(i.note.busy ? { delayed: true } : {}) };
  if (i.proxyOutdated) return { label: 'Proxy outdated', tone: 'warning', tooltip: 'proxy made before this rotation: it shows with Proxy off' };
  if (s?.state === 'frozen') return { label: 'Held', tone: 'info', tooltip: stateText(s)! };
  if (i.conforming) return { label: 'Conforming', tone: 'info', tooltip: 'The audio of this clip is still being conformed' };
  if (s && s.state !== 'decoding') return { label: 'Opening', tone: 'info', tooltip: stateText(s)!, delayed: true };
  return null;
}

/** The program view's notes: the badge as an info note, the cell's note with its own tone. */
export function programNotes(i: BadgeInput): { text: string; tone: Tone }[] {
  const b = cellBadge({ ...i, note: null });
  const notes: { text: string; tone: Tone }[] = [];
  if (b) notes.push({ text: b.tooltip, tone: 'info' });
  if (i.note) notes.push({ text: i.note.text, tone: i.note.tone });
  return notes;
}

interface JobLike {
  kind?: string;
  state?: string;
  phase?: string | null;
  label?: string;
}

/** Whether a running "conform.audio" job names the clip (in its phase, or its label after "Conforming "). */
export function audioConforming(jobs: readonly JobLike[], clip: string): boolean {
  return jobs.some((j) => {
    if (j.kind !== 'conform.audio' || j.state === 'done' || j.state === 'failed' || j.state === 'cancelled') return false;
    if (j.phase && j.phase.includes(clip)) return true;
    return typeof j.label === 'string' && j.label.startsWith('Conforming ') && j.label.slice('Conforming '.length).includes(clip);
  });
}
