// Developer mode's Profile tab: the project's recorded run profiles, one at a time.
import { useEffect, useMemo, useState } from 'react';
import { apiPath, request } from '../api/http';

interface RunSummary {
  run_id: string;
  kind?: string;
  status?: string;
  started_at?: number | string;
}
interface Phase {
  name: string;
  start: number;
  end: number;
}
interface ProfileEvent {
  t?: number;
  code?: string;
  meta?: unknown;
}
interface RunProfile {
  run_id?: string;
  kind?: string;
  phases?: Phase[];
  events?: ProfileEvent[];
}

const AMBIENT = '_ambient';

function runsOf(reply: unknown): RunSummary[] {
  const list = Array.isArray(reply) ? reply : (reply as { runs?: unknown })?.runs;
  return (Array.isArray(list) ? list : [])
    .map((r) => ({ ...r, run_id: String(r?.run_id ?? r?.id ?? '') }))
    .filter((r) => r.run_id);
}

const isFailed = (r: RunSummary) => r.status === 'failed' || r.status === 'error';

export function DevProfile({ project }: { project: string }) {
  const [ambient, setAmbient] = useState(false);
  const [runs, setRuns] = useState<RunSummary[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  // the profile of the run it was read for: another run shows none until its own arrives
  const [read, setRead] = useState<{ project: string; run: string; profile: RunProfile } | null>(null);
  const [search, setSearch] = useState('');

  useEffect(() => {
    let live = true;
    request(apiPath(['dev', 'profile', project], { include_ambient: ambient ? 1 : 0 }))
      .then((r) => {
        if (!live) return;
        const list = runsOf(r);
        setRuns(list);
        setSelected((s) => (s && list.some((x) => x.run_id === s) ? s : (list.find(isFailed) ?? list[0])?.run_id ?? null));
      })
      .catch((e) => console.error('[quarn] profile list failed:', e));
    return () => {
      live = false;
    };
  }, [project, ambient]);

  useEffect(() => {
    if (!selected) return;
    let live = true;
    request<RunProfile>(apiPath(['dev', 'profile', project, selected]))
      .then((p) => live && setRead({ project, run: selected, profile: p ?? {} }))
      .catch((e) => console.error('[quarn] profile read failed:', e));
    return () => {
      live = false;
    };
  }, [project, selected]);

  const profile = read && read.project === project && read.run === selected ? read.profile : null;
  const run = runs.find((r) => r.run_id === selected);
  const isAmbient = run?.kind === AMBIENT || profile?.kind === AMBIENT;
  const events = useMemo(() => {
    const q = search.trim().toLowerCase();
    const all = profile?.events ?? [];
    if (!q) return all;
    return all.filter((e) => `${e.code ?? ''} ${JSON.stringify(e.meta ?? '')}`.toLowerCase().includes(q));
  }, [profile, search]);
  const phases = profile?.phases ?? [];
  const t0 = phases.length ? Math.min(...phases.map((p) => p.start)) : 0;
  const t1 = phases.length ? Math.max(...phases.map((p) => p.end)) : 1;

  return (
    <section className="dev-profile" data-screen="profile">
      <aside>
        <label>
          <input type="checkbox" checked={ambient} onChange={(e) => setAmbient(e.target.checked)} /> Show ambient logs
        </label>
        <ul>
          {runs.map((r) => (
            <li key={r.run_id}>
              <button type="button" aria-pressed={r.run_id === selected} onClick={() => setSelected(r.run_id)}>
                {r.run_id} {r.status ? `· ${r.status}` : ''}
              </button>
            </li>
          ))}
        </ul>
      </aside>
      <div className="dev-run">
        {!selected ? (
          <p>Select a run.</p>
        ) : (
          <>
            {isAmbient && (
              <h3>
                Ambient log — {selected.replace('_ambient_', '')} <small>events outside any pipeline run</small>
              </h3>
            )}
            {phases.length === 0 ? (
              <p>No phases recorded.</p>
            ) : (
              <div className="phase-line">
                {phases.map((p, i) => (
                  <div
                    key={i}
                    className="phase-span"
                    title={`${p.name}: ${(p.end - p.start).toFixed(2)} s`}
                    style={{ left: `${((p.start - t0) / (t1 - t0 || 1)) * 100}%`, width: `${((p.end - p.start) / (t1 - t0 || 1)) * 100}%` }}
                  >
                    {p.name}
                  </div>
                ))}
              </div>
            )}
            <input type="search" placeholder="Search code or meta…" value={search} onChange={(e) => setSearch(e.target.value)} />
            {events.length === 0 ? (
              <p>No events recorded.</p>
            ) : (
              <table className="dev-events">
                <tbody>
                  {events.map((e, i) => (
                    <tr key={i}>
                      <td className="mono">{e.t ?? ''}</td>
                      <td>{e.code ?? ''}</td>
                      <td className="mono" data-selectable="true">
                        {e.meta === undefined ? '' : JSON.stringify(e.meta)}
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
          </>
        )}
      </div>
    </section>
  );
}
