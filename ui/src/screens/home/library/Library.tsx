// The reference library: the shelf of albums, album import with the fingerprint status, and
// an album's detail page.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { CaretDown, CaretRight } from '../../../kit/icons';
import { addTracksToAlbum, getAlbumTracks, importAlbum, listAlbums, renameAlbum, revealPath, uploadAlbumCover } from '../../../api/client';
import { errorText } from '../../../api/errors';
import { apiPath, apiUrl, request } from '../../../api/http';
import { pickFolder } from '../../../api/pickers';
import { ConfirmButton } from '../../../kit/Dialog';
import { formatTime } from '../../../lib/format';
import { tourTarget } from '../../../tour/targets';
import { FINGERPRINT_POLL_MS, fingerprintText, IMPORT_FAILED, IMPORT_FAILED_MS, IMPORTED_MS, importedText, libraryCounts, shelfLine, totalDuration, type FingerprintJob } from './libraryTexts';
import { sleeveFor } from './sleeve';
import { busyControl } from '../../../kit/busy';

export interface Album {
  id: number | string;
  name: string;
  artist?: string | null;
  track_count?: number;
  cover_art_url?: string | null;
  source_path?: string | null;
}

interface Track {
  title?: string;
  artist?: string;
  duration_seconds?: number | null;
}

const LOAD_FAILED = "Couldn't load the reference library.";

/** Removes an album; an error status or an unreadable reply is a failure. */
async function removeAlbum(id: Album['id']): Promise<void> {
  await request(apiPath(['catalog', 'albums', id]), { method: 'DELETE' });
}

const coverUrl = (a: Album, version: number) => (a.cover_art_url ? apiUrl(a.cover_art_url + (version ? `${a.cover_art_url.includes('?') ? '&' : '?'}v=${version}` : '')) : null);

function Sleeve({ album, version }: { album: Album; version: number }) {
  const url = coverUrl(album, version);
  return <span className="sleeve" style={url ? { backgroundImage: `url("${url}")` } : { background: sleeveFor(album.id) }} />;
}

/** The fingerprint jobs: read at once, again on `tick`, every 1,500 ms while one runs. */
function useFingerprintStatus(tick: number): FingerprintJob[] {
  const [jobs, setJobs] = useState<FingerprintJob[]>([]);
  useEffect(() => {
    // a new tick or closing the library aborts the read under way: reads never overlap
    const ctl = new AbortController();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const read = async () => {
      let list: FingerprintJob[] = [];
      try {
        const r = await request<{ jobs?: FingerprintJob[] }>(apiPath(['catalog', 'fingerprint-status']), { signal: ctl.signal });
        list = Array.isArray(r?.jobs) ? r.jobs : [];
      } catch (e) {
        if (!ctl.signal.aborted) console.warn('[library] fingerprint status failed:', e);
      }
      if (ctl.signal.aborted) return;
      setJobs(list);
      if (list.some((j) => j.state === 'running')) timer = setTimeout(() => void read(), FINGERPRINT_POLL_MS);
    };
    void read();
    return () => {
      ctl.abort();
      clearTimeout(timer);
    };
  }, [tick]);
  return jobs;
}

function AlbumDetail({ album, version, onBack, onChanged, onCover }: { album: Album; version: number; onBack: () => void; onChanged: () => void; onCover: () => void }) {
  const [tracks, setTracks] = useState<Track[]>([]);
  const [editing, setEditing] = useState(false);
  const [name, setName] = useState(album.name);
  const [artist, setArtist] = useState(album.artist ?? '');
  const [error, setError] = useState<string | null>(null);
  const file = useRef<HTMLInputElement>(null);

  const loadTracks = useCallback(() => {
    getAlbumTracks(album.id).then(
      (r) => setTracks(Array.isArray(r?.tracks) ? r.tracks : Array.isArray(r) ? (r as Track[]) : []),
      (e) => console.warn('[library] tracks failed:', e),
    );
  }, [album.id]);
  useEffect(loadTracks, [loadTracks]);

  const save = async () => {
    setEditing(false);
    if (name.trim() === '') return;
    try {
      await renameAlbum(album.id, name.trim(), artist.trim());
      onChanged();
    } catch (e) {
      setError(errorText(e, "Couldn't rename the album."));
    }
  };
  /** Enter in a field of the rename saves it, Escape leaves it as it was. */
  const renameKeys = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') void save();
    if (e.key === 'Escape') {
      e.stopPropagation();
      setEditing(false);
    }
  };
  const total = tracks.reduce((s, t) => s + (t.duration_seconds ?? 0), 0);

  return (
    <div className="album-detail">
      <button type="button" className="link" onClick={onBack}>
        Back to library
      </button>
      <div className="album-head">
        <Sleeve album={album} version={version} />
        <div>
          <div className="muted">Album</div>
          {editing ? (
            <div className="album-rename">
              <input
                // eslint-disable-next-line jsx-a11y/no-autofocus -- the field appears because the user asked to rename the album
                autoFocus
                aria-label="Name"
                value={name}
                onChange={(e) => setName(e.target.value)}
                onKeyDown={renameKeys}
              />
              <input aria-label="Artist" placeholder="Artist" value={artist} onChange={(e) => setArtist(e.target.value)} onKeyDown={renameKeys} />
              <button type="button" onClick={() => void save()}>
                Save
              </button>
            </div>
          ) : (
            <h3>
              {album.name}{' '}
              <button type="button" className="link" onClick={() => setEditing(true)}>
                Rename album
              </button>
            </h3>
          )}
          <div>{album.artist}</div>
          <div className="muted">
            {shelfLine(null, tracks.length)} · {totalDuration(total)}
          </div>
        </div>
      </div>
      <div className="album-actions">
        <input
          ref={file}
          type="file"
          accept="image/*"
          hidden
          onChange={async (e) => {
            const f = e.target.files?.[0];
            if (!f) return;
            try {
              await uploadAlbumCover(album.id, f, f.name);
              onCover();
            } catch (err) {
              setError(errorText(err, "Couldn't change the cover."));
            }
          }}
        />
        <button type="button" onClick={() => file.current?.click()}>
          Change cover
        </button>
        <button type="button" onClick={() => album.source_path && revealPath(album.source_path).catch((e) => console.warn('[library] reveal failed:', e))}>
          Open folder
        </button>
        <ConfirmButton
          label="Remove"
          confirmLabel="Remove album?"
          busyLabel="Removing…"
          onConfirm={async () => {
            try {
              await removeAlbum(album.id);
              onChanged();
              onBack();
            } catch {
              setError("Couldn't remove the album. Try again, or restart Ruxo if it keeps failing.");
            }
          }}
        />
        <button
          type="button"
          onClick={async () => {
            const r = await pickFolder('Select a folder of tracks to add to the album');
            if (!r.path) return;
            try {
              await addTracksToAlbum(album.id, r.path);
              loadTracks();
            } catch (e) {
              setError(errorText(e, "Couldn't add the tracks."));
            }
          }}
        >
          Add tracks to album
        </button>
      </div>
      {error && (
        <p className="field-error" role="alert">
          {error}
        </p>
      )}
      <ol className="album-tracks">
        {tracks.map((t, i) => (
          <li key={i}>
            <span className="num">{String(i + 1).padStart(2, '0')}</span>
            <span className="title">{t.title}</span>
            <span className="artist">{t.artist}</span>
            <span className="dur">{typeof t.duration_seconds === 'number' ? formatTime(t.duration_seconds) : '--:--'}</span>
          </li>
        ))}
      </ol>
    </div>
  );
}

export function Library() {
  const [open, setOpen] = useState(false);
  const [albums, setAlbums] = useState<Album[]>([]);
  const [status, setStatus] = useState<string | null>(null);
  const [tick, setTick] = useState(0);
  const [detail, setDetail] = useState<Album['id'] | null>(null);
  const [coverVersion, setCoverVersion] = useState(0);
  const jobs = useFingerprintStatus(tick);

  // a list that failed to load says so (with its counts left out) instead of showing an empty shelf
  const [loadError, setLoadError] = useState<string | null>(null);
  const load = useCallback(() => {
    listAlbums().then(
      (r) => {
        setAlbums(Array.isArray(r?.albums) ? r.albums : Array.isArray(r) ? (r as Album[]) : []);
        setLoadError(null);
      },
      (e) => {
        console.warn('[library] albums failed:', e);
        setLoadError(errorText(e, LOAD_FAILED));
      },
    );
  }, []);
  useEffect(load, [load]);

  useEffect(() => {
    if (!status || status === 'Choosing a folder…' || status === 'Importing tracks…') return;
    const t = setTimeout(() => setStatus(null), status === IMPORT_FAILED ? IMPORT_FAILED_MS : IMPORTED_MS);
    return () => clearTimeout(t);
  }, [status]);

  const importFolder = async () => {
    setStatus('Choosing a folder…');
    const r = await pickFolder('Select an album folder to import').catch(() => ({ path: null }));
    if (!r.path) {
      setStatus(null);
      return;
    }
    setStatus('Importing tracks…');
    try {
      const reply = await importAlbum(r.path);
      setStatus(importedText(reply?.tracks_added ?? 0));
    } catch {
      setStatus(IMPORT_FAILED);
    }
    load();
    setTick((n) => n + 1);
  };

  const tracks = albums.reduce((s, a) => s + (a.track_count ?? 0), 0);
  const shown = albums.find((a) => a.id === detail);
  return (
    <section className="library" {...tourTarget('start.library')}>
      <button type="button" className="library-head" aria-expanded={open} onClick={() => setOpen((v) => !v)}>
        <span className="library-caret" aria-hidden="true">
          {open ? <CaretDown weight="bold" /> : <CaretRight weight="bold" />}
        </span>
        <span className="library-title">Reference library</span>
        {!loadError && <span className="muted">{libraryCounts(albums.length, tracks)}</span>}
      </button>
      {open &&
        (shown ? (
          <AlbumDetail album={shown} version={coverVersion} onBack={() => setDetail(null)} onChanged={load} onCover={() => setCoverVersion((v) => v + 1)} />
        ) : (
          <div className="library-body">
            {loadError ? (
              <p className="library-error" role="alert">
                {loadError}{' '}
                <button type="button" onClick={load}>
                  Try again
                </button>
              </p>
            ) : albums.length === 0 ? (
              <div className="library-empty">
                <strong>No reference albums yet</strong>
                <p className="muted">Import an album to match DJ tracks against your set.</p>
              </div>
            ) : (
              <ul className="shelf">
                {albums.map((a) => (
                  <li key={a.id}>
                    <button type="button" className="shelf-row" onClick={() => setDetail(a.id)}>
                      <Sleeve album={a} version={coverVersion} />
                      <span className="shelf-name">{a.name}</span>
                      <span className="muted">{shelfLine(a.artist, a.track_count ?? 0)}</span>
                    </button>
                  </li>
                ))}
              </ul>
            )}
            <div className="library-import">
              <button type="button" onClick={() => void importFolder()} {...busyControl(status === 'Choosing a folder…' || status === 'Importing tracks…')}>
                Import album
              </button>
              {status && <span className="library-status">{status}</span>}
            </div>
            <ul className="fingerprints">
              {jobs.map((j, i) => (
                <li key={String(j.album_id ?? i)}>
                  {fingerprintText(j)}
                  {j.state === 'running' && <progress max={j.total ?? 1} value={j.done ?? 0} />}
                </li>
              ))}
            </ul>
          </div>
        ))}
    </section>
  );
}
