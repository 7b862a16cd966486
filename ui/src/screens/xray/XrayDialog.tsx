// The X-Ray browser: what a card, drive or project camera holds (clips with thumbnails and
// technical facts), a preview player (native above the page, or inside it), rotation, a
// selective import, the card-layout report of an unrecognised camera and the proxy dialogs.
import { Fragment, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type CSSProperties, type KeyboardEvent } from 'react';
import { ArrowClockwise, ArrowCounterClockwise } from '../../kit/icons';
import * as plainApi from '../../api/client';
import { errorText } from '../../api/errors';
import { apiPath, apiUrl, request } from '../../api/http';
import { useApi } from '../../api/projectContext';
import { invoke, isDesktop, listen } from '../../desktop/bridge';
import { Dialog } from '../../kit/Dialog';
import { FitText } from '../../kit/FitText';
import { ownsArrows } from '../../kit/dom';
import { modalCount, subscribeLayers } from '../../kit/layers';
import { reportFailureText } from '../../shell/bugReportText';
import { FIND_LABEL, PREPARE_LABEL } from '../cuts/proxies/proxyState';
import { importFailure, type ImportFailure } from '../import/failures';
import { FindProxiesDialog, GenerateProxiesDialog } from '../proxies/ProxyDialogs';
import { PreviewMachine, type Placement } from './preview';
import { logXray } from './xrayLog';
import {
  LAYOUT_INCLUDES, TEXT, UNRECOGNIZED_TYPE, clipLine, importBody, importGroups, importSelectedText, parseFacts, parseManifest, parseProfiles,
  baseName, scanFailedText, unrecognizedText, xrayTitle, type ClipFacts, type XrayClip, type XrayManifest, type XraySource,
} from './xrayModel';
import { busyControl, unavailableControl } from '../../kit/busy';
import './xray.css';

export interface XrayProps {
  source: XraySource;
  /** the open project; without one nothing is imported and there are no proxies */
  project: string | null;
  readOnly?: boolean;
  /** an import of this project runs */
  importing?: boolean;
  /** the project's cameras, for "Generate proxies" */
  cameras?: Array<{ id: string; name: string }>;
  /** the Import screen's own start of an import (its toasts and pickers); else a plain request */
  startImport?: (body: Record<string, unknown>) => Promise<unknown>;
  onClose: () => void;
}

type Load = { state: 'loading' } | { state: 'failed'; message: string } | { state: 'ready'; manifest: XrayManifest };

/** GET …/xray/presence: {present} (or {online}); null when the answer says nothing. */
async function presence(sourcePath: string | null): Promise<boolean | null> {
  if (!sourcePath) return null;
  try {
    const r = (await request(apiPath(['volumes', 'xray', 'presence'], { source_path: sourcePath }))) as Record<string, unknown> | null;
    const v = r?.present ?? r?.online;
    return typeof v === 'boolean' ? v : null;
  } catch {
    return null;
  }
}

/** The web preview's turn: a quarter turn swaps the element's width and height inside the box. */
function turnClass(rotation: number): string | undefined {
  const r = ((rotation % 360) + 360) % 360;
  if (r === 0) return undefined;
  return r === 90 || r === 270 ? 'turned quarter' : 'turned';
}

/** A manifest not read yet has no clips (one list, so what depends on the clips holds still). */
const NO_CLIPS: readonly XrayClip[] = [];

/** A clip's thumbnail, the backend's path made its element's address, else its kind: an address of elsewhere shows none. */
function ClipThumb({ clip }: { clip: XrayClip }) {
  const url = clip.thumbnail_url;
  if (!url?.startsWith('/')) return <span className="xray-kind">{clip.kind}</span>;
  return <img src={apiUrl(url)} alt="" style={clip.rotation % 360 ? { transform: `rotate(${clip.rotation}deg)` } : undefined} />;
}

/** A log profile's name that breaks only after a slash ("S-Log3/" "S-Gamut3.Cine") where a line is too short for it. */
function ProfileChip({ name }: { name: string }) {
  const parts = name.split('/');
  return (
    <span className="xray-profile">
      {parts.map((part, i) => (
        <Fragment key={i}>
          <span className="xray-profile-part">{i < parts.length - 1 ? `${part}/` : part}</span>
          {i < parts.length - 1 && <wbr />}
        </Fragment>
      ))}
    </span>
  );
}

export function XrayDialog(p: XrayProps) {
  const api = useApi();
  const { source, project } = p;
  const [load, setLoad] = useState<Load>({ state: 'loading' });
  const [current, setCurrent] = useState<string | null>(null);
  const [checked, setChecked] = useState<Set<string>>(new Set());
  // the facts of the clip they were read for: a clip read before shows none while its own are asked for
  const [factsOf, setFactsOf] = useState<{ path: string; facts: ClipFacts } | null>(null);
  const [profiles, setProfiles] = useState<Map<string, string>>(new Map());
  const [rotating, setRotating] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const [importBusy, setImportBusy] = useState(false);
  const [refused, setRefused] = useState<{ failure: ImportFailure; groups: Array<{ section_id: string | null; paths: string[] }> | null } | null>(null);
  const [layout, setLayout] = useState<{ state: 'idle' | 'sending' | 'sent' } | { state: 'failed'; text: string }>({ state: 'idle' });
  const [proxies, setProxies] = useState<'find' | 'generate' | null>(null);
  const boxRef = useRef<HTMLDivElement>(null);
  const videoRef = useRef<HTMLVideoElement>(null);
  const sourcePathRef = useRef<string | null>(source.kind === 'volume' ? source.path : null);

  // ---- the manifest ----
  useEffect(() => {
    let live = true;
    const ask = source.kind === 'volume' ? plainApi.fetchXRay(source.path) : project ? plainApi.fetchDeviceXRay(project, source.device_id) : Promise.reject(new Error('no project'));
    ask.then(
      (r) => {
        if (!live) return;
        const manifest = parseManifest(r, source.kind === 'volume' ? source.path : null);
        sourcePathRef.current = manifest.source_path;
        setLoad({ state: 'ready', manifest });
      },
      (e) => live && setLoad({ state: 'failed', message: errorText(e, 'unknown error') }),
    );
    return () => {
      live = false;
    };
  }, [source, project]);

  const manifest = load.state === 'ready' ? load.manifest : null;
  const clips = manifest?.clips ?? NO_CLIPS;
  const clip = clips.find((c) => c.path === current) ?? null;
  const facts = factsOf && factsOf.path === current ? factsOf.facts : null;
  const clipPaths = clips.map((c) => c.path).join('\u0000');
  const setClipRotation = (path: string, rotation: number) =>
    setLoad((l) => (l.state === 'ready' ? { state: 'ready', manifest: { ...l.manifest, clips: l.manifest.clips.map((c) => (c.path === path ? { ...c, rotation } : c)) } } : l));

  // ---- the preview ----
  const measure = useCallback((): Placement | null => {
    const box = boxRef.current;
    if (!box) return null;
    const b = box.getBoundingClientRect();
    return { rect: { x: b.left, y: b.top, width: b.width, height: b.height }, pageHeight: window.innerHeight };
  }, []);
  const [machine] = useState(
    () =>
      new PreviewMachine({
        native: isDesktop(),
        invoke: (cmd, args) => invoke(cmd, args),
        measure,
        playback: (path, force) => plainApi.xrayPlayback(path, force),
        streamUrl: plainApi.xrayStreamUrl,
        prepare: plainApi.xrayPreviewPrepare,
        fileUrl: plainApi.xrayPreviewFileUrl,
        presence: () => presence(sourcePathRef.current),
        canPlayHls: () => (videoRef.current ?? document.createElement('video')).canPlayType('application/vnd.apple.mpegurl') !== '',
        log: logXray,
      }),
  );
  const preview = useSyncExternalStore(machine.subscribe, machine.get);

  useEffect(() => {
    machine.open();
    const offs: Array<Promise<() => void>> = [
      listen('xray://playback-fallback', (x) => machine.playbackFallback(x)),
      listen('xray://rotation-fallback', (x) => machine.rotationFallback(x)),
    ];
    return () => {
      machine.close();
      for (const off of offs) void off.then((f) => f());
    };
  }, [machine]);

  useEffect(() => {
    machine.select(clip ? { path: clip.path, name: clip.name, rotation: clip.rotation } : null);
  }, [machine, clip?.path, clip?.rotation]); // eslint-disable-line react-hooks/exhaustive-deps -- a new selection when the clip's path or rotation changes, not for each new object of the same clip

  // the native player follows the box: one move per animation frame at most
  useEffect(() => {
    let frame = 0;
    const schedule = () => {
      if (!frame) frame = requestAnimationFrame(() => {
        frame = 0;
        machine.follow();
      });
    };
    const ro = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(schedule);
    if (boxRef.current) ro?.observe(boxRef.current);
    window.addEventListener('resize', schedule);
    window.addEventListener('scroll', schedule, true);
    return () => {
      ro?.disconnect();
      window.removeEventListener('resize', schedule);
      window.removeEventListener('scroll', schedule, true);
      cancelAnimationFrame(frame);
    };
  }, [machine, load.state]);

  // another modal above the browser: the native player, drawn above the page, steps away
  // (read once per animation frame, so a dialog's remount does not flicker the player)
  useEffect(() => {
    const base = modalCount();
    let frame = 0;
    const off = subscribeLayers(() => {
      if (!frame) frame = requestAnimationFrame(() => {
        frame = 0;
        machine.setCovered(modalCount() > base);
      });
    });
    return () => {
      off();
      cancelAnimationFrame(frame);
    };
  }, [machine]);

  // ---- every clip's log profile, read once for the whole list ----
  useEffect(() => {
    if (!clipPaths) return;
    const ctl = new AbortController();
    plainApi.xrayClipsMeta(clipPaths.split('\u0000'), ctl.signal).then(
      (r) => setProfiles(parseProfiles(r)),
      () => undefined,
    );
    return () => ctl.abort();
  }, [clipPaths]);

  // ---- the selected clip's facts (the request is dropped when the selection moves on) ----
  useEffect(() => {
    if (!current) return;
    const ctl = new AbortController();
    plainApi.xrayClipMeta(current, ctl.signal).then(
      (r) => setFactsOf({ path: current, facts: parseFacts(r) }),
      () => undefined,
    );
    return () => ctl.abort();
  }, [current]);

  // ---- actions ----
  const move = (dir: 1 | -1): string | null => {
    if (!clips.length) return null;
    const i = clips.findIndex((c) => c.path === current);
    const next = clips[i < 0 ? (dir > 0 ? 0 : clips.length - 1) : Math.min(clips.length - 1, Math.max(0, i + dir))];
    setCurrent(next.path);
    return next.path;
  };
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if ((e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') || e.metaKey || e.ctrlKey || e.altKey) return;
    // the clip buttons are the list the arrows walk; any other key owner keeps them
    const t = e.target as Element;
    if (!t.classList.contains('xray-thumb') && t !== e.currentTarget && ownsArrows(t)) return;
    e.preventDefault();
    const next = move(e.key === 'ArrowRight' ? 1 : -1);
    if (next && t.classList.contains('xray-thumb')) e.currentTarget.querySelector<HTMLElement>(`.xray-thumb[data-path="${CSS.escape(next)}"]`)?.focus();
  };

  const rotate = async (c: XrayClip, degrees: number) => {
    setRotating(true);
    setNote(null);
    try {
      const r = (source.kind === 'device' && project
        ? await plainApi.rotateCutsClip(project, source.device_id, c.name, degrees)
        : await plainApi.xrayRotate(c.path, degrees)) as Record<string, unknown> | null;
      setClipRotation(c.path, typeof r?.rotation === 'number' ? r.rotation : c.rotation + degrees);
    } catch (e) {
      setNote(errorText(e, 'Could not rotate the clip.'));
    } finally {
      setRotating(false);
    }
  };

  const volumePath = source.kind === 'volume' ? source.path : null;
  // the chosen clips go as one start per card section; a refused start stops the rest
  const doImport = async (groups: Array<{ section_id: string | null; paths: string[] }> | null, force = false) => {
    if (!volumePath || !project) return;
    setImportBusy(true);
    setRefused(null);
    const starts = groups ?? [{ section_id: null, paths: null }];
    let i = 0;
    try {
      for (; i < starts.length; i++) {
        const body = importBody(volumePath, starts[i].paths, force, starts[i].section_id);
        if (p.startImport) await p.startImport(body);
        else await api.startIngest(project, body);
      }
      p.onClose();
    } catch (e) {
      const name = (source.kind === 'volume' && source.label) || baseName(volumePath);
      setRefused({ failure: importFailure(e, name), groups: groups ? (groups.slice(i) as typeof groups) : null });
    } finally {
      setImportBusy(false);
    }
  };

  const sendLayout = async () => {
    if (!manifest?.source_path) return;
    setLayout({ state: 'sending' });
    try {
      await plainApi.reportCardLayout(manifest.source_path, '');
      setLayout({ state: 'sent' });
    } catch (e) {
      setLayout({ state: 'failed', text: reportFailureText(e, 'layout', 'Retry') });
    }
  };

  const toggle = (path: string) =>
    setChecked((s) => {
      const n = new Set(s);
      if (n.has(path)) n.delete(path);
      else n.add(path);
      return n;
    });
  const allChecked = clips.length > 0 && clips.every((c) => checked.has(c.path));
  const chosen = useMemo(() => importGroups(clips, checked), [clips, checked]);
  const chosenCount = chosen.reduce((n, g) => n + g.paths.length, 0);
  const generateCameras = source.kind === 'device' ? [{ id: source.device_id, name: source.name ?? source.device_id }] : (p.cameras ?? []);

  const view = preview.view;
  return (
    <Dialog title={manifest ? xrayTitle(manifest.type) : 'X-Ray'} onClose={p.onClose} className="xray-dialog" onKeyDown={onKeyDown}>
      {p.importing && <p className="xray-banner">{TEXT.importing}</p>}
      {manifest?.camera_model && <p className="xray-model">{manifest.camera_model}</p>}
      {manifest?.type === UNRECOGNIZED_TYPE && (
        <section className="xray-layout" aria-label="Card layout">
          <p>{unrecognizedText(manifest.camera_model)}</p>
          <ul>
            {LAYOUT_INCLUDES.map((t) => (
              <li key={t}>{t}</li>
            ))}
          </ul>
          {layout.state === 'sent' ? (
            <p role="status">{TEXT.layoutSent}</p>
          ) : (
            <button type="button" {...busyControl(layout.state === 'sending')} onClick={sendLayout}>
              {layout.state === 'sending' ? TEXT.sending : layout.state === 'failed' ? 'Retry' : TEXT.sendLayout}
            </button>
          )}
          {layout.state === 'failed' && <p className="xray-error">{layout.text}</p>}
        </section>
      )}
      {load.state === 'loading' && <p className="xray-status">Loading…</p>}
      {load.state === 'failed' && <p className="xray-error" role="alert">{scanFailedText(load.message)}</p>}
      {manifest && clips.length === 0 && <p className="xray-status">{TEXT.empty}</p>}
      {manifest && clips.length > 0 && (
        <div className="xray-body">
          <div className="xray-clips">
            <label className="xray-all">
              <input type="checkbox" checked={allChecked} onChange={() => setChecked(allChecked ? new Set() : new Set(clips.map((c) => c.path)))} />
              {allChecked ? 'Select none' : 'Select all'}
            </label>
            <ul aria-label="Clips">
              {clips.map((c) => (
                <li key={c.path} className={c.path === current ? 'current' : undefined}>
                  <button type="button" className="xray-thumb" data-path={c.path} aria-label={`Preview ${c.name}`} aria-current={c.path === current} onClick={() => setCurrent(c.path)}>
                    <ClipThumb clip={c} />
                  </button>
                  <label className="xray-clip-name">
                    <input type="checkbox" checked={checked.has(c.path)} onChange={() => toggle(c.path)} aria-label={c.name} />
                    <FitText text={c.name} />
                  </label>
                  <FitText className="xray-clip-line" text={clipLine(c)} title={null} />
                  {profiles.get(c.path) && <ProfileChip name={profiles.get(c.path)!} />}
                </li>
              ))}
            </ul>
          </div>
          <div className="xray-side">
            <div ref={boxRef} className="xray-preview" data-view={view.kind}>
              {view.kind === 'none' && <p>{TEXT.selectClip}</p>}
              {view.kind === 'preparing' && <p>{TEXT.preparing}</p>}
              {view.kind === 'web' && (
                <video
                  key={view.src}
                  ref={videoRef}
                  src={view.src}
                  className={turnClass(view.rotation)}
                  style={view.rotation % 360 ? { '--xray-turn': `${view.rotation}deg` } as CSSProperties : undefined}
                  controls
                  autoPlay
                  muted
                  playsInline
                  onError={(e) => machine.mediaError(view.path, String((e.currentTarget.error?.code ?? '') + ' ' + (e.currentTarget.error?.message ?? '')).trim())}
                />
              )}
              {view.kind === 'unavailable' && (
                <div className="xray-unavailable">
                  <strong>{TEXT.notAvailable}</strong>
                  <p>{view.message}</p>
                </div>
              )}
            </div>
            {preview.rotationNotice && <p className="xray-note" role="status">{TEXT.rotationFallback}</p>}
            {clip && (
              <div className="xray-clip-tools">
                <FitText className="xray-clip-title" text={clip.name} />
                {facts?.profile && <ProfileChip name={facts.profile} />}
                <button type="button" {...busyControl(rotating)} onClick={() => rotate(clip, -90)} title="Rotate left" aria-label="Rotate left">
                  <ArrowCounterClockwise aria-hidden="true" weight="bold" />
                </button>
                <button type="button" {...busyControl(rotating)} onClick={() => rotate(clip, 90)} title="Rotate right" aria-label="Rotate right">
                  <ArrowClockwise aria-hidden="true" weight="bold" />
                </button>
                {rotating && <span role="status">{TEXT.rotating}</span>}
                <button type="button" onClick={() => plainApi.xrayOpen(clip.path).catch((e) => setNote(errorText(e, 'Could not open the clip.')))} title={TEXT.openFull}>
                  Video player
                </button>
              </div>
            )}
            {clip && (
              <dl className="xray-facts">
                {clipLine(clip) && (
                  <div className="xray-fact">
                    <dt>Clip</dt>
                    <dd>{clipLine(clip)}</dd>
                  </div>
                )}
                {facts?.rows.map(([k, v]) => (
                  <div key={k} className="xray-fact">
                    <dt>{k}</dt>
                    <dd>{v}</dd>
                  </div>
                ))}
              </dl>
            )}
          </div>
        </div>
      )}
      {note && <p className="xray-error" role="alert">{note}</p>}
      {refused && (
        <div className={`xray-refused ${refused.failure.toast.tone}`} role="alert">
          <span className="xray-eyebrow">{refused.failure.toast.eyebrow}</span>
          <strong>{refused.failure.kind === 'force' ? refused.failure.question : refused.failure.toast.title}</strong>
          {refused.failure.toast.text && <p>{refused.failure.toast.text}</p>}
          {refused.failure.toast.figures?.map(([k, v]) => (
            <span key={k} className="xray-figure">
              {k} {v}
            </span>
          ))}
          {refused.failure.toast.hint && <p className="hint">{refused.failure.toast.hint}</p>}
          {refused.failure.kind === 'force' && (
            <button type="button" {...busyControl(importBusy)} onClick={() => doImport(refused.groups, true)}>
              Import anyway
            </button>
          )}
        </div>
      )}
      <footer className="xray-footer">
        {project && (
          <>
            <button type="button" aria-haspopup="dialog" {...unavailableControl(!!p.readOnly)} onClick={() => setProxies('find')}>
              {FIND_LABEL}
            </button>
            <button type="button" aria-haspopup="dialog" {...unavailableControl(!!p.readOnly || generateCameras.length === 0)} onClick={() => setProxies('generate')}>
              {PREPARE_LABEL}
            </button>
          </>
        )}
        <span className="xray-spacer" />
        {volumePath && project && manifest && clips.length > 0 && (
          <>
            <button type="button" {...busyControl(importBusy, p.readOnly || chosenCount === 0)} onClick={() => doImport(chosen)}>
              {importSelectedText(chosenCount)}
            </button>
            <button type="button" className="primary" {...busyControl(importBusy, p.readOnly)} onClick={() => doImport(null)}>
              {TEXT.importAll}
            </button>
          </>
        )}
      </footer>
      {proxies === 'find' && project && <FindProxiesDialog project={project} onClose={() => setProxies(null)} />}
      {proxies === 'generate' && project && (
        <GenerateProxiesDialog
          project={project}
          cameras={generateCameras}
          initial={{ height: 720, watermark: false }}
          onlyWithout={false}
          onStarted={() => undefined}
          onClose={() => setProxies(null)}
        />
      )}
    </Dialog>
  );
}
