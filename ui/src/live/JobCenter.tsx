// The Job Center: the round button left of the tabs with its mascot and progress arc, and the
// popover listing the running and recently finished background jobs.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { useJobs, useJobsProjectName } from './JobsProvider';
import {
  Batch,
  CANCEL_ARMED_TOOLTIP,
  CANCEL_ARM_MS,
  CONFORM_TOOLTIP,
  MOOD_OVERRIDE_KEY,
  buttonLabel,
  cancelArmedLabel,
  conformTitle,
  doneMoodEnds,
  isActive,
  metaLine,
  moodOf,
  moodText,
  percent,
  rowTitle,
  shownProgress,
  type BatchState,
  type Mood,
} from './jobCenter';
import type { StoreJob } from './jobsStore';
import { SOUNDS_TOOLTIP_OFF, SOUNDS_TOOLTIP_ON, sounds } from './sounds';
import { usePopup } from '../kit/menu';
import './jobCenter.css';

function readOverride(): string | null {
  try {
    return localStorage.getItem(MOOD_OVERRIDE_KEY);
  } catch {
    return null;
  }
}

/** True while the window is visible and focused: the mascot moves only then. */
function useWindowAwake(): boolean {
  const [awake, setAwake] = useState(() => document.visibilityState === 'visible' && document.hasFocus());
  useEffect(() => {
    const update = () => setAwake(document.visibilityState === 'visible' && document.hasFocus());
    document.addEventListener('visibilitychange', update);
    window.addEventListener('focus', update);
    window.addEventListener('blur', update);
    return () => {
      document.removeEventListener('visibilitychange', update);
      window.removeEventListener('focus', update);
      window.removeEventListener('blur', update);
    };
  }, []);
  return awake;
}

function useSoundsOn(): boolean {
  const gate = sounds();
  return useSyncExternalStore(
    (l) => gate.subscribe(() => l()),
    () => gate.enabled(),
  );
}

/** The head in its kennel under the progress arc; the mood sets face and motion. */
export function Mascot({ mood, progress, indeterminate, paused }: { mood: Mood; progress: number | null; indeterminate: boolean; paused: boolean }) {
  const arc = Math.PI * 15; // half circle of radius 15
  const filled = indeterminate ? 0.3 : (progress ?? 0);
  return (
    <svg className="jc-mascot" data-mood={mood} data-paused={paused ? 'true' : undefined} viewBox="0 0 40 40" aria-hidden="false">
      <path className="jc-arc-track" d="M5 24 A15 15 0 0 1 35 24" />
      <path
        className={indeterminate ? 'jc-arc jc-arc-moving' : 'jc-arc'}
        d="M5 24 A15 15 0 0 1 35 24"
        strokeDasharray={`${filled * arc} ${arc}`}
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={indeterminate ? undefined : (percent(progress) ?? 0)}
      />
      <path className="jc-kennel" d="M9 36 V26 L20 18 L31 26 V36 Z" />
      <g className="jc-head">
        <circle cx="20" cy="29" r="6" />
        {mood === 'sleep' ? (
          <path className="jc-eyes" d="M16.5 28.5 h2 M21.5 28.5 h2" />
        ) : mood === 'done' ? (
          <path className="jc-eyes" d="M16.5 29 q1 -1.5 2 0 M21.5 29 q1 -1.5 2 0" />
        ) : (
          <g className="jc-eyes">
            <circle cx="17.5" cy={mood === 'work' ? 29.5 : 28.5} r={mood === 'error' ? 1.3 : 0.9} />
            <circle cx="22.5" cy={mood === 'work' ? 29.5 : 28.5} r={mood === 'error' ? 1.3 : 0.9} />
          </g>
        )}
      </g>
      {mood === 'sleep' && (
        <g className="jc-z">
          <path d="M27 14 h3 l-3 3 h3" />
          <path d="M31 9 h2.5 l-2.5 2.5 h2.5" />
          <path d="M34 5 h2 l-2 2 h2" />
        </g>
      )}
      {mood === 'done' && <path className="jc-badge jc-tick" d="M30 31 l2 2 l4 -4" />}
      {mood === 'ask' && <circle className="jc-badge jc-pulse" cx="33" cy="30" r="3" />}
      {mood === 'error' && <text className="jc-badge jc-bang" x="32" y="34">!</text>}
    </svg>
  );
}

function JobRow({ job, armed, onCancel }: { job: StoreJob; armed: boolean; onCancel: (j: StoreJob) => void }) {
  const pct = percent(job.progress);
  const conform = job.kind === 'conform.audio';
  return (
    <li className="jc-row" data-job-id={job.id} title={conform ? CONFORM_TOOLTIP : undefined}>
      <div className="jc-row-head">
        <span className="jc-row-label">{rowTitle(job)}</span>
        {job.cancellable && !conform && (
          <button
            type="button"
            className="jc-cancel"
            data-armed={armed ? 'true' : undefined}
            title={armed ? CANCEL_ARMED_TOOLTIP : undefined}
            aria-label={armed ? cancelArmedLabel(job.label) : undefined}
            onClick={() => onCancel(job)}
          >
            {armed ? 'Confirm?' : 'Cancel'}
          </button>
        )}
      </div>
      <div
        className={pct === null ? 'jc-bar jc-bar-indeterminate' : 'jc-bar'}
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={pct ?? undefined}
      >
        <span style={pct === null ? undefined : { width: `${pct}%` }} />
      </div>
      <div className="jc-meta">{metaLine(job)}</div>
    </li>
  );
}

function ConformRow({ members, armedId, onCancel }: { members: StoreJob[]; armedId: string | null; onCancel: (j: StoreJob) => void }) {
  const [open, setOpen] = useState(false);
  const [batch] = useState(() => new Batch((j) => j.kind === 'conform.audio'));
  const state = batch.update(members);
  const running = members.find((j) => j.state === 'running' || j.state === undefined);
  const title = conformTitle(members, state);
  const pct = percent(state.size ? state.progress : null);
  const meta = running ? metaLine(running).split(' · ')[0] : `${members.length} clips`;
  return (
    <li className="jc-row jc-family" title={CONFORM_TOOLTIP}>
      <div className="jc-row-head">
        <span className="jc-row-label">{title}</span>
        <button type="button" className="jc-details" onClick={() => setOpen(!open)}>
          {open ? 'Hide' : 'Details'}
        </button>
      </div>
      <div className={pct === null ? 'jc-bar jc-bar-indeterminate' : 'jc-bar'} role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct ?? undefined}>
        <span style={pct === null ? undefined : { width: `${pct}%` }} />
      </div>
      <div className="jc-meta">{[meta, pct === null ? '' : `${pct}%`].filter(Boolean).join(' · ')}</div>
      {open && (
        <ul className="jc-members">
          {members.map((j) => (
            <JobRow key={j.id} job={j} armed={armedId === j.id} onCancel={onCancel} />
          ))}
        </ul>
      )}
    </li>
  );
}

export function JobCenter({ needsYou = 0 }: { needsYou?: number }) {
  const { jobs, recent, store } = useJobs();
  const project = useJobsProjectName();
  const [armedId, setArmedId] = useState<string | null>(null);
  // Escape first disarms an armed cancel, then closes; a closed popover counts its jobs as seen
  const { open, toggle, buttonRef, panelProps } = usePopup({
    onEscape: () => {
      if (armedId === null) return false;
      setArmedId(null);
      return true;
    },
    onClose: () => {
      setArmedId(null);
      store.markSeen();
    },
  });
  const [now, setNow] = useState(() => Date.now());
  const awake = useWindowAwake();
  const soundsOn = useSoundsOn();

  // the batch follows the jobs list as it changes; a new project starts a new one
  const [batcher] = useState(() => new Batch());
  const [seen, setSeen] = useState<{ project: typeof project; jobs: StoreJob[]; batch: BatchState } | null>(null);
  let batch: BatchState;
  if (seen && seen.project === project && seen.jobs === jobs) batch = seen.batch;
  else {
    if (seen && seen.project !== project) batcher.reset();
    batch = seen && seen.jobs === jobs ? seen.batch : batcher.update(jobs);
    setSeen({ project, jobs, batch });
  }
  const shown = shownProgress(batch, jobs);
  const mood = moodOf({ jobs, recent, needsYou, now, override: readOverride() });
  const active = jobs.filter(isActive);

  // the "done" mood lasts 3 s after the latest successful finish
  useEffect(() => {
    const ends = doneMoodEnds(recent, Date.now());
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the clock is read as the finished list changes, so the mood is judged at that moment; the timer below moves it on
    setNow(Date.now());
    if (ends === null) return;
    const t = setTimeout(() => setNow(Date.now()), ends - Date.now() + 1);
    return () => clearTimeout(t);
  }, [recent]);

  // an armed cancel lapses after 5 s
  useEffect(() => {
    if (armedId === null) return;
    const t = setTimeout(() => setArmedId(null), CANCEL_ARM_MS);
    return () => clearTimeout(t);
  }, [armedId]);

  const onCancel = (j: StoreJob) => {
    if (j.kind === 'ingest.copy' && armedId !== j.id) {
      setArmedId(j.id);
      return;
    }
    setArmedId(null);
    void j.cancel?.();
  };

  const label = buttonLabel(batch, shown, jobs, recent);
  const indeterminate = shown === null && jobs.length > 0;
  const conform = jobs.filter((j) => j.kind === 'conform.audio');
  const folded = conform.length > 1;
  const rows = folded ? jobs.filter((j) => j.kind !== 'conform.audio') : jobs;
  const pct = percent(shown);

  return (
    <div className="job-center">
      <button
        ref={buttonRef}
        type="button"
        className="jc-button"
        aria-label={label}
        aria-haspopup="dialog"
        aria-expanded={open}
        title={batch.size > 1 ? label : undefined}
        onClick={toggle}
      >
        <Mascot mood={mood} progress={shown} indeterminate={indeterminate} paused={!awake} />
        {recent.length > 0 && <span className="jc-dot" data-testid="jc-dot" />}
      </button>
      {open && (
        <div {...panelProps} className="jc-popover" aria-label="Background jobs">
          <div className="jc-band">
            <Mascot mood={mood} progress={shown} indeterminate={indeterminate} paused={!awake} />
            <div>
              <div className="jc-headline">{pct !== null && jobs.length > 0 ? `${pct}%` : moodText(mood, active.length)}</div>
              <div className="jc-subline">
                {batch.size > 1 ? `${batch.done} of ${batch.size} jobs` : `${active.length} ${active.length === 1 ? 'job' : 'jobs'} running`}
              </div>
            </div>
          </div>
          <ul className="jc-rows">
            {folded && <ConformRow members={conform} armedId={armedId} onCancel={onCancel} />}
            {rows.map((j) => (
              <JobRow key={j.id} job={j} armed={armedId === j.id} onCancel={onCancel} />
            ))}
          </ul>
          <button
            type="button"
            className="jc-sounds"
            aria-pressed={soundsOn}
            title={soundsOn ? SOUNDS_TOOLTIP_ON : SOUNDS_TOOLTIP_OFF}
            onClick={() => sounds().setEnabled(!soundsOn)}
          >
            {soundsOn ? 'Sounds on' : 'Sounds off'}
          </button>
          {recent.length > 0 && (
            <ul className="jc-recent">
              {recent
                .slice()
                .reverse()
                .map((r) => (
                  <li key={r.id} data-ok={r.outcome.ok ? 'true' : 'false'}>
                    <span className="jc-recent-dot" />
                    {r.outcome.message || r.label}
                  </li>
                ))}
            </ul>
          )}
        </div>
      )}
    </div>
  );
}
