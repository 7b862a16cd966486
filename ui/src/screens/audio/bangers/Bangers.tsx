// "Banger detection": the detection card, the track list with removal and restore, and the
// review of uncertain matches.
import { useEffect, useRef, useState } from 'react';
import { Play } from '../../../kit/icons';
import * as client from '../../../api/client';
import { errorText } from '../../../api/errors';
import type { LiveState } from '../../../live/liveMessages';
import { formatTime } from '../../../lib/format';
import { plural } from '../mixer/format';
import { detectBody, detectDisabled, SCAN_MESSAGES, trackStart, type GridSource, type Track } from '../djfeed/djfeed';
import { busyControl } from '../../../kit/busy';

type Doc = Record<string, any>;
const INDEX_POLL_MS = 3_000;
const MESSAGE_MS = 4_500;
const PLACEHOLDERS = 8;

const DETECT_FAILED = "Banger detection didn't start. Try again.";
const badge = (source: unknown) => (source === 'catalog' ? 'Catalog' : source === 'fade' ? 'Fade' : 'ID');

export function Bangers({
  doc,
  grid,
  live,
  drops,
  play,
  pause,
  refresh,
  onFirstMatches,
}: {
  doc: Doc;
  grid: GridSource | null;
  live: LiveState | undefined;
  drops: number[];
  /** plays from `t`; with `end` the playback stops there */
  play: (t: number, end?: number) => void;
  pause: () => void;
  refresh: () => void;
  onFirstMatches: () => void;
}) {
  const project = doc.name as string;
  const [albums, setAlbums] = useState<Doc[]>([]);
  const [selected, setSelected] = useState<(string | number)[] | null>(Array.isArray(doc.selected_album_ids) ? doc.selected_album_ids : null);
  const [indexing, setIndexing] = useState<(string | number)[]>([]);
  const [running, setRunning] = useState(false);
  const [msg, setMsg] = useState(() => Math.floor(Math.random() * SCAN_MESSAGES.length));
  const [error, setError] = useState<string | null>(null);
  const shown = useRef(0);
  const [progress, setProgress] = useState(0);

  useEffect(() => {
    client.listAlbums().then(
      (r) => setAlbums(Array.isArray(r) ? r : Array.isArray((r as Doc)?.albums) ? (r as Doc).albums : []),
      () => setAlbums([]),
    );
    const read = () =>
      client.fingerprintStatus().then(
        (s) => setIndexing((Array.isArray(s?.jobs) ? s.jobs : []).filter((j: Doc) => j.state === 'running').map((j: Doc) => j.album_id)),
        () => undefined,
      );
    void read();
    const t = setInterval(read, INDEX_POLL_MS);
    client.detectTracksStatus(project).then(
      (s) => setRunning(!!s?.running),
      () => undefined,
    );
    return () => clearInterval(t);
  }, [project]);

  const tp = live?.trackProgress as Doc | null | undefined;
  const detecting = running || (tp != null && live?.completedScans === 0);
  useEffect(() => {
    if (!detecting) return;
    const t = setInterval(() => setMsg((m) => (m + 1) % SCAN_MESSAGES.length), MESSAGE_MS);
    return () => clearInterval(t);
  }, [detecting]);
  const completed = live?.completedScans ?? 0;
  const seenCompleted = useRef(completed);
  useEffect(() => {
    if (completed !== seenCompleted.current) {
      seenCompleted.current = completed;
      setRunning(false);
      refresh();
    }
  }, [completed, refresh]);
  const matches = live?.liveMatches ?? [];
  const firstMatch = useRef(false);
  useEffect(() => {
    if (matches.length && !firstMatch.current) {
      firstMatch.current = true;
      onFirstMatches();
    }
  }, [matches.length, onFirstMatches]);
  // the bar never moves back
  const total = Number(tp?.total) || 0;
  const processed = Number(tp?.processed) || 0;
  const frac = total > 0 ? processed / total : 0;
  useEffect(() => {
    if (!detecting) shown.current = 0;
    else if (frac > shown.current) shown.current = frac;
    setProgress(shown.current);
  }, [frac, detecting]);

  const tracks: Track[] = Array.isArray(doc.tracks) ? doc.tracks : [];
  const removed: Doc[] = Array.isArray(doc.removed_tracks) ? doc.removed_tracks : [];
  const reviews: Doc[] = (Array.isArray(doc.pending_reviews) ? doc.pending_reviews : []).filter((r: Doc) => !r.resolved);
  const disabled = detectDisabled({ feed: !!grid, selected, indexing });
  const rows: (Doc | null)[] = detecting ? [...matches] : [...tracks];
  rows.sort((a, b) => (a?.start_time ?? 0) - (b?.start_time ?? 0));
  if (detecting) while (rows.length < PLACEHOLDERS) rows.push(null);
  const sourceChanged = tracks.some((t) => (t as Doc).source_device && grid && (t as Doc).source_device !== grid.source.device_id);

  // null is every album, now and later
  const chooseAlbums = (value: (string | number)[] | null) => {
    setSelected(value);
    void client.setSelectedAlbums(project, value).catch(() => undefined);
  };

  const detect = async () => {
    if (!grid) return;
    pause();
    setError(null);
    try {
      await client.detectTracks(project, detectBody(grid, selected));
      setRunning(true);
    } catch (e) {
      setError(errorText(e, DETECT_FAILED));
    }
  };
  const act = (p: Promise<unknown>, fail: string) =>
    p.then(
      () => refresh(),
      () => setError(fail),
    );

  return (
    <section className="bangers">
      <div className="bangers-card" data-tour="bangers.detect">
        <h3>Banger detection</h3>
        <span className="bangers-count">{plural(tracks.length, 'track')}</span>
        {reviews.length > 0 && <span> · {reviews.length} to review</span>}
        <p>Fingerprint your set against the reference catalog.</p>
        <button type="button" {...busyControl(detecting, disabled !== null)} title={disabled ?? undefined} onClick={() => void detect()}>
          {detecting ? 'Hunting bangers…' : tracks.length ? 'Rescan' : 'Detect bangers'}
        </button>
        {disabled && <span className="bangers-why">{disabled}</span>}
        {sourceChanged && <span className="bangers-why">Source changed. Rescan to match it.</span>}
        {detecting && (
          <div className="bangers-progress">
            <progress max={1} value={progress} />
            <span>{processed >= 4 && tp?.current_track ? String(tp.current_track) : `${processed} / ${plural(total, 'track')}`}</span>
            <span className="bangers-msg">{SCAN_MESSAGES[msg]}</span>
          </div>
        )}
        {error && (
          <p className="bangers-error" role="alert">
            {error}
          </p>
        )}
      </div>
      <ol className="bangers-tracks" data-tour="bangers.results">
        {rows.map((t, i) =>
          t ? (
            <li key={`${t.start_time}-${t.title}`} className="track-row" data-tour={i === 0 ? 'setlist.match-row' : undefined}>
              <button type="button" className="track-play" onClick={() => play(trackStart(tracks, Math.max(0, tracks.indexOf(t as Track)), drops))}>
                {formatTime(t.start_time)}
              </button>
              <span className="track-title">{String(t.title ?? '')}</span>
              <span className="track-artist">{String(t.artist ?? '')}</span>
              <span className={`track-confidence${Number(t.confidence) > 0.9 ? ' high' : ''}`} style={{ width: `${Math.round(Number(t.confidence ?? 0) * 60)}px` }} />
              <span className="badge">{badge(t.source)}</span>
              {!detecting && (
                <button type="button" onClick={() => void act(client.rejectTrack(project, t.start_time, String(t.title)), "Couldn't remove this track. Try again.")}>
                  Remove
                </button>
              )}
            </li>
          ) : (
            <li key={`ph-${i}`} className="track-row placeholder" aria-hidden="true" />
          ),
        )}
      </ol>
      {removed.length > 0 && (
        <details className="bangers-removed">
          <summary>Removed ({removed.length})</summary>
          {removed.map((t) => (
            <div key={`${t.start_time}-${t.title}`}>
              {t.title}{' '}
              <button type="button" onClick={() => void act(client.restoreTrack(project, t.start_time, String(t.title)), "Couldn't restore this track. Try again.")}>
                Restore
              </button>
            </div>
          ))}
        </details>
      )}
      {reviews.length > 0 && (
        <details className="bangers-reviews" open>
          <summary>Review matches ({reviews.length})</summary>
          {reviews.map((r) => (
            <div key={r.id} className="review-row">
              <button type="button" title="Listen to this segment" aria-label={`Play the segment ${formatTime(r.start_time)} to ${formatTime(r.end_time)}`} onClick={() => play(r.start_time, r.end_time)}>
                <Play aria-hidden="true" weight="fill" />
              </button>
              {(r.candidates ?? []).map((c: Doc, i: number) => (
                <span key={i} className="review-candidate">
                  {c.title} · {c.artist} ({Math.round(Number(c.confidence ?? 0) * 100)}%)
                  <button type="button" onClick={() => void act(client.resolveReview(project, r.id, i), 'Could not resolve this match.')}>
                    Choose {String.fromCharCode(65 + i)}
                  </button>
                </span>
              ))}
              <button type="button" onClick={() => void act(client.resolveReview(project, r.id, null as unknown as number), 'Could not resolve this match.')}>
                Skip
              </button>
            </div>
          ))}
        </details>
      )}
      <details className="bangers-albums" open={!detecting} data-tour="bangers.library">
        <summary>Albums</summary>
        {albums.length > 0 && (
          <button type="button" className="link" onClick={() => chooseAlbums(selected === null ? [] : null)}>
            {selected === null ? 'Deselect all' : 'Select all'}
          </button>
        )}
        {albums.map((a) => {
          const id = a.id as string | number;
          const on = selected === null || selected.some((x) => String(x) === String(id));
          return (
            <label key={String(id)}>
              <input
                type="checkbox"
                checked={on}
                onChange={() => {
                  const all = albums.map((x) => x.id as string | number);
                  const cur = selected ?? all;
                  const next = on ? cur.filter((x) => String(x) !== String(id)) : [...cur, id];
                  chooseAlbums(next.length === all.length ? null : next);
                }}
              />
              {a.name}
            </label>
          );
        })}
      </details>
    </section>
  );
}
