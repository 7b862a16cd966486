// The media panel's texts: row states, relink search summaries, reasons and relink toasts.

export const READ_ONLY_TEXT = 'This project is read-only: its .qn file cannot be written.';

export interface SourceRow {
  source_id: string;
  kind?: 'camera' | 'audio' | null;
  name: string;
  presence?: string;
  offline_clips?: unknown[];
  can_reveal?: boolean;
}

export type RowState = 'offline' | 'relinked' | 'copying…' | 'online';

export function rowState(r: SourceRow, relinked: ReadonlySet<string>): RowState {
  if (r.presence === 'missing' || (r.offline_clips?.length ?? 0) > 0) return 'offline';
  if (relinked.has(r.source_id)) return 'relinked';
  if (r.presence === 'arriving') return 'copying…';
  return 'online';
}

export const sourcesOfflineText = (n: number) => (n > 0 ? `${n} ${n === 1 ? 'source' : 'sources'} offline` : 'Project media');

export interface SearchFolder {
  path: string;
  relative_path: string;
  count: number;
}

export interface SearchSource {
  source_id: string;
  name: string;
  kind?: string | null;
  found: number;
  total: number;
  needs_choice?: boolean;
  folders?: SearchFolder[];
}

export interface SearchReply {
  search_id: string;
  reason?: string | null;
  sources: SearchSource[];
}

/** One source's line: "<name>: <found> of <total> clips <where>", then the missing count. */
export function summaryLine(s: SearchSource, chosen: string | undefined): string {
  const folders = s.folders ?? [];
  const pick = chosen === undefined ? undefined : folders.find((f) => f.path === chosen);
  let where: string;
  if (pick) where = `in ${pick.relative_path}`;
  else if (folders.length === 1) where = `in ${folders[0].relative_path}`;
  else if (folders.length > 1) where = `across ${folders.length} folders`;
  else where = 'in the selected folder';
  const found = pick && s.kind === 'audio' ? pick.count : s.found;
  const missing = s.total - found;
  return `${s.name}: ${found} of ${s.total} clips ${where}` + (missing > 0 ? ` · ${missing} not found` : '');
}

export function reasonText(reason: string | null | undefined): string | null {
  if (!reason) return null;
  if (reason === 'timed_out') return 'The search stopped after 60 seconds. Choose a folder closer to the clips.';
  if (reason === 'inaccessible') return 'Some folders could not be examined. Choose an accessible folder.';
  return 'The search was cancelled before the folder was fully examined.';
}

export const NO_SOURCES_TEXT = 'No offline catalog clips were found.';

export function relinkEnabled(r: SearchReply | null, choices: Readonly<Record<string, string>>): boolean {
  if (!r || r.reason) return false;
  if (!r.sources.some((s) => s.found > 0)) return false;
  return r.sources.every((s) => !s.needs_choice || typeof choices[s.source_id] === 'string');
}

/** The toast after a direct relink. */
export function relinkToastText(name: string, reply: { relinked?: unknown; more?: unknown; volume?: unknown }): string {
  const relinked = typeof reply.relinked === 'number' ? reply.relinked : 0;
  if (relinked <= 0) return 'Nothing in that folder matched a missing source.';
  const volume = typeof reply.volume === 'string' ? reply.volume : '';
  const more = typeof reply.more === 'number' ? reply.more : 0;
  return more > 0 ? `${name} relinked, ${more} more found on ${volume}` : `${name} relinked on ${volume}`;
}

export const mismatchQuestion = (name: string) => `This folder doesn't look like ${name}. Use it anyway?`;
export const secondMismatchText = (name: string | null) => `${name || 'That source'} was not relinked: that folder still doesn't match.`;

// ---- the panel ----

export const READING_TEXT = 'Reading the project…';
export const READ_FAILED = "Couldn't read the project media.";
export const LOCATE_PROMPT = 'Select a folder to search for missing media';
export const SEARCHING_TEXT = 'Searching… This can take up to 60 seconds.';
export const SEARCH_FAILED = "Couldn't search for clips.";
export const COMMIT_FAILED = "Couldn't relink the clips.";
export const RELINK_FAILED = 'The relink failed.';
export const NOTHING_TO_LOCATE = 'No offline camera or audio clips';
export const NO_PROXIES = 'No proxies linked';
export const PROXIES_ID = 'proxies';
export const removeQuestion = (name: string) => `Remove ${name} from this project?`;
export const removeFailed = (name: string) => `Couldn't remove ${name}.`;
export const revealOffline = (volume: string) => `${volume} is offline`;

export interface MediaClip {
  name: string;
  volume_label?: string;
  last_path?: string;
  path?: string;
  online?: boolean;
}

export interface MediaRow extends SourceRow {
  subtitle?: string;
  path?: string;
  clips_total?: number;
  clips_online?: number;
  offline_clips?: MediaClip[];
  relocated_clips?: MediaClip[];
}

export interface MediaGroup {
  volume_label: string;
  online?: boolean;
  common_path?: string;
  rows: MediaRow[];
}

export interface MediaSources {
  qn_name?: string;
  chips?: { sources?: number; offline?: number; proxies_label?: string };
  groups: MediaGroup[];
}

/** The volume groups without the proxies row, and that row (with its volume) apart. */
export function splitProxies(doc: MediaSources | null): { groups: MediaGroup[]; proxies: { row: MediaRow; volume: string } | null } {
  let proxies: { row: MediaRow; volume: string } | null = null;
  const groups: MediaGroup[] = [];
  for (const g of Array.isArray(doc?.groups) ? doc.groups : []) {
    const rows = (Array.isArray(g?.rows) ? g.rows : []).filter((r) => {
      if (r?.source_id !== PROXIES_ID) return true;
      proxies ??= { row: r, volume: g.volume_label };
      return false;
    });
    if (rows.length > 0) groups.push({ ...g, rows });
  }
  return { groups, proxies };
}

/** "Locate…" for camera and audio rows and for rows of no kind, the proxies row aside. */
export const canLocate = (r: MediaRow) => r.source_id !== PROXIES_ID && (r.kind === 'camera' || r.kind === 'audio' || !r.kind);

/** The camera and audio sources that "Locate all offline…" looks for. */
export function locateAllIds(doc: MediaSources | null): string[] {
  const ids: string[] = [];
  for (const g of splitProxies(doc).groups)
    for (const r of g.rows) if ((r.kind === 'camera' || r.kind === 'audio') && rowState(r, new Set()) === 'offline') ids.push(r.source_id);
  return ids;
}
