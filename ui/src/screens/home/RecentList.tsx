// The recent projects: present ones, the offline ones behind a toggle, covers retried. Only the
// rows near the visible part of the column are rendered (measured once shown, estimated
// before), and a refresh re-renders only the rows that changed.
import { memo, useEffect, useId, useLayoutEffect, useRef, useState } from 'react';
import type { BackendUrl } from '../../api/backend';
import type { ProjectCard } from '../../shell/projectList';
import { ROW_ESTIMATE_PX, coverAddress, coverFailed, offlineToggle, refreshCovers, rowBadge, rowLine, rowWindow, sortRecent, type CoverEntry } from './recent';
import { unavailableControl } from '../../kit/busy';
import { useInPlaceConfirm } from '../../kit/confirm';

export interface RowActions {
  open(name: string): void;
  reveal(name: string): void;
  locate(name: string): void;
  remove(name: string): void;
}

interface RowProps {
  p: ProjectCard;
  cover: BackendUrl | null;
  onCoverError: (name: string) => void;
  actions: RowActions;
  error: string | null;
}

function sameCard(a: ProjectCard, b: ProjectCard): boolean {
  for (const k of Object.keys(a) as (keyof ProjectCard)[]) if (a[k] !== b[k]) return false;
  return Object.keys(a).length === Object.keys(b).length;
}

// the callbacks are stable (see RecentList); a refreshed list gives equal rows new objects
const sameRow = (a: RowProps, b: RowProps) => a.cover === b.cover && a.error === b.error && a.actions === b.actions && a.onCoverError === b.onCoverError && sameCard(a.p, b.p);

const Row = memo(function Row({ p, cover, onCoverError, actions, error }: RowProps) {
  const { asking, bindAsker, bindSafe, ask, cancel, done } = useInPlaceConfirm();
  // the remove buttons of the rows are told apart by the project they remove
  const nameId = useId();
  const badge = rowBadge(p);
  const stop = (f: () => void) => (e: React.MouseEvent) => {
    e.stopPropagation();
    f();
  };
  return (
    <li className={`recent-row${p.missing ? ' missing' : ''}`} data-project={p.name}>
      <button type="button" className="recent-open" {...unavailableControl(p.missing)} onClick={() => actions.open(p.name)}>
        <span className="recent-cover">{cover && <img src={cover} alt="" onError={() => onCoverError(p.name)} />}</span>
        <span className="recent-text">
          <span className="recent-name" id={nameId}>
            {p.name}
          </span>
          <span className="recent-line">{rowLine(p)}</span>
        </span>
      </button>
      {badge && <span className={`badge badge-${badge.replaceAll(' ', '-').toLowerCase()}`}>{badge}</span>}
      {error && (
        <span className="recent-error" role="alert">
          {error}
        </span>
      )}
      <div className="recent-actions">
        {p.missing ? (
          <button type="button" onClick={stop(() => actions.locate(p.name))}>
            Locate…
          </button>
        ) : (
          <button type="button" onClick={stop(() => actions.reveal(p.name))}>
            Open in file manager
          </button>
        )}
        {asking ? (
          <>
            <button type="button" className="danger" onClick={stop(() => (done(), actions.remove(p.name)))}>
              Remove
            </button>
            <button type="button" ref={bindSafe} onClick={stop(cancel)}>
              Cancel
            </button>
          </>
        ) : (
          <button type="button" ref={bindAsker} className="icon" title="Remove from list" aria-label="Remove from list" aria-describedby={nameId} onClick={stop(ask)}>
            ×
          </button>
        )}
      </div>
    </li>
  );
}, sameRow);

/** The part of the scrolling column that shows the list, in pixels from the list's top. */
function useVisibleSpan(list: React.RefObject<HTMLElement | null>): { top: number; bottom: number } {
  const [span, setSpan] = useState({ top: 0, bottom: typeof window === 'undefined' ? 800 : window.innerHeight });
  useEffect(() => {
    const el = list.current;
    if (!el) return;
    const scroller: HTMLElement | Window = (el.closest('.home-work') as HTMLElement | null) ?? window;
    let frame = 0;
    const measure = () => {
      frame = 0;
      const l = el.getBoundingClientRect();
      const v = scroller instanceof Window ? { top: 0, bottom: window.innerHeight } : scroller.getBoundingClientRect();
      const top = Math.round(v.top - l.top);
      const bottom = Math.round(v.bottom - l.top);
      setSpan((s) => (s.top === top && s.bottom === bottom ? s : { top, bottom }));
    };
    const later = () => {
      if (!frame) frame = requestAnimationFrame(measure);
    };
    measure();
    scroller.addEventListener('scroll', later, { passive: true });
    window.addEventListener('resize', later);
    return () => {
      scroller.removeEventListener('scroll', later);
      window.removeEventListener('resize', later);
      if (frame) cancelAnimationFrame(frame);
    };
  }, [list]);
  return span;
}

export function RecentList({ projects, actions, errors }: { projects: readonly ProjectCard[]; actions: RowActions; errors: Readonly<Record<string, string>> }) {
  const [showOffline, setShowOffline] = useState(false);
  // every list refresh gives failed covers their next try (while rendering)
  const [covers, setCovers] = useState<Map<string, CoverEntry>>(() => refreshCovers(new Map(), projects));
  const [coversOf, setCoversOf] = useState(projects);
  if (coversOf !== projects) {
    setCoversOf(projects);
    setCovers((prev) => refreshCovers(prev, projects));
  }
  // one set of callbacks for every row, calling the latest actions
  const actionsRef = useRef(actions);
  useLayoutEffect(() => {
    actionsRef.current = actions;
  });
  const [stable] = useState<RowActions>(() => ({
    open: (n) => actionsRef.current.open(n),
    reveal: (n) => actionsRef.current.reveal(n),
    locate: (n) => actionsRef.current.locate(n),
    remove: (n) => actionsRef.current.remove(n),
  }));
  const [onCoverError] = useState(() => (name: string) => setCovers((prev) => coverFailed(prev, name)));
  const sorted = sortRecent(projects);
  const present = sorted.filter((p) => !p.missing);
  const offline = sorted.filter((p) => p.missing);
  const rows = showOffline ? [...present, ...offline] : present;
  const listRef = useRef<HTMLUListElement>(null);
  const span = useVisibleSpan(listRef);
  // measured row heights (with the gap after each), by project name
  const [heights, setHeights] = useState<ReadonlyMap<string, number>>(new Map());
  const win = rowWindow(
    rows.map((p) => heights.get(p.name) ?? ROW_ESTIMATE_PX),
    span.top,
    span.bottom,
  );
  const shownRows = rows.slice(win.start, win.end);
  // eslint-disable-next-line react-hooks/exhaustive-deps -- the rows are measured after every commit (any render may change a height) and it settles once none changed
  useLayoutEffect(() => {
    const ul = listRef.current;
    if (!ul) return;
    const gap = parseFloat(getComputedStyle(ul).rowGap) || 0;
    let changed: Map<string, number> | null = null;
    for (const li of Array.from(ul.children) as HTMLElement[]) {
      const name = li.dataset.project;
      if (name === undefined) continue;
      const h = Math.round(li.getBoundingClientRect().height + gap);
      if (heights.get(name) !== h) (changed ??= new Map(heights)).set(name, h);
    }
    if (changed) setHeights(changed);
  });
  return (
    <section className="recent">
      <ul ref={listRef} className="recent-list" style={{ paddingTop: win.before, paddingBottom: win.after }}>
        {shownRows.map((p) => (
          <Row key={p.name} p={p} cover={coverAddress(covers.get(p.name))} onCoverError={onCoverError} actions={stable} error={errors[p.name] ?? null} />
        ))}
      </ul>
      {offline.length > 0 && (
        <button type="button" className="link offline-toggle" onClick={() => setShowOffline((v) => !v)}>
          {offlineToggle(offline.length, showOffline)}
        </button>
      )}
    </section>
  );
}
