// The recent projects list: order, row texts, badges and the cover retries.
import { backendUrl, type BackendUrl } from '../../api/backend';
import type { ProjectCard } from '../../shell/projectList';
import { countText } from '../../lib/format';


/** Newest first; equal times by name in reverse code-unit order; undated rows last. */
export function sortRecent<T extends Pick<ProjectCard, 'name' | 'modifiedAt'>>(rows: readonly T[]): T[] {
  return [...rows].sort((a, b) => {
    if (a.modifiedAt !== b.modifiedAt) {
      if (a.modifiedAt === null) return 1;
      if (b.modifiedAt === null) return -1;
      return b.modifiedAt - a.modifiedAt;
    }
    return a.name < b.name ? 1 : a.name > b.name ? -1 : 0;
  });
}

export function rowLine(p: Pick<ProjectCard, 'cameras' | 'tracks' | 'size'>): string {
  let line = countText(p.cameras, 'camera', 'cameras');
  if (p.tracks > 0) line += ` · ${countText(p.tracks, 'track', 'tracks')}`;
  return `${line} · ${p.size}`;
}

export function rowBadge(p: Pick<ProjectCard, 'status' | 'missing'>): string | null {
  if (p.missing) return 'File not found';
  if (p.status === 'Pre-Sync' || p.status === 'Post-Sync') return null;
  return p.status;
}

export const offlineToggle = (n: number, shown: boolean) => (shown ? 'Hide offline' : `Show ${n} offline`);

export const MAX_COVER_TRIES = 3;

export interface CoverEntry {
  /** the backend path of the cover, as the list gives it */
  base: string;
  tries: number;
  failed: boolean;
}

/** The address to load for an entry (the backend's, with each retry's own query), or null for an empty frame. */
export function coverAddress(e: CoverEntry | undefined): BackendUrl | null {
  if (!e || e.failed) return null;
  if (e.tries === 0) return backendUrl(e.base);
  return backendUrl(`${e.base}${e.base.includes('?') ? '&' : '?'}v=${e.tries}`);
}

/**
 * The cover entries after a list refresh: new or changed addresses start over, failed ones
 * are tried again while tries remain, entries of rows gone or without a cover are dropped.
 */
export function refreshCovers(prev: ReadonlyMap<string, CoverEntry>, rows: readonly Pick<ProjectCard, 'name' | 'coverPath'>[]): Map<string, CoverEntry> {
  const next = new Map<string, CoverEntry>();
  for (const r of rows) {
    if (!r.coverPath) continue;
    const old = prev.get(r.name);
    if (!old || old.base !== r.coverPath) next.set(r.name, { base: r.coverPath, tries: 0, failed: false });
    else if (old.failed && old.tries < MAX_COVER_TRIES) next.set(r.name, { base: old.base, tries: old.tries + 1, failed: false });
    else next.set(r.name, old);
  }
  return next;
}

export function coverFailed(prev: ReadonlyMap<string, CoverEntry>, name: string): Map<string, CoverEntry> {
  const next = new Map(prev);
  const e = next.get(name);
  if (e) next.set(name, { ...e, failed: true });
  return next;
}

/** A row's height (with the gap after it) until it has been measured. */
export const ROW_ESTIMATE_PX = 62;
/** Rows kept beyond each edge of the visible part. */
export const OVERSCAN_PX = 400;

export interface RowWindow {
  start: number;
  end: number;
  /** space above the first rendered row and below the last */
  before: number;
  after: number;
}

/**
 * The rows to render for the part of the list between `top` and `bottom` (pixels from the
 * list's top), `OVERSCAN_PX` more on each side: `heights` are the rows' heights in order.
 */
export function rowWindow(heights: readonly number[], top: number, bottom: number): RowWindow {
  const from = top - OVERSCAN_PX;
  const to = bottom + OVERSCAN_PX;
  let y = 0;
  let start = heights.length;
  let before = 0;
  let end = heights.length;
  for (let i = 0; i < heights.length; i++) {
    if (start === heights.length && y + heights[i] > from) {
      start = i;
      before = y;
    }
    if (y >= to) {
      end = i;
      break;
    }
    y += heights[i];
  }
  if (start > end) start = end;
  let after = 0;
  for (let i = end; i < heights.length; i++) after += heights[i];
  return { start, end, before: start === heights.length ? y : before, after };
}
