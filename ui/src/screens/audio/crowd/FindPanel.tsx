// "Find crowd": the crowd mic, the scan of it (aborted when the project changes or the section
// goes), the moments found with their kind filters, auditions, and saving a moment to the
// library under a name prefix kept per project.
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../../../api/errors';
import { harvestAuditionUrl, type ProjectDocument } from '../../../api/client';
import { formatTime } from '../../../lib/format';
import type { MixDocStore } from '../../../mixdoc/store';
import type { MixDocument } from '../../../mixplay/controller';
import { suggestedMic } from './notes';
import type { HarvestDiagnostics, HarvestWindow } from './types';
import type { CrowdView } from './useCrowd';
import { controlNote, defaultSaveKind, defaultSaveName, emptyResultText, filterWindows, orderWindows, savedText, saveName, WINDOW_KINDS } from './windows';
import { busyControl, unavailableControl } from '../../../kit/busy';

export const OPEN_KEY = 'quarn.crowdFindOpen.';
export const PREFIX_KEY = 'quarn.crowdSavePrefix.';
export const SCAN_FAILED_TEXT = 'Scan failed.';
export const SAVE_FAILED_TEXT = 'Save failed.';

const stored = (key: string): string | null => {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
};
const store_ = (key: string, v: string) => {
  try {
    localStorage.setItem(key, v);
  } catch {
    // storage refused
  }
};

export function FindPanel({ doc, mix, store, crowd: c }: { doc: ProjectDocument; mix: MixDocument; store: MixDocStore; crowd: CrowdView }) {
  const project = doc.name;
  const { crowd, model, state } = c;
  const [open, setOpen] = useState(() => stored(OPEN_KEY + project) !== '0');
  const [prefix, setPrefix] = useState(() => stored(PREFIX_KEY + project) ?? '');
  const [scanning, setScanning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [shown, setShown] = useState<Set<string>>(() => new Set(WINDOW_KINDS.map((k) => k.kind)));
  const [saving, setSaving] = useState<{ w: HarvestWindow; name: string } | null>(null);
  const [saved, setSaved] = useState<string | null>(null);
  const [near, setNear] = useState<Record<string, string | null>>({});
  const abort = useRef<AbortController | null>(null);
  const inst = { project_instance: doc.project_instance ?? undefined };

  // a scan does not outlive the project or the section
  useEffect(() => () => abort.current?.abort(), [project]);

  const sources: { device_id: string; name: string; camera: boolean }[] = [
    ...(Array.isArray(doc.audio_sources) ? doc.audio_sources : []).map((s: { device_id: string; name?: string }) => ({ device_id: s.device_id, name: s.name || s.device_id, camera: false })),
    ...(Array.isArray(doc.cameras) ? doc.cameras : []).map((s: { device_id: string; name?: string }) => ({ device_id: s.device_id, name: s.name || s.device_id, camera: true })),
  ].filter((s) => s.device_id in mix.channels);
  const cameras = sources.filter((s) => s.camera);
  const camKey = cameras.map((s) => s.device_id).join(',');
  useEffect(() => {
    let live = true;
    for (const cam of cameras) {
      c.api
        .getMixDistance(project, cam.device_id, inst)
        .then((r) => live && setNear((n) => ({ ...n, [cam.device_id]: typeof r?.cls === 'string' ? r.cls : null })))
        .catch(() => undefined);
    }
    return () => {
      live = false;
    };
  }, [project, camKey]); // eslint-disable-line react-hooks/exhaustive-deps -- camKey stands for the cameras, whose array is new at each render
  const suggestion = suggestedMic(cameras.map((s) => ({ device_id: s.device_id, name: s.name })), (d) => near[d]);

  const scan = async () => {
    abort.current?.abort();
    const ctl = new AbortController();
    abort.current = ctl;
    setScanning(true);
    setError(null);
    setSaved(null);
    try {
      // the scan reads the crowd mic from the saved document
      await store.flush();
      const r = await c.api.harvestCrowd(project, inst, ctl.signal);
      if (ctl.signal.aborted) return;
      model.set({
        windows: Array.isArray(r?.windows) ? (r.windows as HarvestWindow[]) : [],
        diagnostics: (r?.diagnostics ?? null) as HarvestDiagnostics | null,
        renderedStems: r?.rendered_stems === true,
        scanned: true,
      });
    } catch (e) {
      if (!ctl.signal.aborted) setError(errorText(e, SCAN_FAILED_TEXT));
    } finally {
      if (abort.current === ctl) {
        abort.current = null;
        setScanning(false);
      }
    }
  };

  const save = async (w: HarvestWindow, typed: string) => {
    const name = saveName(typed, defaultSaveName(prefix, w));
    setSaved(null);
    try {
      await c.api.saveHarvestWindow(project, { start_sec: w.start_sec, end_sec: w.end_sec, name, kind: defaultSaveKind(w.kind), ...inst });
      setSaving(null);
      setSaved(savedText(name));
    } catch (e) {
      setSaved(errorText(e, SAVE_FAILED_TEXT));
    }
    void model.loadLibrary();
  };

  const list = filterWindows(orderWindows(state.windows), shown);
  const note = controlNote(state.diagnostics);
  return (
    <details
      className="crowd-card crowd-find"
      open={open}
      onToggle={(e) => {
        const o = (e.currentTarget as HTMLDetailsElement).open;
        setOpen(o);
        store_(OPEN_KEY + project, o ? '1' : '0');
      }}
      data-tour="crowd.find"
    >
      <summary>
        <h2>Find crowd</h2>
      </summary>
      <div className="crowd-find-row">
        <label>
          Crowd mic
          <select
            {...unavailableControl(!crowd)}
            value={crowd?.source_device ?? ''}
            onChange={(e) => c.edit({ source_device: e.target.value || null })}
            title="Pick the mic that recorded the room. Scan listens to that channel for real cheers."
          >
            <option value="">None</option>
            {sources.map((s) => (
              <option key={s.device_id} value={s.device_id}>
                {s.name}
              </option>
            ))}
          </select>
        </label>
        <button type="button" {...busyControl(scanning, !crowd?.source_device)} onClick={() => void scan()}>
          {scanning ? 'Scanning…' : 'Find crowd'}
        </button>
        <label>
          Name prefix
          <input
            value={prefix}
            placeholder="e.g. the venue"
            onChange={(e) => {
              setPrefix(e.target.value);
              store_(PREFIX_KEY + project, e.target.value);
            }}
          />
        </label>
      </div>
      <p className="crowd-hint">Pick the mic that recorded the room. Scan listens to that channel for real cheers.</p>
      {suggestion && <p className="crowd-hint">{suggestion}</p>}
      {scanning && <p role="status">Listening to the crowd mic. If its stems aren't cached yet they render first, which is the slow part.</p>}
      {!scanning && state.scanned && state.renderedStems && <p className="crowd-hint">Stems were rendered first, so the next scan is faster.</p>}
      {error && (
        <p className="crowd-warn" role="alert">
          {error}
        </p>
      )}
      {saved && <p role="status">{saved}</p>}
      {state.scanned && (
        <div className="crowd-moments" data-tour="crowd.moments">
          <div className="crowd-filters" role="group" aria-label="Moment type filters">
            {WINDOW_KINDS.map((k) => (
              <button
                key={k.kind}
                type="button"
                aria-pressed={shown.has(k.kind)}
                onClick={() =>
                  setShown((s) => {
                    const n = new Set(s);
                    if (n.has(k.kind)) n.delete(k.kind);
                    else n.add(k.kind);
                    return n;
                  })
                }
              >
                {k.label}
              </button>
            ))}
          </div>
          {note && <p className="crowd-hint">{note}</p>}
          {state.windows.length === 0 && <p>{emptyResultText(state.diagnostics)}</p>}
          <ul className="crowd-window-list">
            {list.map((w) => {
              const label = WINDOW_KINDS.find((k) => k.kind === w.kind)?.label ?? 'Cheer';
              const at = `${formatTime(w.start_sec)}–${formatTime(w.end_sec)}`;
              return (
                <li key={`${w.start_sec}-${w.end_sec}`}>
                  <span className={`crowd-kind ${String(w.kind)}`}>{label}</span>
                  <span className="crowd-time">{at}</span>
                  <span className="crowd-conf">{Math.round(w.confidence * 100)} %</span>
                  <span className="spacer" />
                  <button type="button" aria-label={`Play ${label} ${at}`} onClick={() => void c.playFile(harvestAuditionUrl(project, w.start_sec, w.end_sec))}>
                    Play
                  </button>
                  {saving?.w === w ? (
                    <form
                      onSubmit={(e) => {
                        e.preventDefault();
                        void save(w, saving.name);
                      }}
                    >
                      <input aria-label="Sample name" value={saving.name} maxLength={120} placeholder={defaultSaveName(prefix, w)} onChange={(e) => setSaving({ w, name: e.target.value })} />
                      <button type="submit">Save to library</button>
                    </form>
                  ) : (
                    <button type="button" aria-label={`Save ${label} ${at}`} onClick={() => setSaving({ w, name: defaultSaveName(prefix, w) })}>
                      Save
                    </button>
                  )}
                </li>
              );
            })}
          </ul>
        </div>
      )}
    </details>
  );
}
