// The Export tab: figures and the edit strip of the project, the two targets with their options
// dialog, the XML export flow (stems question, mix-render wait), its outcome with the target's
// instructions, and the video renders with their framing step.
import { useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, useSyncExternalStore } from 'react';
import {
  exportPremiereVersions, exportSummary, exportXml, getCuts, getSessionBeatgrid, listProjectJobs, mixRenderStatus, putCuts, revealPath, type JobRecord, type Reply,
} from '../../api/client';
import { useFeatureFlags } from '../../api/flags';
import { busyControl } from '../../kit/busy';
import { Dialog } from '../../kit/Dialog';
import { JOBS_DONE, JOBS_RESYNC, type JobsDoneDetail } from '../../live/events';
import { useJobs } from '../../live/JobsProvider';
import { FINAL_STATES } from '../../live/jobsStore';
import { pendingInstances, saveKey, saveQueue } from '../../mixdoc/savequeue';
import type { ScreenProps } from '../Placeholder';
import { cutsDocStore } from '../cuts/model/doc';
import { camerasOf } from '../cuts/model/project';
import { FULL_SEQUENCE } from '../cuts/model/types';
import { ExportFlow, EXPORT_FAILED, type Target } from './flow';
import { forgetCutsLayout, PREMIERE_VERSIONS, projectMemory, readOptions, asPremiereVersion, writeOptions, type ExportOptions } from './prefs';
import { RenderSection } from './RenderSection';
import { ResolveSteps } from './ResolveSteps';
import {
  audioLine, dropTicks, figures, headerText, missingPhases, mixPill, SKIPPED_TOOLTIP, stripShots, type ExportResult, type ExportSummary, type Phase, type ProjectFigures, type Shot,
} from './summary';
import { tourTarget } from '../../tour/targets';
import './export.css';

export const SUMMARY_KINDS = new Set(['cuts.generate', 'sync.run', 'mix.render', 'crowd.generate', 'scan.setlist', 'link.scan', 'probe.backfill']);
export const NO_CAMERA_TOOLTIP = 'Add at least one camera in Import to export.';
export const BUSY_TOOLTIP = 'An export is already running. Wait for it to finish.';
export const EXPORT_CANCELLED = 'Export was cancelled. Nothing was exported.';
const TARGET_NAME: Record<Target, string> = { premiere: 'Premiere', resolve: 'DaVinci Resolve' };

// the backend's default Premiere version, asked once per page
let premiereDefault: number | null = null;
let premiereAsk: Promise<number | null> | null = null;
function askPremiereDefault(): Promise<number | null> {
  premiereAsk ??= exportPremiereVersions().then(
    (r) => (premiereDefault = typeof r?.default === 'number' ? r.default : null),
    () => {
      premiereAsk = null;
      return null;
    },
  );
  return premiereAsk;
}

// summaries kept per (project name, project instance) while the page lives
const summaries = new Map<string, ExportSummary>();

/** The figures the project document knows: its cameras, their clip counts, its length and drops. */
function projectFigures(doc: ScreenProps['doc']): ProjectFigures {
  const cams = Array.isArray(doc.cameras) ? (doc.cameras as Reply[]) : [];
  const counts = cams.map((c) => c?.clip_count);
  const clips = counts.length > 0 && counts.every((n) => typeof n === 'number' && Number.isFinite(n)) ? (counts as number[]).reduce((a, b) => a + b, 0) : null;
  const length = doc.session_duration_sec;
  return {
    cameras: cams.length,
    clips,
    durationS: typeof length === 'number' && Number.isFinite(length) && length > 0 ? length : null,
    drops: Array.isArray(doc.drops) ? doc.drops.length : null,
  };
}

/** Drop times of a session beat grid (numbers, or objects with a time). */
function dropsOf(grid: Reply | null): number[] {
  const list = Array.isArray(grid?.drops) ? grid!.drops : [];
  return list.map((d: unknown) => (typeof d === 'number' ? d : Number((d as Reply)?.t ?? (d as Reply)?.time ?? NaN))).filter(Number.isFinite);
}

/** The outcome of a finished "export.xml" job: its result, or the text shown for it. */
function jobOutcome(job: Pick<JobRecord, 'state' | 'error' | 'result'>): { result: ExportResult } | { text: string } {
  if (job.state === 'done') return { result: (job.result ?? {}) as ExportResult };
  if (job.state === 'cancelled') return { text: EXPORT_CANCELLED };
  return { text: job.error || EXPORT_FAILED };
}

export function ExportScreen({ doc, refresh }: ScreenProps) {
  const name = doc.name;
  const flags = useFeatureFlags();
  const { jobs } = useJobs();
  const memory = projectMemory(name);
  const instanceKey = JSON.stringify(doc.project_instance ?? null);
  const summaryKey = JSON.stringify([name, doc.project_instance ?? null]);
  const [summary, setSummaryState] = useState<ExportSummary | null>(() => summaries.get(summaryKey) ?? null);
  const setSummary = (s: ExportSummary) => {
    summaries.set(summaryKey, s);
    setSummaryState(s);
  };
  const [summaryTick, bumpSummary] = useReducer((x: number) => x + 1, 0);
  const [renderTick, bumpRender] = useReducer((x: number) => x + 1, 0);
  const [sequencesTick, bumpSequences] = useReducer((x: number) => x + 1, 0);
  const [drops, setDrops] = useState<number[]>([]);
  const [options, setOptionsState] = useState<ExportOptions>(() => readOptions(name));
  const [dialog, setDialog] = useState<Target | null>(null);
  const [dialogFrom, setDialogFrom] = useState<DOMRect | null>(null);
  const [shownJob, setShownJob] = useState<string | null>(null);
  // the latest refresh, for the flow and the job handlers that outlive a render
  const refreshRef = useRef(refresh);
  useLayoutEffect(() => {
    refreshRef.current = refresh;
  });

  const cutsStore = useMemo(() => cutsDocStore(name, () => ({ get: () => getCuts(name), put: (d) => putCuts(name, d) })), [name]);
  const cutsState = useSyncExternalStore(cutsStore.subscribe, cutsStore.get);

  const [flow] = useState(
    // eslint-disable-next-line react-hooks/refs -- the flow keeps its callbacks and calls them (reload reads the latest refresh) only as an export goes on, never while rendering
    () =>
      new ExportFlow(
        {
          exportXml: (body) => exportXml(name, body.sequence_audio, body.target, body),
          mixRenderStatus: (id) => mixRenderStatus(name, id),
          flushMix: (identity) => saveQueue({ name, ...(identity ?? {}) }).flush(),
          premiereDefault: () => premiereDefault,
          premiereDefaultArrived: askPremiereDefault,
          sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
          reload: () => refreshRef.current(),
          setWaiting: (id) => (memory.waitingFor = id),
          handled: (id) => memory.handled.add(id),
        },
        (doc.pipeline_status as Reply | undefined)?.export === 'completed' ? 'done' : 'ready',
      ),
  );
  const flowState = useSyncExternalStore(flow.subscribe, flow.get);
  useEffect(() => () => flow.dispose(), [flow]);
  useEffect(() => {
    void askPremiereDefault();
    forgetCutsLayout(name);
  }, [name]);

  // the summary: on opening, on a new instance and when a job that changes it finishes
  useEffect(() => {
    let live = true;
    exportSummary(name, pendingInstances(saveKey({ name }))).then(
      (s) => {
        const inst = (s as ExportSummary).project_instance;
        if (!live || (inst != null && doc.project_instance != null && JSON.stringify(inst) !== instanceKey)) return;
        setSummary(s as ExportSummary);
      },
      () => {},
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- instanceKey stands for the document's instance: read again on a new instance, not on each edit of the document
  }, [name, instanceKey, summaryTick]);

  // with cuts: the cut document (for the strip) and the drops
  const hasCuts = (summary?.cuts ?? 0) > 0;
  useEffect(() => {
    if (!hasCuts) return;
    const s = cutsStore.get();
    if (!s.doc && !s.loading) void cutsStore.load();
    if ((summary?.drops ?? 0) > 0) getSessionBeatgrid(name).then((g) => setDrops(dropsOf(g)), () => setDrops([]));
  }, [hasCuts, summary?.drops, name, cutsStore]);

  // colours in the cut document but no colour note: the summary once more (once per summary key)
  const recheckKey = useRef<string | null>(null);
  useEffect(() => {
    const d = cutsState.doc;
    if (!summary || summary.color_note || !d) return;
    const color = d.color;
    const coloured = Object.keys(color?.cameras ?? {}).length > 0 || (color?.look?.length ?? 0) > 0;
    const key = JSON.stringify([name, summary.project_instance ?? null]);
    if (coloured && recheckKey.current !== key) {
      recheckKey.current = key;
      bumpSummary();
    }
  }, [cutsState.doc, summary, name]);

  // finished jobs
  const showJob = useCallback(
    (job: JobRecord, reload: boolean) => {
      memory.handled.add(job.id);
      const o = jobOutcome(job);
      setShownJob(job.id);
      if ('result' in o) {
        flow.showResult(o.result);
        if (reload) refreshRef.current();
      } else {
        memory.dismissed.add(job.id);
        flow.showError(o.text);
      }
    },
    [flow, memory],
  );
  useEffect(() => {
    const onDone = (e: Event) => {
      const d = (e as CustomEvent<JobsDoneDetail>).detail;
      if (!d || d.project !== name) return;
      const kind = d.kind ?? '';
      if (SUMMARY_KINDS.has(kind) && d.state === 'done') bumpSummary();
      if (['export.render', 'mix.render', 'cuts.generate', 'sync.run'].includes(kind)) bumpRender();
      if (kind === 'cuts.generate' || kind === 'sync.run') bumpSequences();
      if (kind === 'mix.render') flow.mixJobEnded(d.id, d.state, d.job?.error, (d.job?.result as Reply | undefined)?.reason, (d.job?.result as Reply | undefined)?.devices);
      if (kind === 'export.xml' && !flow.running && !memory.handled.has(d.id)) showJob({ ...d.job, id: d.id, state: d.state }, true);
    };
    const onResync = () => {
      bumpRender();
      bumpSequences();
    };
    window.addEventListener(JOBS_DONE, onDone);
    window.addEventListener(JOBS_RESYNC, onResync);
    return () => {
      window.removeEventListener(JOBS_DONE, onDone);
      window.removeEventListener(JOBS_RESYNC, onResync);
    };
  }, [name, flow, memory, showJob]);

  // on opening: the latest finished export, unless one still runs or it was dismissed
  useEffect(() => {
    let live = true;
    listProjectJobs(name).then(
      (r) => {
        if (!live || flow.running) return;
        const xml = (r?.jobs ?? []).filter((j) => j.kind === 'export.xml');
        if (xml.some((j) => !FINAL_STATES.has(j.state ?? ''))) return;
        const last = xml.filter((j) => typeof j.finished_at === 'number').sort((a, b) => b.finished_at! - a.finished_at!)[0];
        if (last && !memory.dismissed.has(last.id)) showJob(last, false);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [name, flow, memory, showJob]);

  const setOptions = (o: ExportOptions) => {
    setOptionsState(o);
    writeOptions(name, o);
  };

  const startExport = (target: Target, confirm: 'keep' | 'replace' | null = null) => {
    if (shownJob) memory.dismissed.add(shownJob);
    setShownJob(null);
    flow.clearResult();
    void flow.run({ target, options, summary, instanceKnown: doc.project_instance != null, confirm });
  };

  const runningJob = jobs.find((j) => j.kind === 'export.xml' && j.project === name && !FINAL_STATES.has(j.state ?? ''));
  let phase: Phase = flowState.phase;
  let progress: number | null = null;
  if (!flow.running && !flowState.result) {
    if (runningJob) {
      phase = 'exporting';
      progress = runningJob.progress;
    } else if (memory.waitingFor) phase = 'rendering';
  }
  const busy = flow.running || !!runningJob;
  const cameraCount = summary?.cameras ?? (Array.isArray(doc.cameras) ? doc.cameras.length : 0);
  const synced = (doc.sync_data as Reply | undefined)?.synced === true;
  const trackCount = Array.isArray(doc.tracks) ? doc.tracks.length : 0;
  const missing = missingPhases(synced, trackCount);
  const head = headerText(phase, flowState.result, missing);
  const result = phase === 'done' ? flowState.result : null;
  const pill = mixPill(result);
  const audio = audioLine(result);
  const cameras = useMemo(() => camerasOf(doc as Reply), [doc]);
  const fullCuts = cutsState.doc?.sequences.find((s) => s.id === FULL_SEQUENCE)?.cuts ?? [];
  const duration = summary?.duration_s ?? 0;
  const shots = hasCuts ? stripShots(fullCuts, duration, cameras.map((c) => c.id)) : [];

  return (
    <section className="screen export" data-screen="export" data-phase={phase}>
      <header className="export-header">
        <div>
          <h2>{head.title}</h2>
          <p className="export-line">{head.line}</p>
          {progress !== null && (
            <div className="export-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(progress * 100)}>
              <span style={{ width: `${Math.round(progress * 100)}%` }} />
            </div>
          )}
        </div>
        <div className="export-pills">
          {phase === 'ready' && missing.length > 0 && (
            <span className="pill warn" title={SKIPPED_TOOLTIP}>
              {missing.join(', ')} skipped
            </span>
          )}
          {pill && (
            <span className="pill warn" title={pill.tooltip}>
              {pill.text}
            </span>
          )}
          {audio && <span className="pill">{audio}</span>}
        </div>
      </header>

      {summary && (
        <ul className="export-figures" aria-label="Project figures">
          {figures({ summary, audioTracks: Array.isArray(doc.audio_sources) ? doc.audio_sources.length : 0, tracks: trackCount, crowd: flags.crowd, project: projectFigures(doc) }).map((f) => (
            <li key={f.label} className={f.warn ? 'warn' : undefined}>
              <span className="figure-value">{f.value}</span>
              <span className="figure-label">{f.label}</span>
              <span className="figure-detail">{f.detail}</span>
            </li>
          ))}
        </ul>
      )}
      {hasCuts && shots.length > 0 && <EditStrip shots={shots} drops={dropTicks(drops, duration)} duration={duration} />}

      <div className="export-targets" {...tourTarget('export.run')}>
        {(['premiere', 'resolve'] as const).map((t) => (
          <TargetButton
            key={t}
            target={t}
            generating={flowState.running === t}
            busy={busy}
            unavailable={cameraCount === 0 ? NO_CAMERA_TOOLTIP : null}
            onOpen={(from) => {
              setDialogFrom(from);
              setDialog(t);
            }}
          />
        ))}
      </div>

      {flowState.error && (
        <p className="export-error" role="alert">
          {flowState.error}
        </p>
      )}
      {result?.output_path && <Outcome result={result} />}
      {result?.target === 'resolve' && hasCuts && <ResolveSteps result={result} cameraColor={summary?.color_note ? options.cameraColor : true} />}

      <RenderSection name={name} doc={doc} summary={summary} busy={busy} crowd={flags.crowd} autoReframe={flags.autoReframe} tick={renderTick} sequencesTick={sequencesTick} onStarted={bumpRender} />

      {dialog && (
        <OptionsDialog
          target={dialog}
          options={options}
          colorNote={!!summary?.color_note}
          hasCuts={hasCuts}
          from={dialogFrom}
          onChange={setOptions}
          onClose={() => setDialog(null)}
          onExport={() => {
            setDialog(null);
            startExport(dialog);
          }}
        />
      )}
      {flowState.stems && (
        <StemsDialog
          target={flowState.stems.target}
          devices={flowState.stems.devices}
          onClose={() => flow.dismissStems()}
          onChoose={(c) => startExport(flowState.stems!.target, c)}
        />
      )}
    </section>
  );
}

/**
 * An export's button: held (keeping the focus, taking no press) while an export runs, and
 * unavailable (the same, said disabled) with the reason as its title while the project has nothing
 * to export.
 */
function TargetButton({ target, generating, busy, unavailable, onOpen }: { target: Target; generating: boolean; busy: boolean; unavailable: string | null; onOpen: (from: DOMRect) => void }) {
  const label = target === 'premiere' ? 'Export for Premiere' : 'Export for DaVinci Resolve';
  return (
    <button
      type="button"
      className={`export-target ${target}`}
      aria-haspopup="dialog"
      {...busyControl(busy, unavailable !== null)}
      title={busy ? BUSY_TOOLTIP : (unavailable ?? (target === 'resolve' ? 'A real multicam for DaVinci Resolve, one file per timeline' : undefined))}
      onClick={(e) => onOpen(e.currentTarget.getBoundingClientRect())}
    >
      {generating ? 'Generating…' : label}
    </button>
  );
}

function EditStrip({ shots, drops, duration }: { shots: Shot[]; drops: number[]; duration: number }) {
  const ref = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const c = ref.current;
    const g = c?.getContext('2d');
    if (!c || !g) return;
    const w = c.width;
    const h = c.height;
    g.clearRect(0, 0, w, h);
    const tints = ['#f2b84b', '#5aa9f0', '#e5678f', '#6fcf97', '#a78bfa'];
    for (const s of shots) {
      g.fillStyle = tints[s.tint];
      const x0 = (s.start / duration) * w;
      const x1 = (s.end / duration) * w;
      g.fillRect(x0, 6, Math.max(1, x1 - x0 - 1), h - 12);
    }
    g.fillStyle = '#ffffff';
    for (const t of drops) g.fillRect(Math.round((t / duration) * w) - 1, 0, 2, h);
  }, [shots, drops, duration]);
  return <canvas ref={ref} className="export-strip" width={1600} height={40} aria-label={`Edit: ${shots.length} shots`} data-shots={shots.length} data-drops={drops.length} />;
}

function Outcome({ result }: { result: ExportResult }) {
  // the Premiere project when one was written for a Premiere export, else the output
  const reveal = result.target !== 'resolve' && result.prproj_path && !result.prproj_skipped ? result.prproj_path : result.output_path!;
  return (
    <div className="export-outcome">
      {result.prproj_skipped ? (
        <p>The Premiere project could not be written. Import premiere/export.xml instead.</p>
      ) : (
        <p>
          Saved to <span className="mono">{result.output_path}</span>
        </p>
      )}
      <button type="button" onClick={() => void revealPath(reveal).catch(() => {})}>
        Reveal in file manager
      </button>
    </div>
  );
}

function OptionsDialog(props: {
  target: Target;
  options: ExportOptions;
  colorNote: boolean;
  hasCuts: boolean;
  /** the button it grows out of */
  from: DOMRect | null;
  onChange: (o: ExportOptions) => void;
  onClose: () => void;
  onExport: () => void;
}) {
  const { target, options: o, onChange, from } = props;
  // the panel grows out of its button: it starts at the button's centre, small
  const probe = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => {
    const panel = probe.current?.closest('.modal') as HTMLElement | null;
    if (!panel || !from) return;
    const r = panel.getBoundingClientRect();
    panel.style.setProperty('--grow-dx', `${from.left + from.width / 2 - (r.left + r.width / 2)}px`);
    panel.style.setProperty('--grow-dy', `${from.top + from.height / 2 - (r.top + r.height / 2)}px`);
  }, [from]);
  const shownVersion = o.premiereVersion ?? asPremiereVersion(premiereDefault) ?? 2027;
  const radio = (group: string, checked: boolean, label: string, onPick: () => void) => (
    <label className="export-choice">
      <input type="radio" name={group} checked={checked} onChange={onPick} /> {label}
    </label>
  );
  const check = (checked: boolean, label: string, onPick: (v: boolean) => void) => (
    <label className="export-choice">
      <input type="checkbox" checked={checked} onChange={(e) => onPick(e.target.checked)} /> {label}
    </label>
  );
  return (
    <Dialog title={target === 'premiere' ? 'Export for Premiere' : 'Export for DaVinci Resolve'} onClose={props.onClose} className="export-options">
      <span ref={probe} hidden />
      <fieldset>
        <legend>Sequence audio</legend>
        {radio('audio', o.sequenceAudio === 'raw', 'Original stems, as recorded', () => onChange({ ...o, sequenceAudio: 'raw' }))}
        {radio('audio', o.sequenceAudio === 'auto', "Mixed stems, from the mix engine's render", () => onChange({ ...o, sequenceAudio: 'auto' }))}
      </fieldset>
      <fieldset>
        <legend>Markers</legend>
        {check(o.trackMarkers, 'Track markers', (v) => onChange({ ...o, trackMarkers: v }))}
        {check(o.dropMarkers, 'Drop markers', (v) => onChange({ ...o, dropMarkers: v }))}
        <p className="hint">Tracks are named and sit on their first drop. Drops are numbered by track.</p>
        {target === 'resolve' && (
          <>
            <p className="hint">In Resolve, choose Workspace &gt; Scripts &gt; Ruxo Import: it brings in every timeline, sorted into bins, and adds the markers automatically.</p>
            <p className="hint">Wait for the Ruxo Import message before you click in the Media Pool.</p>
          </>
        )}
      </fieldset>
      {props.colorNote && (
        <fieldset>
          <legend>Camera color</legend>
          <label className="export-choice">
            <input type="checkbox" role="switch" checked={o.cameraColor} onChange={(e) => onChange({ ...o, cameraColor: e.target.checked })} /> {o.cameraColor ? 'On' : 'Off'}
          </label>
          <p className="hint">
            {o.cameraColor
              ? 'The Premiere project gets the color from Cuts. DaVinci Resolve gets one LUT per camera in davinci/luts.'
              : 'Premiere and DaVinci Resolve get the footage as shot. Zoom, rotation and reframe stay.'}
          </p>
        </fieldset>
      )}
      {target === 'premiere' && (
        <fieldset>
          <legend>Premiere version</legend>
          {PREMIERE_VERSIONS.map((v) => radio('version', shownVersion === v, String(v), () => onChange({ ...o, premiereVersion: v })))}
          <p className="hint">Premiere 2025 or earlier: import premiere/export.xml, without multicam.</p>
        </fieldset>
      )}
      {target === 'resolve' && props.hasCuts && (
        <p className="hint">One file per timeline in the davinci folder: import Auto cut to start from Ruxo's edit, or Multicam to cut it yourself from the start.</p>
      )}
      <div className="modal-actions">
        <button type="button" onClick={props.onClose}>
          Cancel
        </button>
        <button type="button" onClick={props.onExport}>
          Export
        </button>
      </div>
    </Dialog>
  );
}

export const SHOWN_DEVICES = 4;

function StemsDialog({ target, devices, onClose, onChoose }: { target: Target; devices: string[]; onClose: () => void; onChoose: (c: 'keep' | 'replace') => void }) {
  const keep = useRef<HTMLButtonElement>(null);
  const rest = devices.length - SHOWN_DEVICES;
  return (
    <Dialog title="Replace the stems used by your edit?" onClose={onClose} initialFocus={keep} className="export-stems" role="alertdialog">
      <p>{TARGET_NAME[target]} will relink to the new audio; the old stems are not kept.</p>
      <ul className="export-devices">
        {devices.slice(0, SHOWN_DEVICES).map((d) => (
          <li key={d}>{d}</li>
        ))}
        {rest > 0 && <li>+ {rest} more</li>}
      </ul>
      <div className="modal-actions">
        <button type="button" ref={keep} onClick={() => onChoose('keep')}>
          Keep current
        </button>
        <button type="button" onClick={() => onChoose('replace')}>
          Replace
        </button>
      </div>
    </Dialog>
  );
}

