// The reference library's texts.
import { countText } from '../../../lib/format';

export const libraryCounts = (albums: number, tracks: number) => `${countText(albums, 'album', 'albums')} · ${countText(tracks, 'track', 'tracks')}`;

export const shelfLine = (artist: string | null | undefined, count: number) => (artist ? `${artist} · ` : '') + countText(count, 'track', 'tracks');

export const importedText = (n: number) => `Imported ${countText(n, 'track', 'tracks')}.`;
export const IMPORT_FAILED = 'Import failed. Check that the folder holds audio files, then try again.';
export const IMPORTED_MS = 4_000;
export const IMPORT_FAILED_MS = 6_000;
export const FINGERPRINT_POLL_MS = 1_500;

export interface FingerprintJob {
  album_id?: unknown;
  album?: string;
  state?: string;
  done?: number;
  total?: number;
}

export function fingerprintText(j: FingerprintJob): string {
  const album = j.album ?? '';
  if (j.state === 'running') return `${album}: indexing ${j.done ?? 0} / ${countText(j.total ?? 0, 'track', 'tracks')}`;
  if (j.state === 'done') return `${album} ready to scan`;
  return `${album}: indexing failed. Import the album again.`;
}

/** "1 h 12 min" or "48 min". */
export function totalDuration(seconds: number): string {
  const min = Math.round(seconds / 60);
  return min >= 60 ? `${Math.floor(min / 60)} h ${min % 60} min` : `${min} min`;
}
