// The "Find proxies" and "Generate proxies" dialogs, opened from the Cuts screen and the X-ray.
import { useState } from 'react';
import { cutsProxiesGenerate, findProxies, linkProxies } from '../../api/client';
import { pickFolder } from '../../api/pickers';
import { Dialog, SegmentedControl } from '../../kit/Dialog';
import {
  FIND_PROMPT, GENERATE_FAILED, LINK_FAILED, PROXIES_LINKED_EVENT, PROXY_HEIGHTS, REPLACE_ASK, SEARCH_FAILED,
  choiceKey, generateBody, linkLabel, linksOf, notFoundText, parseFind, selectAll, type FindResult,
} from './findModel';
import { busyControl } from '../../kit/busy';

export function FindProxiesDialog({ project, onClose }: { project: string; onClose: () => void }) {
  const [root, setRoot] = useState<string | null>(null);
  const [res, setRes] = useState<FindResult | null>(null);
  const [chosen, setChosen] = useState<Map<string, string>>(new Map());
  const [busy, setBusy] = useState<'search' | 'link' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [askReplace, setAskReplace] = useState(false);

  const search = async () => {
    setError(null);
    const picked = (await pickFolder(FIND_PROMPT).catch(() => ({ path: null }))).path;
    if (!picked) return;
    setRoot(picked);
    setBusy('search');
    try {
      const r = parseFind(await findProxies(project, picked));
      setRes(r);
      setChosen(selectAll(r));
      setAskReplace(r.currentFolder !== null && r.currentFolder !== picked);
    } catch {
      setError(SEARCH_FAILED);
    } finally {
      setBusy(null);
    }
  };
  const links = res ? linksOf(res, chosen) : [];
  const link = async () => {
    if (!res || !root || links.length === 0) return;
    setBusy('link');
    setError(null);
    try {
      await linkProxies(project, { root, links });
      window.dispatchEvent(new CustomEvent(PROXIES_LINKED_EVENT, { detail: { project } }));
      onClose();
    } catch {
      setError(LINK_FAILED);
    } finally {
      setBusy(null);
    }
  };
  return (
    <Dialog title="Find proxies" onClose={onClose} className="proxy-dialog">
      <p className="hint">Point Ruxo at the folder where your proxies are</p>
      <button type="button" onClick={search} {...busyControl(busy !== null)}>
        {root ? 'Choose another folder…' : 'Choose folder…'}
      </button>
      {root && <p className="path">{root}</p>}
      {res?.warnings.map((w) => (
        <p key={w} className="note">
          {w}
        </p>
      ))}
      {res && (
        <>
          <div className="row">
            <button type="button" onClick={() => setChosen(selectAll(res))}>
              Select all
            </button>
            <button type="button" onClick={() => setChosen(new Map())}>
              Select none
            </button>
          </div>
          {res.groups.map((g) => (
            <section key={g.device_id} aria-label={g.name}>
              <h4>{g.name}</h4>
              <ul className="control-list">
                {g.clips.map((c) => {
                  const k = choiceKey(c.device_id, c.clip_name);
                  return (
                    <li key={k}>
                      <span>{c.clip_name}</span>{' '}
                      {c.candidates.length === 0 ? (
                        <span className="hint">{notFoundText(res)}</span>
                      ) : c.candidates.length === 1 ? (
                        <label>
                          <input
                            type="checkbox"
                            aria-label={`Link ${c.candidates[0].name} as the proxy of ${c.clip_name}`}
                            checked={chosen.get(k) === c.candidates[0].path}
                            onChange={(e) => {
                              const m = new Map(chosen);
                              if (e.target.checked) m.set(k, c.candidates[0].path);
                              else m.delete(k);
                              setChosen(m);
                            }}
                          />
                          {c.candidates[0].name}
                        </label>
                      ) : (
                        <select aria-label={`Which proxy for ${c.clip_name}`} value={chosen.get(k) ?? ''} onChange={(e) => {
                          const m = new Map(chosen);
                          if (e.target.value) m.set(k, e.target.value);
                          else m.delete(k);
                          setChosen(m);
                        }}>
                          <option value="">None</option>
                          {c.candidates.map((cand) => (
                            <option key={cand.path} value={cand.path}>
                              {cand.name}
                            </option>
                          ))}
                        </select>
                      )}
                    </li>
                  );
                })}
              </ul>
            </section>
          ))}
        </>
      )}
      {askReplace && <p className="note">{REPLACE_ASK}</p>}
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
      <footer className="modal-actions">
        <button type="button" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="primary" {...busyControl(busy !== null, links.length === 0)} onClick={link}>
          {busy === 'link' ? 'Linking…' : askReplace ? `${linkLabel(links.length)} and replace` : linkLabel(links.length)}
        </button>
      </footer>
    </Dialog>
  );
}

export function GenerateProxiesDialog(p: {
  project: string;
  cameras: Array<{ id: string; name: string }>;
  initial: { height: number; watermark: boolean };
  onlyWithout: boolean;
  onStarted: (jobId: string) => void;
  onClose: () => void;
}) {
  const [height, setHeight] = useState<number>((PROXY_HEIGHTS as readonly number[]).includes(p.initial.height) ? p.initial.height : 540);
  const [watermark, setWatermark] = useState(p.initial.watermark);
  const [leftOut, setLeftOut] = useState<Set<string>>(new Set());
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const start = async () => {
    setBusy(true);
    setError(null);
    try {
      const body = generateBody(p.cameras.map((c) => c.id), leftOut, height, watermark, p.onlyWithout);
      const r = (await cutsProxiesGenerate(p.project, body as Parameters<typeof cutsProxiesGenerate>[1])) as { job_id?: unknown };
      if (typeof r?.job_id !== 'string') throw new Error('no job');
      p.onStarted(r.job_id);
      p.onClose();
    } catch {
      setError(GENERATE_FAILED);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title="Generate proxies" onClose={p.onClose} className="proxy-dialog">
      <h3>Resolution</h3>
      <SegmentedControl
        label="Resolution"
        value={String(height)}
        onChange={(h) => setHeight(Number(h))}
        options={PROXY_HEIGHTS.map((h) => ({ value: String(h), label: `${h}p` }))}
      />
      <p className="hint">Width follows the source aspect ratio.</p>
      <label className="check-row">
        <input type="checkbox" role="switch" checked={watermark} onChange={(e) => setWatermark(e.target.checked)} />
        Watermark
      </label>
      <p className="hint">Each proxy uses its camera name.</p>
      <ul className="control-list">
        {p.cameras.map((c) => (
          <li key={c.id}>
            <span>{c.name}</span>
            <label className="check-row">
              <input
                type="checkbox"
                checked={leftOut.has(c.id)}
                onChange={(e) => {
                  const s = new Set(leftOut);
                  if (e.target.checked) s.add(c.id);
                  else s.delete(c.id);
                  setLeftOut(s);
                }}
              />
              Leave it out
            </label>
          </li>
        ))}
      </ul>
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
      <footer className="modal-actions">
        <button type="button" onClick={p.onClose}>
          Cancel
        </button>
        <button type="button" className="primary" {...busyControl(busy, leftOut.size === p.cameras.length)} onClick={start}>
          {busy ? 'Starting…' : 'Generate'}
        </button>
      </footer>
    </Dialog>
  );
}
