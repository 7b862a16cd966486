// The Import tab: the mounted cards and drives, the drop zone and pickers, the project's
// ingest jobs, the card catcher, the project's sources and the import destination, with the
// screen's own toasts and questions.
import { useCallback, useEffect, useEffectEvent, useLayoutEffect, useRef, useState } from 'react';
import { listVolumes, type Reply } from '../../api/client';
import { READ_ONLY_TOOLTIP, errorInfo, errorText } from '../../api/errors';
import { pickFiles, pickFolder, pickImportPaths } from '../../api/pickers';
import { useApi } from '../../api/projectContext';
import { isDesktop } from '../../desktop/bridge';
import { ConfirmButton } from '../../kit/Dialog';
import { FitText } from '../../kit/FitText';
import { formatBytes } from '../../lib/format';
import { tourTarget } from '../../tour/targets';
import type { ScreenProps } from '../Placeholder';
import { MULTIPLE_SECTIONS, catcherFailed, catcherOff, catcherPoll, newCatcherMemory, type CatcherMemory, type ProjectSource } from './catcher';
import { onFileDrop, resolveImportPaths } from './drop';
import { DISK_SPACE, importFailure, type ImportToast } from './failures';
import { ConfirmDialog, LinkOrCopyDialog, SectionPicker, type CardSection } from './ImportDialogs';
import { ImportToasts, useImportToasts } from './ImportToasts';
import { LayoutBanner } from './LayoutBanner';
import { AUTO_IMPORT_TYPES, UNRECOGNIZED_CARD, canSkipMissingPhotos, cardSessions, jobEnded, statusWord, volumeLabel, type IngestJob, type Volume } from './labels';
import { relinkedText, type Relinked } from './texts';
import { busyControl, unavailableControl } from '../../kit/busy';
import './import.css';

export const VOLUME_POLL_MS = 3_000;
export const JOB_POLL_MS = 1_000;
export const SOURCE_POLL_MS = 3_000;
/** A deferred or interrupted audio preparation is asked for again after this long. */
export const WARMUP_RETRY_MS = 10_000;

/** What the X-ray dialog opens: a mounted volume (or folder) or a camera of the project. */
export type XrayTarget = { kind: 'volume'; path: string; label: string } | { kind: 'device'; device_id: string; name: string };

export interface ImportScreenProps extends ScreenProps {
  /**
   * Opens the X-ray dialog on a volume or a project source, with this screen's own start of an
   * import (its toasts and pickers) for the dialog's selective import; without it no X-ray
   * buttons show.
   */
  onXray?: (target: XrayTarget, startImport: (body: Reply) => Promise<boolean>) => void;
}

/** A project source as the sources listing gives it. */
export interface SourceRow {
  source_id: string;
  device_id?: string;
  kind?: string;
  name: string;
  subtitle?: string;
  path?: string;
  presence?: string;
  clips?: number;
  bytes?: number;
  busy?: boolean;
}

const catcherKey = (project: string) => `quarn.autoImport.${project}`;
// the catcher's memory lives as long as the page, per project
const memories = new Map<string, CatcherMemory>();
const memoryOf = (project: string) => {
  let m = memories.get(project);
  if (!m) memories.set(project, (m = newCatcherMemory()));
  return m;
};

const basename = (path: string) => path.replace(/\/+$/, '').split('/').pop() || path;
const manualBody = (source_path: string, extra: Reply = {}): Reply => ({ source_path, verify: true, manual: true, resume_if_paused: true, ...extra });
const isCard = (v: Volume) => AUTO_IMPORT_TYPES.includes(v.type) || v.type === UNRECOGNIZED_CARD;
const asList = <T,>(r: unknown, key: string): T[] => (Array.isArray(r) ? (r as T[]) : Array.isArray((r as Reply | null)?.[key]) ? ((r as Reply)[key] as T[]) : []);

/** Runs `tick` now and then `ms` after each run ends, while mounted and `on`. */
function usePoll(tick: () => Promise<unknown>, ms: number, on = true) {
  const latestTick = useEffectEvent(() => tick());
  useEffect(() => {
    if (!on) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const run = async () => {
      try {
        await latestTick();
      } catch {
        // the next round tries again
      }
      if (live) timer = setTimeout(run, ms);
    };
    void run();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [ms, on]);
}

function VolumeXray({ v, onXray }: { v: Volume; onXray?: (t: XrayTarget) => void }) {
  if (!onXray) return null;
  return (
    <button type="button" aria-haspopup="dialog" onClick={() => onXray({ kind: 'volume', path: v.path, label: volumeLabel(v) })}>
      X-Ray
    </button>
  );
}

function projectSources(doc: Reply): ProjectSource[] {
  return ['cameras', 'audio_sources', 'stills_sources'].flatMap((k) => (Array.isArray(doc[k]) ? (doc[k] as ProjectSource[]) : []));
}

export function ImportScreen(props: ImportScreenProps) {
  const { doc, readOnly, onImportActive, refresh, onXray } = props;
  const project = doc.name;
  const api = useApi();
  const { toasts, show, close } = useImportToasts();
  const [volumes, setVolumes] = useState<Volume[]>([]);
  const [jobs, setJobs] = useState<IngestJob[]>([]);
  const [sources, setSources] = useState<SourceRow[] | null>(null);
  const [catcher, setCatcher] = useState(() => localStorage.getItem(catcherKey(project)) === 'true');
  const [force, setForce] = useState<{ body: Reply; name: string | null; question: string } | null>(null);
  const [linkCopy, setLinkCopy] = useState<{ paths: string[]; volume: string | null } | null>(null);
  const [sections, setSections] = useState<{ source_path: string; kind: string; sections: CardSection[]; sony?: boolean } | null>(null);
  const [mismatch, setMismatch] = useState<{ source_id: string; path: string; name: string } | null>(null);
  const [renaming, setRenaming] = useState<{ id: string; text: string; error: string | null } | null>(null);
  const [deviceNames, setDeviceNames] = useState<Record<string, string>>({});
  const memory = memoryOf(project);
  // what the card catcher reads once the volumes' answer is in: the screen as last committed
  const latest = useRef({ doc, jobs, catcher });
  useLayoutEffect(() => {
    latest.current = { doc, jobs, catcher };
  });
  const lock = readOnly ? READ_ONLY_TOOLTIP : undefined;

  const note = useCallback((title: string, text?: string, eyebrow = 'Import') => show({ tone: 'info', eyebrow, title, text }), [show]);
  const fail = useCallback((t: ImportToast, id?: string) => show(t, id), [show]);

  // ---- ingest jobs ----
  const loadJobs = useCallback(async () => {
    const r = await api.listIngestJobs(project);
    setJobs(asList<IngestJob>(r, 'jobs'));
  }, [api, project]);
  usePoll(loadJobs, JOB_POLL_MS);
  const running = jobs.filter((j) => !jobEnded(j));
  const active = running.length > 0;
  useEffect(() => onImportActive(active), [active, onImportActive]);
  useEffect(() => () => onImportActive(false), [onImportActive]);

  // a finished job reloads the project; with every job ended the audio is prepared once
  const hadRunning = useRef(false);
  const warmup = useRef<'idle' | 'asked' | 'retry'>('idle');
  const warmupTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(warmupTimer.current), []);
  useEffect(() => {
    if (active) {
      hadRunning.current = true;
      return;
    }
    if (hadRunning.current) {
      hadRunning.current = false;
      refresh();
    }
  }, [active, refresh]);
  const hasMedia = (doc.cameras?.length ?? 0) > 0 || (doc.audio_sources?.length ?? 0) > 0;
  useEffect(() => {
    if (active || !hasMedia || warmup.current === 'asked') return;
    warmup.current = 'asked';
    api.corvaneAudioWarmup(project).then(
      (r: Reply | null) => {
        if (r?.status === 'deferred' || r?.status === 'interrupted') warmupTimer.current = setTimeout(() => (warmup.current = 'retry'), WARMUP_RETRY_MS);
      },
      () => undefined,
    );
  }, [api, project, active, hasMedia, jobs]);

  // ---- starting imports ----
  const openSections = useCallback(
    async (source_path: string) => {
      try {
        const r = await api.listCardSections(project, source_path);
        setSections({ source_path, kind: String(r?.kind ?? 'sessions'), sections: asList<CardSection>(r, 'sections') });
      } catch (e) {
        fail(importFailure(e, basename(source_path)).toast);
      }
    },
    [api, project, fail],
  );

  // a Sony card's sessions, chosen by their index
  const openSessions = async (v: Volume) => {
    try {
      const list = cardSessions(await api.listSonySessions(v.name), 'index');
      setSections({ source_path: v.path, kind: 'sessions', sections: list, sony: true });
    } catch (e) {
      fail(importFailure(e, volumeLabel(v)).toast);
    }
  };

  // an audio recorder with several recording sessions (a Zoom card) offers them, each imported
  // as its own section; one session, none, or no answer imports the card as a whole
  const openRecorder = async (v: Volume, label: string) => {
    let list: CardSection[] = [];
    try {
      list = cardSessions(await api.listZoomSessions(v.name), 'id');
    } catch {
      // not a recorder the backend splits into sessions
    }
    if (list.length > 1) setSections({ source_path: v.path, kind: 'sessions', sections: list });
    else void start(manualBody(v.path), label);
  };

  /** Starts an import; false when it did not start (a question or a failure shown instead). */
  async function start(body: Reply, name: string | null, auto?: { key: string; volume: Volume }): Promise<boolean> {
    try {
      const r = (await api.startIngest(project, body)) as Reply | null;
      const device = r?.device_name;
      if (typeof device === 'string' && device) setDeviceNames((d) => ({ ...d, [String(body.source_path)]: device }));
      void loadJobs().catch(() => undefined);
      return true;
    } catch (e) {
      const info = errorInfo(e);
      if (auto) {
        // eslint-disable-next-line react-hooks/purity -- read after the request's answer, never while rendering
        const after = catcherFailed(memory, auto.key, auto.volume, info.status, info.code, Date.now());
        if (after === 'open-section-picker') void openSections(auto.volume.path);
        if (info.status === 409 && info.code === MULTIPLE_SECTIONS) return false;
      } else if (info.status === 409 && info.code === MULTIPLE_SECTIONS) {
        void openSections(String(body.source_path));
        return false;
      }
      const f = importFailure(e, name);
      if (f.kind === 'force' && !auto) setForce({ body, name, question: f.question });
      else {
        const id = `fail:${String(body.source_path)}`;
        // a card that does not fit is offered again as a link to the files where they are
        const link = info.status === 507 && info.code === DISK_SPACE && body.mode !== 'link';
        const asLink = () => {
          close(id);
          void start({ ...body, mode: 'link' }, name);
        };
        fail(link ? { ...f.toast, action: { label: 'Import as Link', run: asLink } } : f.toast, id);
      }
      return false;
    }
  }

  const xray = onXray
    ? (t: XrayTarget) => onXray(t, (body) => start(manualBody(String(body.source_path ?? ''), body), t.kind === 'volume' ? t.label : t.name))
    : undefined;

  // ---- volumes and the card catcher ----
  const loadVolumes = async () => {
    const list = asList<Volume>(await listVolumes(), 'volumes');
    setVolumes(list);
    const { doc: d, jobs: now, catcher: on } = latest.current;
    if (!on || readOnly) return;
    const actions = catcherPoll({ volumes: list, sources: projectSources(d), jobs: now, freeBytes: d.volume_free_bytes }, memory);
    for (const a of actions) {
      if (a.type === 'warn') fail({ tone: 'warning', ...a.warning }, a.key);
      else void start(a.body, volumeLabel(a.volume), { key: a.key, volume: a.volume });
    }
  };
  usePoll(loadVolumes, VOLUME_POLL_MS);

  const setCatcherOn = (on: boolean) => {
    setCatcher(on);
    if (on) localStorage.setItem(catcherKey(project), 'true');
    else {
      localStorage.removeItem(catcherKey(project));
      catcherOff(memory);
    }
  };

  const runningFor = (path: string, fingerprint?: string | null, section?: string) =>
    running.find(
      (j) => (j.source_path === path || (!!fingerprint && j.source_fingerprint === fingerprint)) && (section === undefined || j.section_id === section),
    );

  const importVolume = (v: Volume) => {
    const label = volumeLabel(v);
    if (runningFor(v.path, v.fingerprint)) return note('Already in progress', label);
    if (v.type === 'sony_card' && v.sony_multi_session) return void openSessions(v);
    if (v.type === 'audio_recorder') return void openRecorder(v, label);
    void start(manualBody(v.path), label);
  };

  const importSections = async (chosen: CardSection[]) => {
    const s = sections;
    if (!s) return;
    setSections(null);
    for (const sec of chosen) {
      if (sec.imported || (!s.sony && runningFor(s.source_path, undefined, sec.id))) {
        note('Session already imported', 'This session has already been imported or is in progress. Open the project and check.');
        continue;
      }
      const extra: Reply = s.sony ? { sony_session_indices: [Number(sec.id)] } : { section_id: sec.id };
      if (sec.device_name) extra.device_name = sec.device_name;
      await start(manualBody(s.source_path, extra), sec.device_name ?? sec.label ?? null);
    }
  };

  // ---- sources ----
  const loadSources = useCallback(async () => {
    const r = await api.listSources(project);
    setSources(asList<SourceRow>(r, 'sources'));
    for (const x of asList<Relinked>(r, 'relinked')) note(relinkedText(x));
  }, [api, project, note]);
  usePoll(loadSources, SOURCE_POLL_MS);

  // ---- dropped and picked paths ----
  const takePaths = async (paths: string[]) => {
    if (!paths.length || readOnly) return;
    let items: Reply[];
    try {
      items = asList<Reply>(await api.classifyImportSelection(paths), 'items');
    } catch (e) {
      return fail(importFailure(e, null).toast);
    }
    const folders = items.filter((i) => i.kind === 'folder' && typeof i.path === 'string');
    const files = items.filter((i) => i.kind !== 'folder');
    const away = folders.filter((f) => f.on_project_disk !== true);
    for (const f of folders) if (f.on_project_disk === true) await start(manualBody(f.path), basename(f.path));
    if (away.length) setLinkCopy({ paths: away.map((f) => f.path as string), volume: (away[0].volume_label as string | undefined) ?? null });
    if (files.length) {
      try {
        await api.copySelection(project, files);
        void loadSources().catch(() => undefined);
      } catch (e) {
        fail(importFailure(e, null).toast);
      }
    }
  };
  const takeDropped = useEffectEvent((paths: string[]) => takePaths(paths));
  useEffect(() => {
    const un = onFileDrop(async (drop) => {
      let paths: string[];
      try {
        paths = await resolveImportPaths(drop.paths);
      } catch (e) {
        return fail({ tone: 'error', eyebrow: 'Error', title: 'Import failed', text: e instanceof Error ? e.message : String(e) });
      }
      await takeDropped(paths);
    });
    return () => void un.then((u) => u());
  }, [fail]);

  const linkOrCopy = async (how: 'link' | 'copy') => {
    const lc = linkCopy;
    setLinkCopy(null);
    if (!lc) return;
    for (const path of lc.paths) {
      if (how === 'copy') await start(manualBody(path), basename(path));
      else {
        try {
          await api.linkSource(project, path);
        } catch (e) {
          fail(importFailure(e, basename(path)).toast);
        }
      }
    }
    void loadSources().catch(() => undefined);
  };

  const chooseFolders = async () => {
    const r = await pickImportPaths();
    if (r.paths?.length) await takePaths(r.paths);
  };
  const chooseClips = async () => {
    const r = await pickFiles();
    if (r.paths?.length) await takePaths(r.paths);
  };


  const rows: SourceRow[] =
    sources ??
    [...(doc.cameras ?? []).map((c: Reply) => ({ ...c, kind: 'camera' })), ...(doc.audio_sources ?? []).map((c: Reply) => ({ ...c, kind: 'audio' }))].map((c: Reply) => ({
      source_id: String(c.source_id ?? c.device_id),
      device_id: c.device_id,
      kind: c.kind,
      name: String(c.name ?? c.device_id),
    }));

  const relink = async (row: SourceRow, path: string, forced: boolean) => {
    try {
      const r = (await api.mediaRelink(project, { source_id: row.source_id, path, relink_others: true, force: forced })) as Reply | null;
      note(relinkedText({ name: row.name, folder: r?.folder ?? null, more: r?.more ?? null, volume: r?.volume ?? null }));
      void loadSources().catch(() => undefined);
    } catch (e) {
      const info = errorInfo(e);
      if (info.status === 409 && info.code === 'fingerprint_mismatch' && !forced) setMismatch({ source_id: row.source_id, path, name: row.name });
      else fail({ tone: 'error', eyebrow: 'Relink', title: row.name, text: "Ruxo couldn't relink that source." });
    }
  };
  const locate = async (row: SourceRow) => {
    const { path } = await pickFolder('Select a folder to search for missing media');
    if (path) await relink(row, path, false);
  };

  const rename = async (row: SourceRow, text: string) => {
    const name = text.trim();
    if (!name) return setRenaming({ id: row.source_id, text, error: 'Choose a source name.' });
    setRenaming(null);
    try {
      const r = (await api.renameDevice(project, row.device_id ?? row.source_id, name)) as Reply | null;
      if (r?.folder === 'deferred') note(name, 'Folder renames when the current work finishes.');
      else if (r?.folder === 'kept') note(name, 'The folder on disk keeps its name.');
      void loadSources().catch(() => undefined);
      refresh();
    } catch (e) {
      fail({ tone: 'error', eyebrow: 'Rename', title: row.name, text: errorInfo(e).detail });
    }
  };

  const move = async (row: SourceRow, by: -1 | 1) => {
    const group = rows.filter((r) => r.kind === row.kind);
    const i = group.indexOf(row);
    const j = i + by;
    if (j < 0 || j >= group.length) return;
    const ids = group.map((r) => r.device_id ?? r.source_id);
    [ids[i], ids[j]] = [ids[j], ids[i]];
    try {
      if (row.kind === 'audio') await api.reorderAudioSources(project, ids);
      else await api.reorderCameras(project, ids);
      void loadSources().catch(() => undefined);
      refresh();
    } catch (e) {
      fail({ tone: 'error', eyebrow: 'Reorder', title: row.name, text: errorInfo(e).detail });
    }
  };

  const remove = async (row: SourceRow) => {
    try {
      await api.removeSource(project, row.source_id);
      void loadSources().catch(() => undefined);
      refresh();
    } catch (e) {
      fail({ tone: 'error', eyebrow: 'Remove', title: row.name, text: errorInfo(e).detail });
    }
  };

  const changeDestination = async () => {
    const { path } = await pickFolder('Select a folder for imported cards');
    if (!path) return;
    try {
      await api.setImportDestination(project, path);
      refresh();
    } catch (e) {
      fail({ tone: 'error', eyebrow: 'Import destination', title: path, text: errorInfo(e).detail });
    }
  };

  const cards = volumes.filter(isCard);
  const drives = volumes.filter((v) => !isCard(v));
  const unknownCard = cards.find((v) => v.type === UNRECOGNIZED_CARD);
  const destination = typeof doc.import_destination === 'string' ? doc.import_destination : doc.project_path ? `${doc.project_path}/raw` : '';
  const busyDevice = (row: SourceRow) => running.some((j) => j.device_name === row.name || (!!row.device_id && j.device_name === row.device_id)) || row.busy === true;

  return (
    <section className="screen import-screen" data-screen="import">
      <header className="import-head">
        <h2>Import</h2>
        <label className="import-catcher" {...tourTarget('ingest.listen')} title={lock}>
          <input type="checkbox" checked={catcher} {...unavailableControl(readOnly)} onChange={(e) => setCatcherOn(e.target.checked)} />
          <span>
            <strong>Card catcher</strong>
            <span className="import-muted">Organize every card you connect, automatically.</span>
          </span>
        </label>
      </header>

      <div className="import-columns">
        <div className="import-column">
          <section className="import-block" {...tourTarget('ingest.dropzones')} aria-label="Cards">
            <h3>Cards</h3>
            {cards.length === 0 && <p className="import-muted">No cards connected.</p>}
            {unknownCard && <LayoutBanner key={unknownCard.path} volume={unknownCard} />}
            <ul className="import-volumes">
              {cards.map((v) => {
                const job = runningFor(v.path, v.fingerprint);
                return (
                  <li key={v.path} className="import-volume" data-volume={v.path}>
                    <div className="import-volume-text">
                      <strong>
                        <FitText text={volumeLabel(v)} />
                      </strong>
                      <span className="import-muted">
                        {[v.camera_model, typeof v.used_bytes === 'number' ? `${formatBytes(v.used_bytes)} of ${formatBytes(v.total_bytes ?? 0)}` : null].filter(Boolean).join(' · ')}
                      </span>
                      {job && (
                        <span className="import-job-word">
                          {statusWord(job.status)} {typeof job.percent === 'number' ? `${Math.round(job.percent)}%` : ''}
                        </span>
                      )}
                    </div>
                    <div className="import-actions">
                      <VolumeXray v={v} onXray={xray} />
                      <button type="button" className="primary" {...unavailableControl(readOnly)} title={lock} onClick={() => importVolume(v)}>
                        Import
                      </button>
                      <button type="button" {...tourTarget('ingest.eject')} onClick={() => api.ejectVolume(v.path).catch((e) => fail({ tone: 'error', eyebrow: 'Eject', title: volumeLabel(v), text: errorInfo(e).detail }))}>
                        Eject
                      </button>
                    </div>
                  </li>
                );
              })}
            </ul>
          </section>

          <section className="import-block" {...tourTarget('ingest.drives')} aria-label="Drives">
            <h3>Drives</h3>
            {drives.length === 0 && <p className="import-muted">No other drives.</p>}
            <ul className="import-volumes">
              {drives.map((v) => (
                <li key={v.path} className="import-volume" data-volume={v.path}>
                  <div className="import-volume-text">
                    <strong>
                      <FitText text={volumeLabel(v)} />
                    </strong>
                    <span className="import-muted">{typeof v.total_bytes === 'number' ? formatBytes(v.total_bytes) : ''}</span>
                  </div>
                  <div className="import-actions">
                    <VolumeXray v={v} onXray={xray} />
                    <button type="button" {...unavailableControl(readOnly)} title={lock} onClick={() => void takePaths([v.path])}>
                      Import…
                    </button>
                  </div>
                </li>
              ))}
            </ul>
          </section>

          <section className="import-block import-drop" {...tourTarget('ingest.manual')} aria-label="Drop zone">
            <p>{isDesktop() ? 'Drop folders or clips anywhere on this window.' : 'Choose folders or clips to import.'}</p>
            <div className="import-actions">
              <button type="button" {...unavailableControl(readOnly)} title={lock} onClick={() => void chooseFolders()}>
                Choose folder…
              </button>
              <button type="button" {...unavailableControl(readOnly)} title={lock} onClick={() => void chooseClips()}>
                Choose clips…
              </button>
            </div>
          </section>

        </div>

        <div className="import-column">
          {jobs.length > 0 && (
            <section className="import-block" aria-label="Imports">
              <h3>Imports</h3>
              <ul className="import-jobs">
                {jobs.map((j) => (
                  <li key={j.id} className="import-job" data-job={j.id} data-status={j.status}>
                    <div className="import-volume-text">
                      <strong>
                        <FitText text={j.device_name || deviceNames[j.source_path ?? ''] || basename(j.source_path ?? '')} />
                      </strong>
                      <span className="import-muted">{statusWord(j.status) ?? j.status}</span>
                    </div>
                    {!jobEnded(j) && (
                      <>
                        <progress max={100} value={j.percent ?? 0} />
                        <div className="import-actions">
                          {j.status === 'paused' ? (
                            <>
                              <button type="button" onClick={() => void api.resumeIngest(project, j.id).then(loadJobs, () => undefined)}>
                                Resume
                              </button>
                              {canSkipMissingPhotos(j) && (
                                <ConfirmButton
                                  label="Skip missing photos"
                                  confirmLabel="Skip them?"
                                  busyLabel="Skipping…"
                                  onConfirm={() => api.resumeIngest(project, j.id, true).then(loadJobs, (e: unknown) => fail({ tone: 'error', eyebrow: 'Import', title: j.device_name || basename(j.source_path ?? ''), text: errorText(e, "Couldn't resume. Try again in a moment.") }))}
                                />
                              )}
                            </>
                          ) : (
                            <button type="button" onClick={() => void api.pauseIngest(project, j.id).then(loadJobs, () => undefined)}>
                              Pause
                            </button>
                          )}
                          <button type="button" onClick={() => void api.cancelIngest(project, j.id).then(loadJobs, () => undefined)}>
                            Cancel
                          </button>
                        </div>
                      </>
                    )}
                    {j.status === 'done' && (
                      <button type="button" onClick={() => void api.ejectIngest(project, j.id).catch(() => undefined)}>
                        Eject
                      </button>
                    )}
                  </li>
                ))}
              </ul>
            </section>
          )}
          <section className="import-block" aria-label="Sources">
            <h3>In this project</h3>
            {rows.length === 0 && <p className="import-muted">Nothing imported yet.</p>}
            <ul className="import-sources">
              {rows.map((row, i) => {
                const first = i === rows.findIndex((r) => r.kind === row.kind);
                const editing = renaming?.id === row.source_id;
                const busy = busyDevice(row);
                return (
                  <li key={row.source_id} className={`import-source${row.presence === 'missing' ? ' offline' : ''}`} data-source={row.source_id} {...(i === 0 ? tourTarget('ingest.camera-row') : {})}>
                    {xray && row.kind !== 'audio' && (
                      <button type="button" className="import-xray" aria-haspopup="dialog" {...(i === 0 ? tourTarget('ingest.camera-xray') : {})} onClick={() => xray({ kind: 'device', device_id: row.device_id ?? row.source_id, name: row.name })}>
                        X-Ray
                      </button>
                    )}
                    <div className="import-volume-text">
                      {editing ? (
                        <form
                          onSubmit={(e) => {
                            e.preventDefault();
                            void rename(row, renaming.text);
                          }}
                        >
                          <input
                            aria-label="Source name"
                            // eslint-disable-next-line jsx-a11y/no-autofocus -- the field appears because the user asked to rename the source
                            autoFocus
                            value={renaming.text}
                            onChange={(e) => setRenaming({ ...renaming, text: e.target.value, error: null })}
                            onKeyDown={(e) => e.key === 'Escape' && setRenaming(null)}
                          />
                          {renaming.error && <span className="import-error">{renaming.error}</span>}
                        </form>
                      ) : (
                        <button
                          type="button"
                          className="import-name"
                          {...(i === 0 ? tourTarget('ingest.camera-name') : {})}
                          {...busyControl(busy, readOnly)}
                          title={readOnly ? READ_ONLY_TOOLTIP : busy ? 'Rename after this copy finishes.' : undefined}
                          onClick={() => setRenaming({ id: row.source_id, text: row.name, error: null })}
                        >
                          {row.name}
                        </button>
                      )}
                      <span className="import-muted">
                        {[row.kind === 'audio' ? 'Audio' : row.kind === 'stills' ? 'Stills' : 'Camera', row.subtitle, typeof row.clips === 'number' ? `${row.clips} clip${row.clips === 1 ? '' : 's'}` : null, row.presence === 'missing' ? 'offline' : null]
                          .filter(Boolean)
                          .join(' · ')}
                      </span>
                    </div>
                    <div className="import-actions">
                      <button type="button" aria-label={`Move ${row.name} up`} {...unavailableControl(readOnly || first)} title={lock} onClick={() => void move(row, -1)}>
                        ↑
                      </button>
                      <button type="button" aria-label={`Move ${row.name} down`} {...unavailableControl(readOnly || rows[i + 1]?.kind !== row.kind)} title={lock} onClick={() => void move(row, 1)}>
                        ↓
                      </button>
                      {row.presence === 'missing' ? (
                        <button type="button" {...unavailableControl(readOnly)} title={lock} onClick={() => void locate(row)}>
                          Locate…
                        </button>
                      ) : (
                        <button type="button" onClick={() => void api.revealSource(project, row.source_id).catch(() => undefined)}>
                          Reveal
                        </button>
                      )}
                      <ConfirmButton label="Remove" confirmLabel="Remove?" disabled={readOnly} onConfirm={() => remove(row)} />
                    </div>
                  </li>
                );
              })}
            </ul>
          </section>

          <section className="import-block" {...tourTarget('ingest.destination')} aria-label="Import destination">
            <h3>Import destination</h3>
            <p className="import-path">{destination}</p>
            <button type="button" {...unavailableControl(readOnly)} title={lock} onClick={() => void changeDestination()}>
              Change…
            </button>
          </section>
        </div>
      </div>

      <ImportToasts toasts={toasts} onClose={close} />
      {force && (
        <ConfirmDialog
          title="Already imported"
          text={force.question}
          action="Import anyway"
          onCancel={() => setForce(null)}
          onConfirm={() => {
            const f = force;
            setForce(null);
            void start({ ...f.body, force: true }, f.name);
          }}
        />
      )}
      {linkCopy && <LinkOrCopyDialog paths={linkCopy.paths} volume={linkCopy.volume} onCancel={() => setLinkCopy(null)} onLink={() => void linkOrCopy('link')} onCopy={() => void linkOrCopy('copy')} />}
      {sections && <SectionPicker kind={sections.kind} sections={sections.sections} onCancel={() => setSections(null)} onImport={(chosen) => void importSections(chosen)} />}
      {mismatch && (
        <ConfirmDialog
          title="Relink"
          text="Ruxo compares the folder name and its fingerprint. It is your call: use it if you know this is the right folder."
          action="Use anyway"
          onCancel={() => setMismatch(null)}
          onConfirm={() => {
            const m = mismatch;
            setMismatch(null);
            const row = rows.find((r) => r.source_id === m.source_id) ?? { source_id: m.source_id, name: m.name };
            void relink(row, m.path, true);
          }}
        />
      )}
    </section>
  );
}
