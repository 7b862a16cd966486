// The toast stack: finished jobs of the open project (or of none), notices, and the audio
// conform summary. Bottom of the window, newest last.
import { useEffect, useEffectEvent, useRef, useState, useSyncExternalStore } from 'react';
import { revealPath } from '../api/client';
import { useJobs } from '../live/JobsProvider';
import { JOBS_DONE, JOBS_RESYNC, NOTICE, type JobsDoneDetail } from '../live/events';
import { sounds } from '../live/sounds';
import type { Tab } from '../shell/types';
import { ConformCounter } from './conformCounter';
import { ToastStore } from './toastStore';
import { jobToast, noticeToast, type Toast } from './toastTexts';
import './notify.css';

function ToastView({ t, store, onTab }: { t: Toast; store: ToastStore; onTab: (tab: Tab) => void }) {
  const activate = () => {
    if (!window.getSelection()?.isCollapsed) return;
    if (t.action === 'reveal' && t.path) revealPath(t.path).catch((e) => console.warn('[toast] reveal failed:', e));
    else if (t.tab) onTab(t.tab);
    store.close(t.id);
  };
  const opens = !!(t.action || t.tab);
  return (
    // eslint-disable-next-line jsx-a11y/click-events-have-key-events, jsx-a11y/no-noninteractive-element-interactions -- the toast's text is a button whose press (a click, Enter or Space) comes here; the rest of the toast takes the mouse alone and stays plain text, so its error can be selected for copying
    <li
      className={`toast tone-${t.tone}${opens ? ' clickable' : ''}`}
      data-kind={t.kind}
      onMouseEnter={() => store.hold(t.id)}
      onMouseLeave={() => store.release(t.id)}
      onClick={activate}
    >
      <div className="toast-text">
        {opens ? (
          <button type="button" className="toast-open">
            {t.text}
          </button>
        ) : (
          <div>{t.text}</div>
        )}
        {t.error && <div className="toast-error">{t.error}</div>}
      </div>
      <button
        type="button"
        className="toast-close"
        aria-label="Close"
        onClick={(e) => {
          e.stopPropagation();
          store.close(t.id);
        }}
      >
        ×
      </button>
    </li>
  );
}

export function Toasts({ project, onTab }: { project: string | null; onTab: (tab: Tab) => void }) {
  const [store] = useState(() => new ToastStore());
  const [conform] = useState(() => new ConformCounter());
  const toasts = useSyncExternalStore(
    (l) => store.subscribe(l),
    () => store.snapshot(),
  );
  const { jobs, store: jobsStore } = useJobs();
  const listRef = useRef<HTMLOListElement>(null);

  useEffect(() => () => store.dispose(), [store]);

  // the conform summary once no conform job is left in the store
  const summarise = useEffectEvent(() => {
    const left = jobsStore.get().jobs.filter((j) => j.kind === 'conform.audio').length;
    const t = conform.summary(left);
    if (t) store.push(t);
  });

  // read with the project open when the event comes
  const onDone = useEffectEvent((e: Event) => {
    const d = (e as CustomEvent<JobsDoneDetail>).detail;
    if (!d?.job) return;
    // on Home only jobs of no project; in a project, its own and those of no project
    if (d.project !== null && d.project !== project) return;
    if (d.kind === 'conform.audio') {
      conform.finished(d.state, d.project);
      setTimeout(() => summarise(), 0);
      return;
    }
    const t = jobToast({ ...d.job, kind: d.kind, state: d.state, label: d.label ?? d.job.label });
    if (!t) return;
    if (project === null) t.tab = null;
    store.push(t);
    if (t.tone === 'error') sounds().play('error');
  });
  const onNotice = useEffectEvent((e: Event) => {
    const t = noticeToast((e as CustomEvent).detail ?? {}, project);
    if (t) store.push(t);
  });

  useEffect(() => {
    const done = (e: Event) => onDone(e);
    const notice = (e: Event) => onNotice(e);
    const onResync = () => conform.reset();
    window.addEventListener(JOBS_DONE, done);
    window.addEventListener(NOTICE, notice);
    window.addEventListener(JOBS_RESYNC, onResync);
    return () => {
      window.removeEventListener(JOBS_DONE, done);
      window.removeEventListener(NOTICE, notice);
      window.removeEventListener(JOBS_RESYNC, onResync);
    };
  }, [conform]);

  const conformLeft = jobs.filter((j) => j.kind === 'conform.audio').length;
  useEffect(() => summarise(), [conformLeft]);

  useEffect(() => {
    const el = listRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [toasts.length]);

  return (
    <ol ref={listRef} className="toasts" aria-live="polite">
      {toasts.map((t) => (
        <ToastView key={t.id} t={t} store={store} onTab={onTab} />
      ))}
    </ol>
  );
}
