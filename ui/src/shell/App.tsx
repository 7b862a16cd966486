// The frame: start screen until the backend answers, then Home or one open project with its
// five screens, the opening overlay and the prompts that protect running imports.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { backendEnd, backendRefusal, onBackendRefusal, onWindowNotice } from '../api/backend';
import { errorText } from '../api/errors';
import { listen } from '../desktop/bridge';
import { layerOpen } from '../kit/layers';
import { Home } from '../screens/home/HomeScreen';
import { PlaceholderScreen, type ScreenProps } from '../screens/Placeholder';
import { SyncScreen } from '../screens/sync/SyncScreen';
import { CutsScreen } from '../screens/cuts/CutsScreen';
import { AudioPage } from '../screens/audio/AudioPage';
import { XrayHost } from '../screens/xray/XrayHost';
import { openXray } from '../screens/xray/open';
import { ImportScreen } from '../screens/import/ImportScreen';
import { ExportScreen } from '../screens/export/ExportScreen';
import type { LiveState } from '../live/liveMessages';
import { backend as defaultBackend, type ShellBackend } from './backend';
import { BugReport } from './BugReport';
import type { ReportProject } from './bugReportText';
import { MiniPlayerPill, StatusBar, TopBar } from './Bars';
import { DevProfile } from './DevProfile';
import { QuitPrompt, SwitchGuard } from './ImportGuards';
import { useFinderOpen, useQuitGuard, useStopwatchQuestions } from './guards';
import { NoticeOnce } from './notices';
import { notify } from '../live/events';
import { useJobs, useJobsProject } from '../live/JobsProvider';
import { JobCenter } from '../live/JobCenter';
import { useLiveSocket, useProjectDocumentPoller, useProjectVolumes } from '../live/hooks';
import { offlineBannerRows } from '../live/pollers';
import { useMiniPlayer } from '../engine/useMiniPlayer';
import { miniTitle, pillVisible } from '../engine/miniPlayer';
import { OpenOverlay } from './OpenOverlay';
import { ProjectOpener, type OpenResult } from './opening';
import { projectCard, type ProjectCard } from './projectList';
import { Readiness } from './readiness';
import { ShortcutsPanel, questionMarkApplies } from './ShortcutsPanel';
import { StartScreen } from './StartScreen';
import { useFrameTour } from '../tour/useFrameTour';
import { IngestAlerts, useStartupAlerts } from '../notify/IngestAlerts';
import { Toasts } from '../notify/Toasts';
import { MediaPanel } from '../notify/media/MediaPanel';
import { ShellContext, type ShellApi } from './shellContext';
import { tabMarks } from './tabs';
import type { ProjectDocument, Tab } from './types';
import { UpdatePrompt } from './UpdatePrompt';
import type { ProjectList } from '../api/client';
import { useOnce } from '../lib/useOnce';
import { useFeatureFlags } from '../api/flags';
import { ProjectProvider } from '../api/projectContext';
import { useWindowListener } from '../kit/listen';

export const POLL_INGEST_MS = 2_000;
export const POLL_IDLE_MS = 3_000;

const LIST_FAILED = "Couldn't load your projects.";

const openPathFailed = (e: unknown, path: string) =>
  errorText(e, `Couldn't open "${path}".`) + ' Check that the file is still there, then open it again.';

function Screen({ tab, live, ...props }: ScreenProps & { tab: Tab; live?: LiveState }) {
  if (tab === 'Import') return <ImportScreen {...props} onXray={(t) => openXray(t)} />;
  if (tab === 'Sync') return <SyncScreen {...props} />;
  if (tab === 'Cuts') return <CutsScreen {...props} />;
  if (tab === 'Audio') return <AudioPage {...props} live={live} />;
  if (tab === 'Export') return <ExportScreen {...props} />;
  return <PlaceholderScreen name={tab} {...props} />;
}

export function App({ api = defaultBackend }: { api?: ShellBackend }) {
  const flags = useFeatureFlags();
  const [notices] = useState(() => new NoticeOnce());
  const [projects, setProjects] = useState<ProjectCard[]>([]);
  // a list that failed is said on Home, never shown as an empty library
  const [listError, setListError] = useState<string | null>(null);
  const onList = useCallback(
    (r: ProjectList) => {
      setProjects(Array.isArray(r?.projects) ? r.projects.map(projectCard) : []);
      setListError(null);
      notices.show(r?.notices);
    },
    [notices],
  );
  const onListFailed = useCallback((e: unknown) => setListError(errorText(e, LIST_FAILED)), []);
  const [readiness] = useState(() => new Readiness<ProjectList>({ list: (s) => api.listProjects(s), now: () => Date.now(), onReply: onList, onError: onListFailed }));
  useOnce(() => {
    readiness.start();
    return () => readiness.stop();
  });
  // what the window tells the user besides (a data folder it would not use), once each
  useOnce(() => onWindowNotice((text) => notify(text, 'warning')));
  const ready = useSyncExternalStore(
    (l) => readiness.subscribe(l),
    () => readiness.snapshot(),
  );
  // the window refuses the backend's address while another program holds its port
  const held = useSyncExternalStore(onBackendRefusal, backendRefusal);
  // the backend has ended, or the window would not start it: nothing reaches its port again
  const over = useSyncExternalStore(onBackendRefusal, backendEnd);

  const reloadList = useCallback(() => api.listProjects().then(onList, onListFailed), [api, onList, onListFailed]);

  // ---- the open project ----
  const [openName, setOpenName] = useState<string | null>(null);
  const [openedDoc, setOpenedDoc] = useState<ProjectDocument | null>(null);
  const [readOnly, setReadOnly] = useState(false);
  const [tab, setTab] = useState<Tab>('Import');
  const [cutsMounted, setCutsMounted] = useState(false);
  const [failedName, setFailedName] = useState<string | null>(null);
  const [importActive, setImportActive] = useState(false);
  const [mediaOpen, setMediaOpen] = useState(false);

  const [opener] = useState(() => new ProjectOpener(api));
  const opening = useSyncExternalStore(
    (l) => opener.subscribe(l),
    () => opener.snapshot(),
  );
  useEffect(() => () => opener.close(), [opener]);

  // ---- live channels: the WebSocket while the frame is mounted, the jobs of the open project ----
  useJobsProject(openName);
  const { jobs } = useJobs();
  const refreshRef = useRef<() => void>(() => {});
  const { live, update: updateLive } = useLiveSocket((e) => {
    if (e.reload) refreshRef.current();
  });
  const ingestActive = importActive || live.ingestProgress !== null;

  const busyElsewhere = opening && !opening.error && opening.name !== openName;
  const pollMs = busyElsewhere ? 0 : ingestActive ? POLL_INGEST_MS : POLL_IDLE_MS;
  const polled = useProjectDocumentPoller(openName, pollMs);
  const { refresh, setDocument: setDoc } = polled;
  useLayoutEffect(() => {
    refreshRef.current = refresh;
  });
  // the document the opening read is shown at once; the poller keeps it fresh
  useEffect(() => {
    if (openedDoc && openedDoc.name === openName) setDoc(openedDoc);
  }, [openedDoc, openName, setDoc]);
  // until the poller has it, the document the opening read (no flash of Home in between)
  const doc = !openName ? null : (polled.name === openName && polled.doc) || (openedDoc?.name === openName ? openedDoc : null);
  const volumes = useProjectVolumes(openName, !polled.unreachable);
  const offlineRows = polled.unreachable ? [] : offlineBannerRows(volumes);
  const busy = jobs.some((j) => j.state === undefined || j.state === 'running');
  const mini = useMiniPlayer(openName);

  const openByName = useCallback(
    (name: string, then?: () => void) => {
      setFailedName(null);
      opener.open(name, (result: OpenResult, d: ProjectDocument) => {
        notices.show(result.notices, result.name);
        setFailedName(null);
        setOpenName(result.name);
        setOpenedDoc(d);
        setReadOnly(result.read_only || d.read_only === true);
        setTab('Import');
        setCutsMounted(false);
        then?.();
      });
    },
    [opener, notices],
  );
  // a failed open is remembered for the bug report (while rendering, when the opening's outcome changes)
  const openError = opening?.error;
  const openingName = opening?.name;
  const [outcomeSeen, setOutcomeSeen] = useState({ error: openError, name: openingName });
  if (outcomeSeen.error !== openError || outcomeSeen.name !== openingName) {
    setOutcomeSeen({ error: openError, name: openingName });
    if (openError) setFailedName(openingName ?? null);
  }

  const openByPath = useCallback(
    async (path: string) => {
      let name: string;
      try {
        const r = await api.openProject(path);
        if (!r || typeof r.name !== 'string') throw new Error(`Couldn't open "${path}".`);
        name = r.name;
      } catch (e) {
        notify(openPathFailed(e, path), 'error');
        return;
      }
      await reloadList();
      openByName(name, () => setTab('Import'));
    },
    [api, reloadList, openByName],
  );

  const closeProject = useCallback(() => {
    setOpenName(null);
    setOpenedDoc(null);
    setTab('Import');
    setCutsMounted(false);
    setMediaOpen(false);
    void reloadList();
  }, [reloadList]);

  const selectTab = useCallback((t: Tab) => {
    setTab(t);
    if (t === 'Cuts') setCutsMounted(true);
  }, []);

  useEffect(() => {
    document.body.dataset.phase = openName && doc ? tab.toLowerCase() : 'home';
  }, [openName, doc, tab]);

  useFrameTour({ project: openName && doc ? openName : null, tab: openName && doc ? tab : null, cameras: doc?.cameras?.length ?? 0, importing: ingestActive, crowd: flags.crowd });

  // ---- once per project instance: the probe backfill ----
  const probed = useRef(new Set<string>());
  useEffect(() => {
    if (!doc || !openName) return;
    const inst = doc.project_instance;
    const key = inst ? `${inst.project_id}\u0000${inst.qn_path}` : `name:${openName}`;
    if (probed.current.has(key)) return;
    probed.current.add(key);
    api.probeBackfill(openName, inst ? { project_instance: inst } : undefined).catch((e) => console.warn('[quarn] probe backfill failed:', e));
  }, [api, doc, openName]);

  // ---- stopwatch questions ----
  const [stopwatchTick, setStopwatchTick] = useState(0);
  const stopwatchAsks = useStopwatchQuestions(api, openName, doc, stopwatchTick);
  const offlineSources = (doc?.sources ?? []).filter((s: { presence?: string } | null) => s?.presence === 'missing').length;
  const needsYou = stopwatchAsks + offlineSources + live.alerts.length;

  // ---- ingest alerts: the WebSocket's, and the paused imports listed once the backend answers ----
  useStartupAlerts(ready.ready, updateLive);
  const alerts = (
    <IngestAlerts
      alerts={live.alerts}
      onRemove={(ids) => updateLive((s) => ({ ...s, alerts: s.alerts.filter((a) => !ids.includes(a.id)) }))}
      onOpenProject={(n) => openByName(n)}
    />
  );

  // ---- Finder opens and the switch guard; quitting ----
  const { guard, pausing, pauseAndOpen, stay } = useFinderOpen(api, openName ? doc : null, ready.ready, openByPath);
  const { quitImports, confirmQuit, keepImporting } = useQuitGuard(api);

  // ---- shortcuts panel, bug report, developer mode ----
  const [shortcutsOpen, setShortcutsOpen] = useState(false);
  const [report, setReport] = useState<ReportProject | null | false>(false);
  const showShortcuts = useCallback(() => {
    if (layerOpen()) return;
    setShortcutsOpen(true);
  }, [setShortcutsOpen]);
  useWindowListener('keydown', (e) => {
    if (!questionMarkApplies(e)) return;
    if (shortcutsOpen) {
      e.preventDefault();
      setShortcutsOpen(false);
      return;
    }
    if (layerOpen()) return;
    e.preventDefault();
    setShortcutsOpen(true);
  });
  useEffect(() => {
    const un = listen('quarn://show-shortcuts', () => showShortcuts());
    return () => {
      void un.then((u) => u());
    };
  }, [showShortcuts]);

  const [devMode, setDevMode] = useState(false);
  useOnce(() => {
    let live = true;
    api.devMocks().then(
      () => live && setDevMode(true),
      () => undefined,
    );
    return () => {
      live = false;
    };
  });

  const homeReport = (): ReportProject | null => {
    if (failedName) return { name: failedName, kind: 'failed' };
    const recent = [...projects].filter((p) => p.modifiedAt !== null).sort((a, b) => (b.modifiedAt ?? 0) - (a.modifiedAt ?? 0))[0] ?? projects[0];
    return recent ? { name: recent.name, kind: 'recent' } : null;
  };

  const screenProps: Omit<ScreenProps, 'doc'> = useMemo(
    () => ({
      refresh: () => void refresh(),
      setDoc: (d: ProjectDocument) => setDoc(d),
      readOnly,
      onImportActive: setImportActive,
      onStopwatchChange: () => setStopwatchTick((n) => n + 1),
    }),
    [refresh, setDoc, readOnly],
  );

  const title = mini.active && doc ? miniTitle(doc, mini.position) : null;
  const audioDisabled = doc ? tabMarks('Audio', doc, ingestActive).disabled : null;
  const pill =
    mini.active && title && pillVisible(tab, mini, null) ? (
      <MiniPlayerPill
        view={{ playing: mini.playing, title: title.title, artist: title.artist, position: mini.position, progress: mini.progress }}
        audioDisabled={audioDisabled}
        onToggle={() => (mini.playing ? mini.pause() : mini.play())}
        onBack={() => selectTab('Audio')}
      />
    ) : null;

  const overlay = <OpenOverlay state={opening} onClose={() => opener.close()} />;
  const quitPrompt = quitImports && <QuitPrompt imports={quitImports} onQuit={() => void confirmQuit()} onKeep={keepImporting} />;

  let body;
  if (over !== null) {
    body = <StartScreen unreachable={false} end={over} onRetry={() => readiness.start()} />;
  } else if (held !== null) {
    body = (
      <>
        <StartScreen unreachable={false} held={held} onRetry={() => readiness.start()} />
        {overlay}
        {quitPrompt}
      </>
    );
  } else if (openName && doc) {
    body = (
      <ProjectProvider doc={doc}>
      <div className="frame">
        {alerts}
        {polled.unreachable && (
          <div className="banner banner-unreachable" role="alert">
            {polled.unreachable.message}
          </div>
        )}
        <TopBar
          doc={doc}
          tab={tab}
          onTab={selectTab}
          onProjects={closeProject}
          onMedia={() => setMediaOpen(true)}
          ingestActive={ingestActive}
          busy={busy}
          jobCenter={<JobCenter needsYou={needsYou} />}
          miniPlayer={pill}
          playing={mini.playing && title ? { title: title.title, progress: mini.progress } : null}
        />
        {offlineRows.length > 0 && (
          <div className="banner banner-offline" role="status">
            {offlineRows.map((r) => (
              <p key={r}>{r}</p>
            ))}
          </div>
        )}
        <main className="screens">
          {tab !== 'Cuts' && tab !== 'Profile' && <Screen key={`${openName}:${tab}`} tab={tab} doc={doc} live={live} {...screenProps} />}
          {tab === 'Profile' && <DevProfile project={openName} />}
          {(cutsMounted || tab === 'Cuts') && (
            <div className="cuts-host" data-section-hidden={tab === 'Cuts' ? undefined : 'true'} hidden={tab !== 'Cuts'}>
              <Screen key={`${openName}:Cuts`} tab="Cuts" doc={doc} {...screenProps} />
            </div>
          )}
        </main>
        {overlay}
        {quitPrompt}
        {mediaOpen && <MediaPanel key={openName} project={openName} readOnly={readOnly} onClose={() => setMediaOpen(false)} />}
        <XrayHost
          project={openName}
          readOnly={readOnly}
          importing={ingestActive}
          cameras={(doc.cameras ?? []).map((c: { device_id: string; name?: string }) => ({ id: c.device_id, name: c.name ?? c.device_id }))}
        />
        <StatusBar
          doc={doc}
          onReveal={() => api.revealProject(openName).catch((e) => console.error('[quarn] reveal failed:', e))}
          onShortcuts={showShortcuts}
          onReport={() => setReport({ name: openName, kind: 'open' })}
          devMode={devMode}
          profileOn={tab === 'Profile'}
          onProfile={() => setTab((t) => (t === 'Profile' ? 'Import' : 'Profile'))}
        />
      </div>
      </ProjectProvider>
    );
  } else if (ready.ready) {
    body = (
      <div className="home-with-alerts">
        {alerts}
        <Home projects={projects} listError={listError} onOpen={(n) => openByName(n)} onRefresh={reloadList} onShortcuts={showShortcuts} onReport={() => setReport(homeReport())} />
        {overlay}
        {quitPrompt}
      </div>
    );
  } else {
    body = (
      <>
        <StartScreen unreachable={ready.unreachable} onRetry={() => readiness.start()} />
        {overlay}
        {quitPrompt}
      </>
    );
  }

  const shell: ShellApi = useMemo(
    () => ({ openProject: (n: string) => openByName(n), openProjectFile: openByPath, showShortcuts }),
    [openByName, openByPath, showShortcuts],
  );

  return (
    <ShellContext.Provider value={shell}>
      {/* one prompt per run: checked once, and "Later" holds until the next start */}
      <UpdatePrompt />
      {body}
      {shortcutsOpen && (
        <ShortcutsPanel tab={openName && doc ? tab : null} projectOpen={!!(openName && doc)} crowd={flags.crowd} onClose={() => setShortcutsOpen(false)} />
      )}
      {report !== false && <BugReport project={report} api={api} onClose={() => setReport(false)} />}
      {guard && <SwitchGuard imports={guard.imports} pausing={pausing} onPause={() => void pauseAndOpen()} onStay={stay} />}
      <Toasts project={openName && doc ? openName : null} onTab={selectTab} />
    </ShellContext.Provider>
  );
}

