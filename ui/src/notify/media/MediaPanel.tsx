// The project's media panel: the sources per volume, read every 2,000 ms while open, with
// Reveal, Locate… (a relink search in a chosen folder, then Relink), the proxies folder's
// direct relink and Remove from project.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { revealCutsClip, revealSource } from '../../api/client';
import { errorInfo, errorText } from '../../api/errors';
import { pickFolder } from '../../api/pickers';
import { useApi } from '../../api/projectContext';
import { Dialog } from '../../kit/Dialog';
import { notify } from '../../live/events';
import { FindProxiesDialog } from '../../screens/proxies/ProxyDialogs';
import { FIND_LABEL } from '../../screens/cuts/proxies/proxyState';
import {
  COMMIT_FAILED, LOCATE_PROMPT, NO_PROXIES, NO_SOURCES_TEXT, NOTHING_TO_LOCATE, READ_FAILED, READ_ONLY_TEXT, READING_TEXT, RELINK_FAILED,
  SEARCH_FAILED, SEARCHING_TEXT, canLocate, locateAllIds, mismatchQuestion, reasonText, relinkEnabled, relinkToastText, removeFailed,
  removeQuestion, revealOffline, rowState, secondMismatchText, splitProxies, summaryLine,
  type MediaRow, type MediaSources, type SearchReply,
} from './mediaTexts';
import { SourcesPoller } from './sourcesPoller';
import { busyControl, unavailableControl } from '../../kit/busy';
import './media.css';

type Search =
  | { phase: 'searching' }
  | { phase: 'done'; reply: SearchReply; choices: Record<string, string>; error: string | null }
  | { phase: 'failed'; error: string };

const warn = (what: string) => (e: unknown) => console.warn(`[media] ${what} failed:`, e);

function asReply(r: unknown): SearchReply {
  const o = (r && typeof r === 'object' ? r : {}) as Partial<SearchReply>;
  return { search_id: String(o.search_id ?? ''), reason: o.reason ?? null, sources: Array.isArray(o.sources) ? o.sources : [] };
}

export function MediaPanel({ project, readOnly, onClose }: { project: string; readOnly: boolean; onClose: () => void }) {
  const client = useApi();
  const [poller] = useState(() => new SourcesPoller<MediaSources>((signal) => client.mediaSources(project, signal) as Promise<MediaSources>));
  useEffect(() => {
    poller.start();
    return () => poller.stop();
  }, [poller]);
  const view = useSyncExternalStore(
    (l) => poller.subscribe(l),
    () => poller.snapshot(),
  );

  const [busy, setBusy] = useState<string | null>(null);
  const [search, setSearch] = useState<Search | null>(null);
  const searchCtl = useRef<AbortController | null>(null);
  const [relinked, setRelinked] = useState<ReadonlySet<string>>(new Set());
  const [confirm, setConfirm] = useState<{ row: MediaRow; error: string | null } | null>(null);
  const [mismatch, setMismatch] = useState<{ row: MediaRow; path: string } | null>(null);
  const [finding, setFinding] = useState(false);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
      searchCtl.current?.abort();
    },
    [],
  );

  const markRelinked = (ids: string[]) => setRelinked((s) => new Set([...s, ...ids]));
  const lockedTitle = readOnly ? READ_ONLY_TEXT : undefined;

  // ---- Locate: pick a folder, search it, then Relink ----
  const locate = async (ids: string[] | null) => {
    setBusy('pick');
    const path = (await pickFolder(LOCATE_PROMPT).catch(() => ({ path: null }))).path;
    if (!alive.current) return;
    if (!path) return setBusy(null);
    const ctl = new AbortController();
    searchCtl.current?.abort();
    searchCtl.current = ctl;
    setBusy('search');
    setSearch({ phase: 'searching' });
    try {
      const reply = asReply(await client.mediaRelinkSearch(project, path, ids, ctl.signal));
      if (ctl.signal.aborted || !alive.current) return;
      setSearch({ phase: 'done', reply, choices: {}, error: null });
    } catch (e) {
      if (ctl.signal.aborted || !alive.current) return;
      setSearch({ phase: 'failed', error: errorText(e, SEARCH_FAILED) });
    } finally {
      if (searchCtl.current === ctl) {
        searchCtl.current = null;
        if (alive.current) setBusy(null);
      }
    }
  };
  const cancelSearch = () => {
    searchCtl.current?.abort();
    searchCtl.current = null;
    setSearch(null);
    setBusy(null);
  };
  const commit = async () => {
    if (search?.phase !== 'done') return;
    const { reply, choices } = search;
    setBusy('commit');
    try {
      await client.mediaRelinkCommit(project, { search_id: reply.search_id, choices });
      if (!alive.current) return;
      markRelinked(reply.sources.filter((s) => s.found > 0).map((s) => s.source_id));
      setSearch(null);
      poller.reload();
    } catch (e) {
      if (alive.current) setSearch({ ...search, error: errorText(e, COMMIT_FAILED) });
    } finally {
      if (alive.current) setBusy(null);
    }
  };

  // ---- the proxies folder: relinked directly, confirmed once on a fingerprint mismatch ----
  const relinkDirect = async (row: MediaRow, path: string, force: boolean) => {
    setBusy('relink');
    setMismatch(null);
    try {
      const r = ((await client.mediaRelink(project, { source_id: row.source_id, path, relink_others: false, ...(force ? { force: true } : {}) })) ?? {}) as Record<string, unknown>;
      notify(relinkToastText(row.name, r), 'info', project);
      if (!alive.current) return;
      if (typeof r.relinked === 'number' && r.relinked > 0) markRelinked([row.source_id]);
      poller.reload();
    } catch (e) {
      const info = errorInfo(e, RELINK_FAILED);
      if (info.code === 'fingerprint_mismatch') {
        if (!force) {
          if (alive.current) setMismatch({ row, path });
        } else notify(secondMismatchText(row.name || null), 'error', project);
      } else notify(info.detail, 'error', project);
    } finally {
      if (alive.current) setBusy(null);
    }
  };
  const locateProxies = async (row: MediaRow) => {
    setBusy('pick');
    const path = (await pickFolder(LOCATE_PROMPT).catch(() => ({ path: null }))).path;
    if (!alive.current) return;
    if (!path) return setBusy(null);
    await relinkDirect(row, path, false);
  };

  const remove = async () => {
    if (!confirm) return;
    const { row } = confirm;
    setBusy('remove');
    try {
      await client.removeSource(project, row.source_id);
      if (!alive.current) return;
      setConfirm(null);
      poller.reload();
    } catch (e) {
      if (alive.current) setConfirm({ row, error: errorText(e, removeFailed(row.name)) });
    } finally {
      if (alive.current) setBusy(null);
    }
  };

  const doc = view.data;
  const { groups, proxies } = splitProxies(doc);
  const allIds = locateAllIds(doc);
  const running = busy !== null;

  const rowActions = (row: MediaRow, volume: string, isProxies: boolean) => (
    <div className="media-row-actions">
      <button
        type="button"
        {...unavailableControl(row.can_reveal === false)}
        title={row.can_reveal === false ? revealOffline(volume) : undefined}
        onClick={() => revealSource(project, row.source_id).catch(warn('reveal'))}
      >
        Reveal
      </button>
      {(isProxies ? row.presence === 'missing' : canLocate(row)) && (
        <button type="button" {...busyControl(running, readOnly)} title={lockedTitle} onClick={() => void (isProxies ? locateProxies(row) : locate([row.source_id]))}>
          Locate…
        </button>
      )}
      <button type="button" aria-haspopup="dialog" {...busyControl(running, readOnly)} title={lockedTitle} onClick={() => setConfirm({ row, error: null })}>
        Remove from project
      </button>
    </div>
  );

  const rowView = (row: MediaRow, volume: string, isProxies = false) => {
    const state = rowState(row, relinked);
    return (
      <li key={row.source_id} className={`media-row state-${state.replace('…', '')}`} data-source={row.source_id}>
        <div className="media-row-main">
          <span className="media-row-name">{row.name}</span>
          <span className="media-state">{state}</span>
          {row.subtitle && <span className="media-row-sub">{row.subtitle}</span>}
          {row.path && <span className="media-row-path">{row.path}</span>}
        </div>
        {rowActions(row, volume, isProxies)}
        {(row.offline_clips?.length ?? 0) > 0 && (
          <ul className="media-clips offline">
            {row.offline_clips!.map((c, i) => (
              <li key={`${c.name}:${i}`}>
                <span>{c.name}</span>
                <span className="media-row-path">{[c.volume_label, c.last_path].filter(Boolean).join(' · ')}</span>
              </li>
            ))}
          </ul>
        )}
        {(row.relocated_clips?.length ?? 0) > 0 && (
          <ul className="media-clips relocated">
            {row.relocated_clips!.map((c, i) => (
              <li key={`${c.name}:${i}`}>
                <span>{c.name}</span>
                <span className="media-row-path">{[c.volume_label, c.path].filter(Boolean).join(' · ')}</span>
                {c.online && (
                  <button type="button" onClick={() => revealCutsClip(project, row.source_id, c.name).catch(warn('reveal'))}>
                    Reveal
                  </button>
                )}
              </li>
            ))}
          </ul>
        )}
      </li>
    );
  };

  return (
    <Dialog title="Media" label="Media" onClose={onClose} closeOnEscape={!running} closeOnBackdrop={!running} className="media-panel">
      <div className="media-head">
        {doc?.qn_name && <span className="media-qn">{doc.qn_name}</span>}
        {doc?.chips && (
          <span className="media-chips">
            {typeof doc.chips.sources === 'number' && <span className="chip">{`${doc.chips.sources} ${doc.chips.sources === 1 ? 'source' : 'sources'}`}</span>}
            {typeof doc.chips.offline === 'number' && doc.chips.offline > 0 && <span className="chip warn">{`${doc.chips.offline} offline`}</span>}
            {doc.chips.proxies_label && <span className="chip">{doc.chips.proxies_label}</span>}
          </span>
        )}
        <button
          type="button"
          className="media-locate-all"
          {...busyControl(running, readOnly || allIds.length === 0)}
          title={readOnly ? READ_ONLY_TEXT : allIds.length === 0 ? NOTHING_TO_LOCATE : undefined}
          onClick={() => void locate(null)}
        >
          Locate all offline…
        </button>
      </div>

      {search && (
        <section className="media-search" aria-label="Relink search">
          {search.phase === 'searching' && (
            <div className="media-searching" role="status">
              <span>{SEARCHING_TEXT}</span>
              <button type="button" onClick={cancelSearch}>
                Cancel
              </button>
            </div>
          )}
          {search.phase === 'failed' && <p className="media-error">{search.error}</p>}
          {search.phase === 'done' && (
            <>
              {search.reply.sources.length === 0 && <p>{NO_SOURCES_TEXT}</p>}
              <ul className="media-found">
                {search.reply.sources.map((s) => (
                  <li key={s.source_id}>
                    <span>{summaryLine(s, search.choices[s.source_id])}</span>
                    {s.needs_choice && (
                      <div role="radiogroup" aria-label={s.name} className="media-choices">
                        {(s.folders ?? []).map((f) => (
                          <label key={f.path}>
                            <input
                              type="radio"
                              name={`choice-${s.source_id}`}
                              checked={search.choices[s.source_id] === f.path}
                              onChange={() => setSearch({ ...search, choices: { ...search.choices, [s.source_id]: f.path } })}
                            />
                            {`${f.relative_path} (${f.count})`}
                          </label>
                        ))}
                      </div>
                    )}
                  </li>
                ))}
              </ul>
              {reasonText(search.reply.reason) && <p className="media-reason">{reasonText(search.reply.reason)}</p>}
              {search.error && <p className="media-error">{search.error}</p>}
              <div className="modal-actions">
                <button type="button" {...busyControl(running)} onClick={() => setSearch(null)}>
                  Cancel
                </button>
                <button
                  type="button"
                  className="primary"
                  {...busyControl(running, readOnly || !relinkEnabled(search.reply, search.choices))}
                  title={lockedTitle}
                  onClick={() => void commit()}
                >
                  Relink
                </button>
              </div>
            </>
          )}
        </section>
      )}

      {view.error !== null && <p className="media-error">{errorText(view.error, READ_FAILED)}</p>}
      {view.loading && <p className="media-reading">{READING_TEXT}</p>}
      {doc && (
        <>
          {groups.map((g) => (
            <section key={g.volume_label} className={`media-volume${g.online === false ? ' offline' : ''}`} aria-label={g.volume_label}>
              <h3>
                {g.volume_label}
                {g.online === false && <span className="chip warn">offline</span>}
                {g.common_path && <span className="media-row-path">{g.common_path}</span>}
              </h3>
              <ul className="media-rows">{g.rows.map((r) => rowView(r, g.volume_label))}</ul>
            </section>
          ))}
          <section className="media-proxies" aria-label="Proxies">
            <h3>
              Proxies
              <button type="button" aria-haspopup="dialog" {...busyControl(running, readOnly)} title={lockedTitle} onClick={() => setFinding(true)}>
                {FIND_LABEL}
              </button>
            </h3>
            {proxies ? <ul className="media-rows">{rowView(proxies.row, proxies.volume, true)}</ul> : <p className="media-none">{NO_PROXIES}</p>}
          </section>
        </>
      )}

      <div className="modal-actions">
        <button type="button" {...busyControl(running)} onClick={onClose}>
          Close
        </button>
      </div>

      {confirm && (
        <Dialog title={removeQuestion(confirm.row.name)} role="alertdialog" onClose={() => setConfirm(null)} closeOnEscape={!running} closeOnBackdrop={!running}>
          <p>Files stay on disk.</p>
          {confirm.error && <p className="media-error">{confirm.error}</p>}
          <div className="modal-actions">
            <button type="button" {...busyControl(running)} onClick={() => setConfirm(null)}>
              Cancel
            </button>
            <button type="button" className="primary" {...busyControl(running)} onClick={() => void remove()}>
              Remove
            </button>
          </div>
        </Dialog>
      )}
      {mismatch && (
        <Dialog title={mismatchQuestion(mismatch.row.name)} role="alertdialog" onClose={() => setMismatch(null)} closeOnEscape={!running} closeOnBackdrop={!running}>
          <div className="modal-actions">
            <button type="button" {...busyControl(running)} onClick={() => setMismatch(null)}>
              Cancel
            </button>
            <button type="button" className="primary" {...busyControl(running)} onClick={() => void relinkDirect(mismatch.row, mismatch.path, true)}>
              Use it anyway
            </button>
          </div>
        </Dialog>
      )}
      {finding && <FindProxiesDialog project={project} onClose={() => setFinding(false)} />}
    </Dialog>
  );
}
