// Channel and crowd-bus status read from the engine's lane states and the timeline's clips.

export const STALLED_STATES = new Set(['failed', 'missing', 'permission', 'volume', 'io']);
export const PENDING_STATES = new Set(['growing', 'starved']);

export type ClipConform = 'usable' | 'conforming' | 'not_conformed' | 'failed';

export interface TimelineClip {
  format?: string;
  state?: string;
  channels?: number;
  path?: string;
  [k: string]: unknown;
}

/** How a timeline clip joins the mix. */
export function clipConform(c: TimelineClip): ClipConform {
  const raw = c.format === 's24le' || c.format === 'f32le';
  const formatOk = raw || c.format === 'wav';
  const stateOk = c.state === 'ready' || c.state === 'growing';
  const ch = c.channels;
  const channelsOk = !raw || (typeof ch === 'number' && ch >= 1 && ch <= 8);
  if (formatOk && stateOk && channelsOk) return c.state === 'growing' ? 'conforming' : 'usable';
  if (c.state === 'failed') return 'failed';
  return 'not_conformed';
}

/** A channel shows the first of conforming, not conformed, failed among its clips; null when every clip is usable. */
export function channelConform(clips: TimelineClip[]): Exclude<ClipConform, 'usable'> | null {
  const states = new Set(clips.map(clipConform));
  for (const s of ['conforming', 'not_conformed', 'failed'] as const) if (states.has(s)) return s;
  return null;
}

/** Enabled devices whose lane has stalled; pending ones only while playing. */
export function channelTrouble(
  channels: Record<string, { enabled?: boolean }>,
  laneStates: Record<string, string>,
  playing: boolean,
): { stalled: string[]; pending: string[] } {
  const stalled: string[] = [];
  const pending: string[] = [];
  for (const [dev, c] of Object.entries(channels)) {
    if (!c.enabled) continue;
    const s = laneStates[dev];
    if (s && STALLED_STATES.has(s)) stalled.push(dev);
    else if (playing && s && PENDING_STATES.has(s)) pending.push(dev);
  }
  return { stalled, pending };
}

const CROWD_BUS: Record<string, string> = {
  missing: "the sample file isn't there any more",
  permission: 'no permission to read the sample file',
  volume: "the drive with the samples isn't mounted",
  failed: "the sample file couldn't be read",
  io: 'a read error on the sample file',
};

/** Why the crowd bus is silent, null while its lane plays. */
export const crowdBusText = (laneState: string | undefined): string | null => (laneState ? (CROWD_BUS[laneState] ?? null) : null);

/** Boost sample ids that no bed tile path ends with (extension dropped, compared by "/" segments). */
export function missingCrowdSamples(sampleIds: string[], tilePaths: string[]): string[] {
  const tiles = tilePaths.map((p) => p.replace(/\.[^./]*$/, '').split('/'));
  const endsWith = (path: string[], id: string[]) => id.length <= path.length && id.every((s, i) => path[path.length - id.length + i] === s);
  const out: string[] = [];
  for (const id of sampleIds) {
    const bare = id.replace(/^user\//, '');
    const forms = [id.split('/'), bare.split('/')];
    if (!tiles.some((t) => forms.some((f) => endsWith(t, f)))) out.push(id);
  }
  return out;
}
