// The top bar (project, Job Center, phase tabs, mini player, media) and the status bar.
import { Check, Pause, Play } from '../kit/icons';
import { sourcesOfflineText } from '../notify/media/mediaTexts';
import { useLayoutEffect, useState, type ReactNode } from 'react';
import { unavailableControl } from '../kit/busy';
import { useRefMap } from '../kit/Dialog';
import { FitText } from '../kit/FitText';
import { formatBytes, formatPillTime } from '../lib/format';
import { tabMarks, trackCounts, projectSize } from './tabs';
import { TABS, type ProjectDocument, type Tab } from './types';

export interface MiniPlayerView {
  playing: boolean;
  title: string;
  artist?: string | null;
  /** seconds */
  position: number;
  /** 0..1 */
  progress: number;
}

/** The thread's width: progress in percent with one decimal. */
export function threadWidth(progress: number): string {
  const p = Number.isFinite(progress) ? Math.min(100, Math.max(0, progress * 100)) : 0;
  return `${p.toFixed(1)}%`;
}

export function MiniPlayerPill(props: { view: MiniPlayerView; audioDisabled: string | null; onToggle: () => void; onBack: () => void }) {
  const { view, audioDisabled, onToggle, onBack } = props;
  const tip = audioDisabled ?? (view.title && view.artist ? `${view.title} · ${view.artist}` : view.title);
  return (
    <div className="mini-pill" data-hours={view.position >= 3600 ? '' : undefined}>
      <button type="button" className="mini-toggle" onClick={onToggle} aria-label={view.playing ? 'Pause' : 'Play'} title={view.playing ? 'Pause' : 'Play'}>
        {view.playing ? <Pause aria-hidden="true" weight="fill" /> : <Play aria-hidden="true" weight="fill" />}
      </button>
      <button type="button" className="mini-back" aria-label="Back to Audio" title={tip} onClick={audioDisabled ? undefined : onBack} {...unavailableControl(!!audioDisabled)}>
        <span className="mini-title">{view.title}</span> <span className="mono">{formatPillTime(view.position)}</span>
      </button>
      <div className="mini-thread" style={{ width: threadWidth(view.progress) }} />
    </div>
  );
}

export interface TopBarProps {
  doc: ProjectDocument;
  tab: Tab;
  onTab: (t: Tab) => void;
  onProjects: () => void;
  onMedia: () => void;
  ingestActive: boolean;
  busy: boolean;
  jobCenter?: ReactNode;
  miniPlayer?: ReactNode;
  /** title of what plays on the Audio tab, when the mini player plays */
  playing?: { title: string; progress: number } | null;
}

export function TopBar(props: TopBarProps) {
  const { doc, tab, onTab, onProjects, onMedia, ingestActive, busy, jobCenter, miniPlayer, playing } = props;
  const refs = useRefMap<Tab>();
  const [pill, setPill] = useState<{ left: number; width: number } | null>(null);
  const marks = TABS.map((t) => ({ tab: t, ...tabMarks(t, doc, ingestActive) }));
  const offlineSources = (Array.isArray(doc.sources) ? doc.sources : []).filter((x: { presence?: string } | null) => x?.presence === 'missing').length;
  const enabled = marks.filter((m) => !m.disabled).map((m) => m.tab);

  useLayoutEffect(() => {
    const el = refs.map.get(tab);
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the pill takes the place the chosen tab was laid out at, known only once it is committed, and moves before the paint
    setPill(el ? { left: el.offsetLeft, width: el.offsetWidth } : null);
  }, [refs.map, tab, doc]);

  const focusTab = (t: Tab | undefined) => t && refs.map.get(t)?.focus();
  const onKey = (e: React.KeyboardEvent) => {
    const current = enabled.indexOf(document.activeElement?.getAttribute('data-tab') as Tab);
    const at = current < 0 ? Math.max(0, enabled.indexOf(tab)) : current;
    let next: Tab | undefined;
    if (e.key === 'ArrowRight') next = enabled[(at + 1) % enabled.length];
    else if (e.key === 'ArrowLeft') next = enabled[(at - 1 + enabled.length) % enabled.length];
    else if (e.key === 'Home') next = enabled[0];
    else if (e.key === 'End') next = enabled[enabled.length - 1];
    else return;
    e.preventDefault();
    focusTab(next);
  };

  return (
    <header className="top-bar" aria-busy={busy}>
      <div className="top-left">
        <button type="button" className="projects-btn" aria-label="Back to projects" title="Back to projects" onClick={onProjects}>
          Projects <span aria-hidden="true">/</span>
        </button>
        <FitText className="project-name" text={doc.name} />
        <FitText className="track-counts" text={trackCounts(doc)} title={null} />
        {ingestActive && <span className="pulse-dot" aria-hidden="true" />}
      </div>
      <div className="top-middle">
        {jobCenter}
        {/* eslint-disable-next-line jsx-a11y/interactive-supports-focus -- the arrow keys bubble up from the tabs, each a focusable button: the list itself takes no focus */}
        <div role="tablist" aria-label="Phases" className="phase-tabs" onKeyDown={onKey}>
          {pill && <div className="tab-pill" style={{ transform: `translateX(${pill.left}px)`, width: pill.width }} aria-hidden="true" />}
          {marks.map((m) => {
            const isPlaying = m.tab === 'Audio' && !!playing;
            const states = [m.running ? 'running' : '', isPlaying ? 'playing' : ''].filter(Boolean).join(', ');
            return (
              <button
                key={m.tab}
                ref={refs.bind(m.tab)}
                type="button"
                role="tab"
                data-tab={m.tab}
                aria-selected={tab === m.tab}
                aria-disabled={m.disabled ? true : undefined}
                aria-label={states ? `${m.tab}, ${states}` : m.tab}
                tabIndex={tab === m.tab ? 0 : -1}
                title={m.disabled ?? (isPlaying ? `Playing: ${playing!.title}` : undefined)}
                className={`phase-tab${tab === m.tab ? ' active' : ''}`}
                onClick={() => !m.disabled && onTab(m.tab)}
              >
                {m.tab}
                {m.done && <Check className="tick" aria-hidden="true" weight="bold" />}
                {m.running && <span className="run-dot" aria-hidden="true" />}
                {isPlaying && (
                  <>
                    <span className="wave" aria-hidden="true" />
                    <span className="tab-thread" style={{ width: threadWidth(playing!.progress) }} />
                  </>
                )}
              </button>
            );
          })}
        </div>
      </div>
      <div className="top-right">
        {miniPlayer}
        <button type="button" className="media-btn" data-tour="topbar.media" aria-haspopup="dialog" title={sourcesOfflineText(offlineSources)} onClick={onMedia}>
          Media
          {offlineSources > 0 && <span className="media-dot" aria-hidden="true" />}
        </button>
      </div>
    </header>
  );
}

export function StatusBar(props: {
  doc: ProjectDocument;
  onReveal: () => void;
  onShortcuts: () => void;
  onReport: () => void;
  devMode: boolean;
  profileOn: boolean;
  onProfile: () => void;
}) {
  const { doc, onReveal, onShortcuts, onReport, devMode, profileOn, onProfile } = props;
  return (
    <footer className="status-bar">
      <button type="button" title="Open project in file manager" onClick={onReveal}>
        Open
      </button>
      <span className="size">
        <span className="mono">{formatBytes(projectSize(doc))}</span> project
      </span>
      {typeof doc.volume_free_bytes === 'number' && (
        <span className="size">
          <span className="mono">{formatBytes(doc.volume_free_bytes)}</span> free{doc.volume_name ? ` on ${doc.volume_name}` : ''}
        </span>
      )}
      <span className="spacer" />
      <HelpButtons onShortcuts={onShortcuts} onReport={onReport} />
      {devMode && (
        <button type="button" className="dev-toggle" aria-pressed={profileOn} title="Developer timing profile (dev mode only)" onClick={onProfile}>
          <span className="dev-mark">Dev</span> Profile
        </button>
      )}
    </footer>
  );
}

/** "Shortcuts" and "Report a bug", on Home and in the status bar. */
export function HelpButtons({ onShortcuts, onReport }: { onShortcuts: () => void; onReport: () => void }) {
  return (
    <>
      <button type="button" aria-haspopup="dialog" onClick={onShortcuts}>
        Shortcuts
      </button>
      <button type="button" aria-haspopup="dialog" onClick={onReport}>
        Report a bug
      </button>
    </>
  );
}
