// The recent projects: present ones, the offline ones behind a toggle, covers retried.
import { useEffect, useState } from 'react';
import type { ProjectCard } from '../../shell/projectList';
import { coverAddress, coverFailed, offlineToggle, refreshCovers, rowBadge, rowLine, sortRecent, type CoverEntry } from './recent';

export interface RowActions {
  open(name: string): void;
  reveal(name: string): void;
  locate(name: string): void;
  remove(name: string): void;
}

function Row({ p, cover, onCoverError, actions, error }: { p: ProjectCard; cover: string | null; onCoverError: () => void; actions: RowActions; error: string | null }) {
  const [confirming, setConfirming] = useState(false);
  const badge = rowBadge(p);
  const stop = (f: () => void) => (e: React.MouseEvent) => {
    e.stopPropagation();
    f();
  };
  return (
    <li className={`recent-row${p.missing ? ' missing' : ''}`} data-project={p.name}>
      <button type="button" className="recent-open" disabled={p.missing} onClick={() => actions.open(p.name)}>
        <span className="recent-cover">{cover && <img src={cover} alt="" onError={onCoverError} />}</span>
        <span className="recent-text">
          <span className="recent-name">{p.name}</span>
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
            Open in Finder
          </button>
        )}
        {confirming ? (
          <>
            <button type="button" className="danger" onClick={stop(() => (setConfirming(false), actions.remove(p.name)))}>
              Remove
            </button>
            <button type="button" onClick={stop(() => setConfirming(false))}>
              Cancel
            </button>
          </>
        ) : (
          <button type="button" className="icon" title="Remove from list" aria-label="Remove from list" onClick={stop(() => setConfirming(true))}>
            ×
          </button>
        )}
      </div>
    </li>
  );
}

export function RecentList({ projects, actions, errors }: { projects: readonly ProjectCard[]; actions: RowActions; errors: Readonly<Record<string, string>> }) {
  const [showOffline, setShowOffline] = useState(false);
  const [covers, setCovers] = useState<Map<string, CoverEntry>>(new Map());
  // every list refresh gives failed covers their next try
  useEffect(() => setCovers((prev) => refreshCovers(prev, projects)), [projects]);
  const sorted = sortRecent(projects);
  const present = sorted.filter((p) => !p.missing);
  const offline = sorted.filter((p) => p.missing);
  const rows = showOffline ? [...present, ...offline] : present;
  return (
    <section className="recent">
      <ul className="recent-list">
        {rows.map((p) => (
          <Row
            key={p.name}
            p={p}
            cover={coverAddress(covers.get(p.name))}
            onCoverError={() => setCovers((prev) => coverFailed(prev, p.name))}
            actions={actions}
            error={errors[p.name] ?? null}
          />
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
