// The Sync screen: title and status line, the run button with its mode menu, slow drives,
// the stopwatch notices, and the timeline fed by the run controller.
import { useEffect, useEffectEvent, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { CaretDown } from '../../kit/icons';
import { backendStream } from '../../api/backend';
import { useApi } from '../../api/projectContext';
import { useMenuButton, usePopup, type MenuButton, type Popup } from '../../kit/menu';
import { PCM_AVAILABLE } from '../../live/events';
import { useJobs } from '../../live/JobsProvider';
import { useTour } from '../../shell/tour';
import { peaksStore } from '../../waveform/peaksStore';
import type { ScreenProps } from '../Placeholder';
import { fpsOptions, rateText, timelineFps } from './fps';
import { withResults, type Result } from './run/liveResults';
import { jobPhaseCount, progressFigure, shownProgress, withJobCount } from './run/progress';
import { RunController, type Mode, type RunApi, type RunHost, type RunState } from './run/runController';
import { runStreamPath } from './run/stream';
import { slowChip, slowRows, statusLine, USB2_HINT } from './statusLine';
import { LinkDialog } from './stopwatch/LinkDialog';
import { ReviewDialog } from './review/ReviewDialog';
import { NoticeStrip, useStopwatch } from './stopwatch/NoticeStrip';
import { normaliseStopwatch, type StopwatchCamera } from './stopwatch/status';
import { estimateBias, nextBias } from './timeline/ghosts';
import { SyncTimeline } from './timeline/SyncTimeline';
import { busyControl } from '../../kit/busy';
import './sync.css';

const MODES: { mode: Mode; label: string; help: string }[] = [
  { mode: 'smart', label: 'Smart sync', help: "Keeps what's placed. Syncs only what's new." },
  { mode: 'full', label: 'Full sync', help: 'Starts over and places every clip again.' },
];

export function SyncScreen({ doc, refresh, setDoc, onStopwatchChange }: ScreenProps) {
  const api = useApi();
  const tour = useTour();
  const { jobs } = useJobs();
  const project = doc.name;
  const sd = (doc.sync_data ?? {}) as Record<string, any>;
  const fps = timelineFps(doc as { timeline_fps?: unknown });
  const syncJob = jobs.some((j) => j.kind === 'sync.run' && j.state === 'running' && (j.project === null || j.project === project));
  const warmupJob = jobs.some((j) => j.kind === 'warmup.audio' && j.state === 'running');

  const [ctl] = useState(() => {
    const runApi: RunApi = {
      syncStatus: (p) => api.syncStatus(p),
      corvaneClipNames: (p) => api.corvaneClipNames(p),
      corvaneFormerplace: (p) => api.corvaneFormerplace(p),
      corvaneAudioWarmup: (p) => api.corvaneAudioWarmup(p),
      corvaneWarmupStatus: (p) => api.corvaneWarmupStatus(p),
      corvaneStatus: (p) => api.corvaneStatus(p),
      corvaneRun: (p, body) => api.corvaneRun(p, body) as Promise<Record<string, any>>,
      openStream: (p, id) => backendStream(runStreamPath(p, id)),
    };
    return new RunController(runApi, project, runHost({ fps, jobs, refresh, tour }, project));
  });
  const s = useSyncExternalStore(ctl.subscribe, ctl.get);
  // the controller answers its stream and polls with what the screen last committed
  useLayoutEffect(() => ctl.setHost(runHost({ fps, jobs, refresh, tour }, project)));

  // opened once per project (the screen is keyed by the project), on the document as it stands then
  const openRun = useEffectEvent(() => {
    ctl.open({ synced: sd.synced === true, runState: sd.corvane_run_state ?? null, runId: sd.corvane_run_id ?? null });
  });
  useEffect(() => {
    openRun();
    return () => ctl.dispose();
  }, [ctl]);
  useEffect(() => {
    if (syncJob && !s.running) ctl.join(sd.corvane_run_id ?? null);
  }, [syncJob, s.running, ctl, sd.corvane_run_id]);
  // new audio of this project: its pending and provisional waveforms are asked again
  useEffect(() => {
    const onPcm = (e: Event) => {
      const d = (e as CustomEvent<{ project?: string | null }>).detail;
      if (!d?.project || d.project === project) peaksStore.probeProject(project);
    };
    window.addEventListener(PCM_AVAILABLE, onPcm);
    return () => window.removeEventListener(PCM_AVAILABLE, onPcm);
  }, [project]);
  useEffect(() => {
    peaksStore.setCachedOnly(s.running && s.live.provisional);
    return () => peaksStore.setCachedOnly(false);
  }, [s.running, s.live.provisional]);

  // progress: stream counts merged with the jobs list's, never lower while running
  const jobCount = jobPhaseCount(jobs, project);
  const totals = withJobCount(s.totals, jobCount);
  const figure = progressFigure(totals);
  const [prev, setPrev] = useState(0);
  const progress = shownProgress({ running: s.running, figure, previous: s.running ? prev : 0, doneFlag: s.doneFlag, synced: sd.synced === true });
  if (!Object.is(s.running ? progress : 0, prev)) setPrev(s.running ? progress : 0);
  const phase = s.lastPhase && totals[s.lastPhase.phase] ? { phase: s.lastPhase.phase, ...totals[s.lastPhase.phase] } : jobCount;

  const docResults: Result[] = Array.isArray(sd.corvane_results) ? sd.corvane_results : [];
  const showLive = (s.running || s.doneFlag) && s.live.results.length > 0;
  const results = showLive ? s.live.results : docResults;
  const handMoved = docResults.filter((r) => r.status === 'manual_override').length;

  // the estimate bias of each camera during provisional snapshots
  // (each snapshot's bias carries on from the one before it: kept in state, renewed during render
  // when the run, its snapshot or the estimates change)
  const [bias, setBias] = useState<BiasFold>({ running: false, live: null, estimates: null, by: {}, out: {} });
  if (bias.running !== s.running || bias.live !== s.live || bias.estimates !== s.estimates) {
    setBias(foldBias(bias, s.running, s.live, s.estimates));
  }
  const biasOut = bias.out;

  const input = useMemo(
    () => ({
      doc,
      fps,
      results,
      live: showLive,
      provisional: showLive && s.live.provisional,
      durations: s.durations,
      clipNames: s.clipNames,
      estimates: s.estimates,
      running: s.running,
      totalClips: s.totalClips,
      bias: biasOut,
    }),
    [doc, fps, results, showLive, s.live.provisional, s.durations, s.clipNames, s.estimates, s.running, s.totalClips, biasOut],
  );

  // stopwatch notices and the link dialog
  const [swTick, setSwTick] = useState(0);
  const sw = useStopwatch(api, project, s.running, swTick, () => {
    refresh();
    onStopwatchChange();
  });
  const [dialog, setDialog] = useState<{ camera: StopwatchCamera; reopenedWith: string | null } | null>(null);
  const reopen = useRef<{ device: string; recording: string } | null>(null);
  const wasRunning = useRef(false);
  useEffect(() => {
    if (wasRunning.current && !s.running && reopen.current) {
      const want = reopen.current;
      reopen.current = null;
      api.corvaneStopwatch(project).then(
        (r) => {
          const cam = normaliseStopwatch(r).cameras.find((c) => c.device_id === want.device);
          if (cam) setDialog({ camera: cam, reopenedWith: want.recording });
        },
        () => undefined,
      );
    }
    wasRunning.current = s.running;
  }, [s.running, api, project]);

  // the review dialog's seam: it opens on `review` and merges override/reset answers back
  const [review, setReview] = useState<Result | null>(null);
  const applyResults = (records: readonly Result[]) => setDoc(withResults(doc, records));
  const menu = useMenuButton();
  const { open: slowOpen, toggle: slowToggle, buttonRef: slowButton, panelProps: slowPanel } = usePopup();
  const hasResults = docResults.length > 0;
  const line = statusLine({ running: s.running, phase, warmupJob, mode: s.mode, handMoved, warmup: s.warmup });
  const chip = slowChip(s.ioWarnings);
  const cameras: Record<string, any>[] = Array.isArray(doc.cameras) ? doc.cameras : [];

  const fpsControl =
    cameras.length > 0 ? (
      <label className="tl-fps" data-tour="sync.fps" title={s.running ? 'locked while Ruxo is syncing' : 'sync again after changing it'}>
        FPS
        <select
          value={typeof doc.timeline_fps_override === 'number' ? String(Math.round(doc.timeline_fps_override * 100) / 100) : 'auto'}
          {...busyControl(s.running)}
          onChange={(e) => {
            const v = e.target.value === 'auto' ? null : Number(e.target.value);
            api.setTimelineFps(project, v as number).then(() => refresh(), () => refresh());
          }}
        >
          <option value="auto">Auto ({doc.timeline_fps})</option>
          {fpsOptions(cameras.map((c) => c.frame_rate)).map((r) => (
            <option key={r} value={String(r)}>
              {rateText(r)}
            </option>
          ))}
        </select>
      </label>
    ) : null;

  const button = s.running ? 'Running…' : s.mode === 'full' ? 'Full sync' : 'Sync cameras';
  return (
    <section className="screen sync-screen" data-screen="sync" data-review={review?.clip_id}>
      <header className="sync-head">
        <div className="sync-title">
          <h1>Time stitcher</h1>
          <p className="sync-sub">Automatic audio sync, no external tools.</p>
          {line && (
            <p className="sync-status" data-tour="sync.status">
              {line}
            </p>
          )}
        </div>
        <span className="spacer" />
        {chip && (
          <div className="slow-drives">
            <button ref={slowButton} type="button" className="slow-chip" aria-haspopup="dialog" aria-expanded={slowOpen} onClick={slowToggle}>
              {chip}
            </button>
            {slowOpen && <SlowPopover warnings={s.ioWarnings} panel={slowPanel} />}
          </div>
        )}
        <div className="sync-run" data-tour="sync.run">
          <button type="button" className="primary sync-button" {...busyControl(s.running)} onClick={() => ctl.start()}>
            {button}
          </button>
          {hasResults && !s.running && (
            <button type="button" className="sync-caret" aria-label="Sync mode" {...menu.buttonProps}>
              <CaretDown aria-hidden="true" weight="bold" />
            </button>
          )}
          {menu.open && hasResults && !s.running && <ModeMenu menu={menu} mode={s.mode} onChoose={(m) => ctl.setMode(m)} />}
        </div>
      </header>
      {s.statusError && (
        <div className="banner banner-sync-error" role="alert">
          {s.statusError}
        </div>
      )}
      {s.errorMessage && (
        <div className="banner banner-sync-error" role="alert">
          <span>{s.errorMessage}</span>
          <button type="button" onClick={() => ctl.start()}>
            Retry
          </button>
        </div>
      )}
      <NoticeStrip project={project} status={sw} running={s.running} onChoose={(c) => setDialog({ camera: c, reopenedWith: null })} />
      <SyncTimeline
        input={input}
        project={project}
        loaded={s.loaded}
        synced={sd.synced === true}
        progress={progress}
        phase={phase}
        placed={s.live.results.length}
        fpsControl={fpsControl}
        onReview={setReview}
      />
      {review && (
        <ReviewDialog doc={doc} clip={review} results={results} durations={s.durations} fps={fps} onRecord={applyResults} onClose={() => setReview(null)} />
      )}
      {dialog && (
        <LinkDialog
          api={api}
          project={project}
          camera={dialog.camera}
          reopenedWith={dialog.reopenedWith}
          onClose={() => setDialog(null)}
          onSaved={() => {
            refresh();
            onStopwatchChange();
            setSwTick((n) => n + 1);
          }}
          reread={async () => {
            try {
              return normaliseStopwatch(await api.corvaneStopwatch(project)).cameras.find((c) => c.device_id === dialog.camera.device_id) ?? null;
            } catch {
              return null;
            }
          }}
          onNeedsRun={(recording) => {
            reopen.current = { device: dialog.camera.device_id, recording };
            ctl.start('smart');
          }}
        />
      )}
    </section>
  );
}

type RunLive = RunState['live'];
type RunEstimates = RunState['estimates'];

/** Each camera's estimate bias over the provisional snapshots of one run, and what it was read from. */
interface BiasFold {
  running: boolean;
  live: RunLive | null;
  estimates: RunEstimates | null;
  /** every camera's bias so far (null: none yet) */
  by: Record<string, number | null>;
  /** the cameras that have one */
  out: Record<string, number>;
}

/** The bias after the run's latest snapshot: carried on from `prev` while provisional snapshots
 *  come, started over otherwise. */
function foldBias(prev: BiasFold, running: boolean, live: RunLive, estimates: RunEstimates): BiasFold {
  if (!(running && live.provisional)) return { running, live, estimates, by: {}, out: {} };
  const by = { ...prev.by };
  const out: Record<string, number> = {};
  for (const [device, est] of Object.entries(estimates)) {
    const b = nextBias(by[device] ?? null, estimateBias(live.results.filter((r) => r.device_id === device), est));
    by[device] = b;
    if (b !== null) out[device] = b;
  }
  return { running, live, estimates, by, out };
}

/** What the run controller asks of the screen, from the values of one render. */
function runHost(v: { fps: number; jobs: ReturnType<typeof useJobs>['jobs']; refresh: () => void; tour: ReturnType<typeof useTour> }, project: string): RunHost {
  return {
    fps: () => v.fps,
    syncJobRunning: () => v.jobs.some((j) => j.kind === 'sync.run' && j.state === 'running' && (j.project === null || j.project === project)),
    reload: () => v.refresh(),
    queueMoment: (m) => v.tour.queueMoment(m),
    warmupEnded: () => peaksStore.clearProject(project),
  };
}

function ModeMenu(props: { menu: MenuButton; mode: Mode; onChoose: (m: Mode) => void }) {
  return (
    <div className="sync-menu" aria-label="Sync mode" {...props.menu.menuProps}>
      <div className="sync-menu-title">Sync mode</div>
      {MODES.map((m) => (
        <button key={m.mode} type="button" role="menuitemradio" aria-checked={props.mode === m.mode} onClick={() => props.onChoose(m.mode)}>
          <b>{m.label}</b>
          <span>{m.help}</span>
        </button>
      ))}
    </div>
  );
}

function SlowPopover(props: { warnings: { volume_name: string; mb_s: number; usb2?: boolean }[]; panel: Popup['panelProps'] }) {
  return (
    <div {...props.panel} className="slow-popover" aria-label="Slow drives">
      {slowRows(props.warnings).map((r) => (
        <p key={r.title}>
          <b>{r.title}</b>
          <br />
          {r.body}
        </p>
      ))}
      {props.warnings.some((w) => w.usb2) && <p>{USB2_HINT}</p>}
    </div>
  );
}
