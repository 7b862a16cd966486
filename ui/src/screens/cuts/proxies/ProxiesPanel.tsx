// The "Proxies" panel: the Proxy switch and playback resolution (stored per project), the proxy
// state line, and the Find / Prepare dialogs.
import { useEffect, useMemo, useState } from 'react';
import { cutsProxyStatus } from '../../../api/client';
import { JOBS_DONE } from '../../../live/events';
import { FindProxiesDialog, GenerateProxiesDialog } from '../../proxies/ProxyDialogs';
import { PROXIES_LINKED_EVENT } from '../../proxies/findModel';
import type { CameraInfo } from '../model/project';
import { PLAYBACK_DENOMS, playbackKey, readPlayback, type PlaybackChoice } from '../model/prefs';
import {
  DEFAULT_PROXY_SETTINGS, FIND_HINT, FIND_LABEL, PREPARING_HINT, PROXY_OFF_TEXT, PROXY_ON_TEXT, ProxyStatusReader, proxyTexts, resolutionText, type ProxyStatus,
} from './proxyState';

export function ProxiesPanel({ project, cameras, onPlayback }: { project: string; cameras: CameraInfo[]; onPlayback: (p: PlaybackChoice) => void }) {
  const [status, setStatus] = useState<ProxyStatus>({ cameras: [], settings: { ...DEFAULT_PROXY_SETTINGS } });
  const [choice, setChoice] = useState<PlaybackChoice>(() => readPlayback(localStorage, project));
  const [dialog, setDialog] = useState<'find' | 'generate' | null>(null);
  const [job, setJob] = useState<string | null>(null);
  const reader = useMemo(() => new ProxyStatusReader(() => cutsProxyStatus(project), setStatus), [project]);
  useEffect(() => {
    void reader.refresh(true);
    const linked = () => void reader.refresh(true);
    const done = (e: Event) => {
      const d = (e as CustomEvent<{ kind?: string }>).detail;
      if (d?.kind === 'proxy.video') {
        setJob(null);
        void reader.refresh(true);
      }
    };
    window.addEventListener(PROXIES_LINKED_EVENT, linked);
    window.addEventListener(JOBS_DONE, done);
    return () => {
      window.removeEventListener(PROXIES_LINKED_EVENT, linked);
      window.removeEventListener(JOBS_DONE, done);
    };
  }, [reader]);
  useEffect(() => onPlayback(choice), [choice]); // eslint-disable-line react-hooks/exhaustive-deps
  const choose = (c: PlaybackChoice) => {
    setChoice(c);
    localStorage.setItem(playbackKey(project), JSON.stringify(c));
  };
  const texts = proxyTexts(status, job ? { running: true, done: 0, total: cameras.length } : null);
  const have = status.cameras.filter((c) => c.has_proxy).length;
  return (
    <aside className="cuts-inspector proxies-panel" aria-label="Proxies" data-tour="cuts.proxies">
      <h3>Proxies</h3>
      <label className="cook-check">
        <input type="checkbox" role="switch" aria-label="Proxy" checked={choice.proxy} onChange={(e) => choose({ ...choice, proxy: e.target.checked })} />
        Proxy <span className="hint">{have} of {status.cameras.length}</span>
      </label>
      <p className="hint">{choice.proxy ? PROXY_ON_TEXT : PROXY_OFF_TEXT}</p>
      <label>
        Playback resolution{' '}
        <select value={choice.denom} onChange={(e) => choose({ ...choice, denom: Number(e.target.value) as PlaybackChoice['denom'] })}>
          {PLAYBACK_DENOMS.map((d) => (
            <option key={d} value={d}>
              {resolutionText(d, status.settings.height)}
            </option>
          ))}
        </select>
      </label>
      <p className="proxy-line" role="status">
        {texts.line}
      </p>
      <button type="button" disabled={!!job} title={job ? PREPARING_HINT : undefined} onClick={() => setDialog('generate')}>
        {texts.button}
      </button>
      <button type="button" title={FIND_HINT} onClick={() => setDialog('find')}>
        {FIND_LABEL}
      </button>
      {dialog === 'find' && <FindProxiesDialog project={project} onClose={() => setDialog(null)} />}
      {dialog === 'generate' && (
        <GenerateProxiesDialog
          project={project}
          cameras={cameras}
          initial={status.settings}
          onlyWithout={have < status.cameras.length}
          onStarted={setJob}
          onClose={() => setDialog(null)}
        />
      )}
    </aside>
  );
}
