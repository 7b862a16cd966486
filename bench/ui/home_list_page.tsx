// The page of bench_home_list.mjs: the recent projects list of Home over 520 projects (20 of
// them offline) and, in a second column, a peer that renders every row with the same markup
// and styles. Each step runs synchronously (React commit, then the layout it forces) so that
// its time is one task of the page.
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { RecentList, type RowActions } from '../../ui/src/screens/home/RecentList';
import { offlineToggle, rowBadge, rowLine, sortRecent } from '../../ui/src/screens/home/recent';
import type { ProjectCard } from '../../ui/src/shell/projectList';
import '../../ui/src/styles.css';
import '../../ui/src/screens/home/home.css';

const card = (i: number): ProjectCard => ({
  name: `Show ${String(i).padStart(3, '0')}`,
  cameras: 2,
  tracks: i % 7,
  size: '3.2 GB',
  status: i % 3 === 0 ? 'Exported' : 'New',
  reachable: i % 26 !== 25,
  missing: i % 26 === 25,
  qnPath: `/Shows/${i}.qn`,
  thumbnailUrl: null,
  modifiedAt: 1_780_000_000 + i,
});
/** The 520 projects, less the one numbered `gone`. */
const list = (gone = -1) => Array.from({ length: 520 }, (_, i) => i).filter((i) => i !== gone).map(card);
const actions: RowActions = { open: () => {}, reveal: () => {}, locate: () => {}, remove: () => {} };

/** The peer: every row rendered, the offline ones after the toggle. */
function FullList({ projects, offline }: { projects: ProjectCard[]; offline: boolean }) {
  const sorted = sortRecent(projects);
  const present = sorted.filter((p) => !p.missing);
  const gone = sorted.filter((p) => p.missing);
  const rows = offline ? [...present, ...gone] : present;
  return (
    <section className="recent">
      <ul className="recent-list">
        {rows.map((p) => {
          const badge = rowBadge(p);
          return (
            <li key={p.name} className={`recent-row${p.missing ? ' missing' : ''}`} data-project={p.name}>
              <button type="button" className="recent-open" disabled={p.missing}>
                <span className="recent-cover" />
                <span className="recent-text">
                  <span className="recent-name">{p.name}</span>
                  <span className="recent-line">{rowLine(p)}</span>
                </span>
              </button>
              {badge && <span className="badge">{badge}</span>}
              <div className="recent-actions">
                <button type="button">{p.missing ? 'Locate…' : 'Open in file manager'}</button>
                <button type="button" className="icon" title="Remove from list" aria-label="Remove from list">
                  ×
                </button>
              </div>
            </li>
          );
        })}
      </ul>
      <button type="button" className="link offline-toggle">
        {offlineToggle(gone.length, offline)}
      </button>
    </section>
  );
}

const column = (id: string) => {
  const el = document.createElement('div');
  el.className = 'home-work';
  el.id = id;
  el.style.cssText = 'height: 800px; width: 640px; display: inline-block; vertical-align: top;';
  document.body.appendChild(el);
  return el;
};
const oursEl = column('ours');
const peerEl = column('peer');
const ours = createRoot(oursEl);
const peer = createRoot(peerEl);

/** Runs `step` and the layout it forces; its time in ms. */
function timed(el: HTMLElement, step: () => void): number {
  const t0 = performance.now();
  flushSync(step);
  void el.scrollHeight;
  void el.querySelector('.recent-row:last-child')?.getBoundingClientRect();
  return performance.now() - t0;
}

type Which = 'ours' | 'peer';
const steps = {
  /** 520 projects arrive */
  mount: (w: Which) =>
    w === 'ours'
      ? timed(oursEl, () => ours.render(<RecentList projects={list()} actions={actions} errors={{}} />))
      : timed(peerEl, () => peer.render(<FullList projects={list()} offline={false} />)),
  /** the 20 offline ones shown */
  offline: (w: Which) =>
    w === 'ours'
      ? timed(oursEl, () => (oursEl.querySelector('.offline-toggle') as HTMLButtonElement).click())
      : timed(peerEl, () => peer.render(<FullList projects={list()} offline={true} />)),
  /** a refresh after one was removed */
  refresh: (w: Which) =>
    w === 'ours'
      ? timed(oursEl, () => ours.render(<RecentList projects={list(100)} actions={actions} errors={{}} />))
      : timed(peerEl, () => peer.render(<FullList projects={list(100)} offline={true} />)),
  reset: () =>
    flushSync(() => {
      ours.render(<div />);
      peer.render(<div />);
    }),
};
Object.assign(window, { bench: steps, benchReady: true });
