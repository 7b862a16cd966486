// The "Proxies" panel: the Proxy switch and playback resolution (stored per project), the proxy
// state line, and the Find / Prepare dialogs.
import { useEffect, useId, useMemo, useState } from 'react';
import { cutsProxyStatus } from '../../../api/client';
import type { ProxyJobState } from './proxyJob';
import { tourTarget } from '../../../tour/targets';
import { FindProxiesDialog, GenerateProxiesDialog } from '../../proxies/ProxyDialogs';
import type { CameraInfo } from '../model/project';
import { PLAYBACK_DENOMS, playbackKey, readPlayback, type PlaybackChoice } from '../model/prefs';
import {
  DEFAULT_PROXY_SETTINGS, FIND_HINT, FIND_LABEL, PREPARING_HINT, PROXY_OFF_TEXT, PROXY_ON_TEXT, ProxyStatusReader, proxyCount, proxyTexts, resolutionNote, type ProxyStatus,
} from './proxyState';
import { busyControl } from '../../../kit/busy';

/**
 * The panel. The screen follows a started proxy job (`job`, `onStarted`) so that it goes on while
 * the panel is closed; `round` grows when proxies were made or linked, and the state is read again.
 */
export function ProxiesPanel({ project, cameras, job, round, onPlayback, onStarted }: { project: string; cameras: CameraInfo[]; job: ProxyJobState | null; round: number; onPlayback: (p: PlaybackChoice) => void; onStarted: (jobId: string) => void }) {
  // null until the first status arrives: the count says nothing before it
  const [status, setStatus] = useState<ProxyStatus | null>(null);
  const [choice, setChoice] = useState<PlaybackChoice>(() => readPlayback(localStorage, project));
  const [dialog, setDialog] = useState<'find' | 'generate' | null>(null);
  const noteId = useId();
  const reader = useMemo(() => new ProxyStatusReader(() => cutsProxyStatus(project), setStatus), [project]);
  useEffect(() => {
    void reader.refresh(true);
  }, [reader, round]);
  useEffect(() => onPlayback(choice), [choice]); // eslint-disable-line react-hooks/exhaustive-deps -- told when the choice changes, not for each new handler of the parent
  const choose = (c: PlaybackChoice) => {
    setChoice(c);
    localStorage.setItem(playbackKey(project), JSON.stringify(c));
  };
  const st = status ?? { cameras: [], settings: { ...DEFAULT_PROXY_SETTINGS } };
  const texts = proxyTexts(st, job);
  const have = st.cameras.filter((c) => c.has_proxy).length;
  const count = status && proxyCount(status, cameras.map((c) => c.id));
  return (
    <aside className="cuts-inspector proxies-panel" aria-label="Proxies">
      <h3>Proxies</h3>
      {/* the switch and the count of cameras with a proxy, which the tour explains */}
      <label className="cook-check" {...tourTarget('cuts.proxies')}>
        <input type="checkbox" role="switch" aria-label="Proxy" checked={choice.proxy} onChange={(e) => choose({ ...choice, proxy: e.target.checked })} />
        Proxy {count && <span className="hint">{count.have} of {count.of}</span>}
      </label>
      <p className="hint">{choice.proxy ? PROXY_ON_TEXT : PROXY_OFF_TEXT}</p>
      {/* the menu names the fraction; what it means is written out below it, where it can wrap */}
      <label className="proxy-resolution">
        Playback resolution
        <select value={choice.denom} aria-describedby={noteId} onChange={(e) => choose({ ...choice, denom: Number(e.target.value) as PlaybackChoice['denom'] })}>
          {PLAYBACK_DENOMS.map((d) => (
            <option key={d} value={d}>
              {`1/${d}`}
            </option>
          ))}
        </select>
      </label>
      <p className="hint proxy-resolution-note" id={noteId}>
        {resolutionNote(choice.denom, st.settings.height)}
      </p>
      {texts.line && (
        <p className="proxy-line" role="status">
          {texts.line}
        </p>
      )}
      {job && !job.running && job.error && (
        <p className="error" role="alert">
          {job.error}
        </p>
      )}
      <button type="button" aria-haspopup="dialog" {...busyControl(!!job?.running)} title={job?.running ? PREPARING_HINT : undefined} onClick={() => setDialog('generate')}>
        {texts.button}
      </button>
      <button type="button" aria-haspopup="dialog" title={FIND_HINT} onClick={() => setDialog('find')}>
        {FIND_LABEL}
      </button>
      {dialog === 'find' && <FindProxiesDialog project={project} onClose={() => setDialog(null)} />}
      {dialog === 'generate' && (
        <GenerateProxiesDialog
          project={project}
          cameras={cameras}
          initial={st.settings}
          onlyWithout={have < st.cameras.length}
          onStarted={onStarted}
          onClose={() => setDialog(null)}
        />
      )}
    </aside>
  );
}
