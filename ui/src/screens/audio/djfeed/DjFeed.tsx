// The DJ feed select and its change: saves flushed first, the session source set, the mix
// answer applied as a server replacement, audio prepared again, caches cleared, the project
// reloaded. A 409 while tracks are being recognised polls the detection every 2 s.
import { useEffect, useEffectEvent, useRef, useState } from 'react';
import * as client from '../../../api/client';
import { errorInfo, errorText } from '../../../api/errors';
import { HttpError } from '../../../api/http';
import { busyControl } from '../../../kit/busy';
import { Dialog } from '../../../kit/Dialog';
import type { MixDocStore } from '../../../mixdoc/store';
import type { MixDocument } from '../../../mixplay/controller';
import { FEED_BUSY, FEED_FAILED, feedOrder, feedValue, type Source } from './djfeed';

type Doc = Record<string, any>;
export const FLUSH_FAILED = 'Mix changes could not be saved.';
const BUSY_POLL_MS = 2_000;
const BUSY_GIVE_UP_MS = 5 * 60_000;

export function DjFeed({ doc, store, detecting, refresh, onCleared }: { doc: Doc; store: MixDocStore; detecting: boolean; refresh: () => void; onCleared: () => void }) {
  const sources: Source[] = Array.isArray(doc.audio_sources) ? doc.audio_sources : [];
  const [setting, setSetting] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [dialog, setDialog] = useState(false);
  const [waiting, setWaiting] = useState(false);
  const opened = useRef(false);
  const poll = useRef<ReturnType<typeof setInterval> | null>(null);
  const project = doc.name as string;

  useEffect(() => () => void (poll.current && clearInterval(poll.current)), []);

  const isWaiting = useEffectEvent(() => waiting);
  // the warm-up tells when the feed is needed: the dialog opens once, then the strip offers it
  useEffect(() => {
    let stop = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const read = () =>
      client.corvaneWarmupStatus(project).then(
        (s) => {
          if (stop) return;
          if (s?.needs_session_source) {
            setWaiting(true);
            if (!opened.current) {
              opened.current = true;
              setDialog(true);
            }
            timer = setTimeout(read, 1_000);
          } else if (isWaiting()) {
            setWaiting(false);
            refresh();
          }
        },
        () => undefined,
      );
    void read();
    return () => {
      stop = true;
      if (timer) clearTimeout(timer);
    };
  }, [project, refresh]);

  const choose = async (device: string) => {
    setSetting(device);
    setError(null);
    try {
      await store.flush();
    } catch {
      setError(FLUSH_FAILED);
      setSetting(null);
      return;
    }
    try {
      const r = await client.setSessionSource(project, device, { project_instance: doc.project_instance ?? undefined });
      if (r && typeof r === 'object' && (r as Doc).mix) store.replace((r as Doc).mix as MixDocument);
      void client.corvaneAudioWarmup(project, { project_instance: doc.project_instance ?? undefined }).catch(() => undefined);
      onCleared();
      setDialog(false);
      refresh();
    } catch (e) {
      if (e instanceof HttpError && e.status === 409 && errorInfo(e).code === 'track_scan_running') {
        setError(FEED_BUSY);
        const start = Date.now();
        if (poll.current) clearInterval(poll.current);
        poll.current = setInterval(() => {
          if (Date.now() - start > BUSY_GIVE_UP_MS) {
            clearInterval(poll.current!);
            poll.current = null;
            return;
          }
          client.detectTracksStatus(project).then(
            (s) => {
              if (s?.running) return;
              clearInterval(poll.current!);
              poll.current = null;
              setError(FEED_FAILED);
            },
            () => undefined,
          );
        }, BUSY_POLL_MS);
      } else setError(errorText(e, FEED_FAILED));
    } finally {
      setSetting(null);
    }
  };

  const value = feedValue(doc, setting);
  return (
    <div className="dj-feed" data-tour="audio.deckline">
      <label>
        DJ feed
        <select aria-label="DJ feed" value={value} {...busyControl(detecting || setting !== null, sources.length < 2)} onChange={(e) => void choose(e.target.value)}>
          {!value && <option value="">Choose</option>}
          {sources.map((s) => (
            <option key={s.device_id} value={s.device_id}>
              {s.name ?? s.device_id}
            </option>
          ))}
        </select>
      </label>
      {doc.session_source_auto && <span className="badge">Auto</span>}
      {error && (
        <span className="dj-feed-error" role="alert">
          {error}
        </span>
      )}
      {waiting && !dialog && (
        <div className="dj-feed-wait">
          Beat grid waits for the DJ feed.{' '}
          <button type="button" aria-haspopup="dialog" onClick={() => setDialog(true)}>
            Choose
          </button>
        </div>
      )}
      {dialog && (
        <Dialog title="Choose DJ feed" onClose={() => setDialog(false)} className="dj-feed-dialog">
          <p>Which source is the DJ feed for the beat grid and drops?</p>
          <p>Pick the cleanest full mix, usually the main or mixer feed.</p>
          {doc.session_source_detecting && <p>Detecting the DJ feed…</p>}
          <ul className="dj-feed-list">
            {feedOrder(sources).map(({ source, recommended }) => (
              <li key={source.device_id}>
                <button type="button" onClick={() => void choose(source.device_id)}>
                  {source.name ?? source.device_id}
                </button>
                {recommended && <span className="badge">Recommended</span>}
              </li>
            ))}
          </ul>
          <button type="button" onClick={() => setDialog(false)}>
            Choose later
          </button>
        </Dialog>
      )}
    </div>
  );
}
