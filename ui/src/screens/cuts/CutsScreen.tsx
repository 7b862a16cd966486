// The Cuts screen: sequences, views, the timeline of cuts, the selected cut's camera and zoom,
// the cook dialog and the colour panel. Kept mounted (hidden) between tabs; its keys act only
// while it is shown and no dialog is open. The document lives in the project's shared store.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type RefObject } from 'react';
import { GearSix, Plus, Trash } from '../../kit/icons';
import {
  cutsProxiesStatus, bakeColor, createCutsSequence, removeLibraryLut, rotateCutsClip, getEngineTimeline, cutsGenerate, cutsGenerateCancel, cutsGenerateStatus, deleteCutsSequence, getCuts, getSessionBeatgrid, listLuts, putCuts,
} from '../../api/client';
import { backendStream } from '../../api/backend';
import { apiPath } from '../../api/http';
import { pickLibraryLut } from '../../api/pickers';
import { errorText } from '../../api/errors';
import { ConfirmButton, SegmentedControl } from '../../kit/Dialog';
import { FitText } from '../../kit/FitText';
import { useSpaceToggle } from '../../kit/focus';
import { layerOpen } from '../../kit/layers';
import { useMenuButton } from '../../kit/menu';
import { playbackClaims, transportClock } from '../../engine/page';
import { programZoomSpans } from '../../geometry/programZoom';
import type { ReframeAsk } from '../../geometry/reframe';
import { buildReframeWire, sequenceRate } from '../../geometry/reframeWire';
import { CameraGrid } from '../../grids/CameraGrid';
import { mixPlaybackFor } from '../../mixplay/select';
import { ShownPosition } from '../../mixplay/shownPosition';
import { useWallController } from '../../wall/useWallController';
import { useWallHole } from '../../wall/holes';
import { registerMixFlusher } from '../../shell/mixFlush';
import { useTour } from '../../shell/tour';
import { tourTarget } from '../../tour/targets';
import type { ScreenProps } from '../Placeholder';
import { ColorBaker, BAKE_COUNTER_KINDS } from './color/bake';
import { ColorPanel } from './color/ColorPanel';
import { renamedLuts, setCameraColor, type Detection, type LutEntry } from './color/colorModel';
import { CookDialog } from './cook/CookDialog';
import { CookJobRecord } from './cook/cookJob';
import { CookRun, type CookState } from './cook/cookRun';
import { applyZoomReport, applyZoomRunsPass, COOK_TITLE, generateBody, nextAttempt, type CookSettings } from './cook/cookText';
import { normaliseRhythm, matchingPreset, type Rhythm } from './cook/rhythm';
import { startShares } from './cook/shares';
import {
  LOAD_FAILED_TITLE, LOADING_TEXT, cutsDocStore, flushAllCutsDocs, releaseCutsDocStore, savedLaterText, stoppedText, type StructuralAction,
} from './model/doc';
import {
  blade, bladeGrid, FIRST_CUT_TEXT, hasWorkArea, isRefusal, liveCut, moveBoundary, noZoom, pressZoomDir, reassign, removeCut, setCutZoom, setIn, setOut, setZoomAmount, stepZoom,
  type EditResult, type WorkArea,
} from './model/edits';
import { inspectorPixels, inspectorWidthKey, INSPECTOR_WIDTH_HINT, readInspectorWidth, toggledWidth, type InspectorWidth } from './model/prefs';
import { readBypass, readPlayback, readReframeOn, readSplit, readView, readWorkArea, clampSplit, KEY_BYPASS, KEY_SPLIT, KEY_VIEW, VIEW_LABELS, workareaKey, type CutsView } from './model/prefs';
import { camerasOf, dropEntries, inOutLabel, newSequenceChoices, placedClipsOf, referenceClips, referenceDevice, sentence, setEndOf } from './model/project';
import { CutsTimeline, type TimelinePointer } from './timeline/CutsTimeline';
import { cutIndexAt, sequenceScope } from './model/scope';
import { FULL_SEQUENCE, type Cut, type CutsDoc, type Sequence } from './model/types';
import { boundaryAt, handleAt, BLADE_HINT, BOUNDARY_HINT, timeAt, TIMELINE_HINT, type View } from './timeline/timelineView';
import { JOBS_DONE } from '../../live/events';
import { PROXIES_LINKED_EVENT } from '../proxies/findModel';
import { useJobsStore } from '../../live/JobsProvider';
import { ProxiesPanel } from './proxies/ProxiesPanel';
import { ProxyJob, type ProxyJobState } from './proxies/proxyJob';
import { DEFAULT_PROXY_SETTINGS } from './proxies/proxyState';
import { GenerateProxiesDialog } from '../proxies/ProxyDialogs';
import { gridCameras, liveEntry, withRotations, clipKey } from './pictures';
import { noVideoNotice } from './notices';
import { useFullProgram } from './fullProgram';
import { DRAFT_TEXT, GRID_READY_TEXT } from './cook/cookText';
import { ProgramPicture, ReframePanel, writeAsk, writeReframe } from './reframe/ReframePanel';
import { effectiveAsk, gestureAsk, GESTURE_HINT, LEVEL_PAUSE, MOVE_STEP, MOVE_STEP_BIG, nextOwn, storedAsk, TURN_FAILED, TURN_STEP, turnedAspect } from './reframe/reframeModel';
import { NavigatorSession, navigatorPolygon, segmentAt } from './reframe/navigatorSession';
import { acquireNavigator } from '../../wall/navigator';
import { SAMPLE_RATE } from '../../lib/frames';
import { clipAt } from './reframe/ReframePanel';
import type { LutEntry as WallLut } from '../../desktop/video';
import type { CellNote } from '../../grids/cellTexts';

import './cuts.css';
import { useWindowListener } from '../../kit/listen';
import { busyControl, unavailableControl } from '../../kit/busy';

registerMixFlusher(flushAllCutsDocs);

type Tool = 'select' | 'blade';
const ALL_MADE_TEXT = 'Each drop and your In/Out already have a sequence.';
export const CLAIM_OWNER = 'cuts';
/** How often the screen's playhead follows the transport while playing. */
const FOLLOW_MS = 100;

/** Whether the screen's host is shown: the frame keeps Cuts mounted and marks it hidden. */
function useShown(ref: RefObject<HTMLElement | null>, ready: boolean): boolean {
  const [shown, setShown] = useState(true);
  useEffect(() => {
    const host = ref.current?.closest('.cuts-host') ?? ref.current?.parentElement;
    if (!host) return;
    const read = () => setShown(host.getAttribute('data-section-hidden') !== 'true' && !host.hasAttribute('hidden'));
    read();
    const mo = new MutationObserver(read);
    mo.observe(host, { attributes: true, attributeFilter: ['data-section-hidden', 'hidden'] });
    return () => mo.disconnect();
  }, [ref, ready]);
  return shown;
}
const num = (x: unknown): number[] => (Array.isArray(x) ? x.filter((v): v is number => typeof v === 'number' && Number.isFinite(v)) : []);

function withCuts(doc: CutsDoc, seqId: string, cuts: Cut[]): CutsDoc {
  return { ...doc, sequences: doc.sequences.map((s) => (s.id === seqId ? { ...s, cuts } : s)) };
}

function settingsOf(doc: CutsDoc, seq: Sequence, cameras: string[]): CookSettings {
  const shares = startShares(cameras, (doc.camera_shares ?? doc.weights) as Record<string, unknown> | undefined);
  const drop = doc.drop_shares as Record<string, unknown> | null | undefined;
  return {
    rhythm: normaliseRhythm(doc.rhythm as Record<string, unknown> | undefined),
    followIntensity: doc.follow_intensity !== false,
    range: 'full',
    shares,
    dropShares: drop ? startShares(cameras, drop) : null,
    zoomEnabled: seq.zoom_enabled !== false,
    zoomMax: typeof seq.zoom_max === 'number' ? Math.min(30, Math.max(10, Math.round(seq.zoom_max))) : 30,
    zoomOff: Array.isArray(doc.zoom_off) ? (doc.zoom_off as string[]) : [],
  };
}

/** The cook settings written into the document (pace only when a preset matches). */
function writeSettings(doc: CutsDoc, seqId: string, s: CookSettings, cameras: string[]): CutsDoc {
  const preset = matchingPreset(s.rhythm as Rhythm);
  const next: CutsDoc = { ...doc, rhythm: s.rhythm, follow_intensity: s.followIntensity, zoom_off: s.zoomOff };
  if (preset) next.pace = preset.id;
  else delete next.pace;
  if (s.shares.some((v) => v > 0)) {
    const shares = Object.fromEntries(cameras.map((c, i) => [c, s.shares[i] ?? 0]));
    next.camera_shares = shares;
    next.weights = shares;
  }
  next.drop_shares = s.dropShares ? Object.fromEntries(cameras.map((c, i) => [c, s.dropShares![i] ?? 0])) : null;
  next.sequences = doc.sequences.map((q) => (q.id === seqId ? { ...q, zoom_enabled: s.zoomEnabled, zoom_max: s.zoomMax } : q));
  return next;
}

export function CutsScreen({ doc: project }: ScreenProps) {
  const name = project.name as string;
  const store = useMemo(() => cutsDocStore(name, () => ({ get: () => getCuts(name), put: (d) => putCuts(name, d) })), [name]);
  const st = useSyncExternalStore(store.subscribe, store.get);
  const cameras = useMemo(() => camerasOf(project), [project]);
  // a turned clip takes the rotation the backend answered until the project document brings it
  const [turned, setTurned] = useState<Record<string, number>>({});
  const clips = useMemo(() => withRotations(placedClipsOf(project), turned), [project, turned]);
  const setEnd = useMemo(() => setEndOf(project, clips), [project, clips]);
  const refDevice = useMemo(() => referenceDevice(project), [project]);
  const waveClips = useMemo(() => referenceClips(refDevice, clips), [refDevice, clips]);
  const [grid, setGrid] = useState<{ beats: number[]; bars: number[]; drops: number[]; ready: boolean }>({ beats: [], bars: [], drops: [], ready: false });
  const [view, setViewState] = useState<CutsView>(() => readView(localStorage));
  const [split, setSplit] = useState(() => readSplit(localStorage));
  const [tool, setTool] = useState<Tool>('select');
  const [selected, setSelected] = useState(0);
  const [notice, setNotice] = useState<string | null>(null);
  const [pendingAction, setPendingAction] = useState<StructuralAction | null>(null);
  const [cookOpen, setCookOpen] = useState(false);
  const [cook, setCook] = useState<CookState | null>(null);
  const [panel, setPanel] = useState<'cut' | 'color' | 'proxies' | 'reframe'>('cut');
  // the tour's Proxies and selected-cut steps show the panel they explain while the step is shown;
  // the toolbar marks the panel that is shown
  const tourStep = useTour().step;
  const side = tourStep?.target === 'cuts.proxies' ? 'proxies' : tourStep?.target === 'cuts.header' ? 'cut' : panel;
  const colorOpen = side === 'color';
  const [baked, setBaked] = useState<Record<string, WallLut> | null>(null);
  const [bypass, setBypass] = useState(() => readBypass(localStorage));
  const [bake, setBake] = useState({ baking: false, failed: false });
  const [detection, setDetection] = useState<Record<string, Detection>>({});
  const [luts, setLuts] = useState<LutEntry[]>([]);
  const [lutsFailed, setLutsFailed] = useState(false);
  const newMenu = useMenuButton();
  const [playhead, setPlayhead] = useState(0);
  const [rfScope, setRfScope] = useState<'camera' | 'cut'>('camera');
  const [level, setLevel] = useState(false);
  const [noVideo, setNoVideo] = useState<{ title: string; text: string } | null>(null);
  const attempts = useRef(new Map<string, number>());
  const jobsStore = useJobsStore();
  const cookJobs = useMemo(() => new CookJobRecord(jobsStore), [jobsStore]);
  const cookRun = useRef<CookRun | null>(null);
  const hostRef = useRef<HTMLElement>(null);
  const [playChoice, setPlayChoice] = useState(() => readPlayback(localStorage, name));
  const [reframeOn] = useState(() => readReframeOn(localStorage));
  const [liveAsk, setLiveAsk] = useState<ReframeAsk | null>(null);
  const [before, setBefore] = useState(false);
  const [grading, setGrading] = useState<string | null>(null);
  // what opens over the wall area stays visible above the native wall
  const pauseHintRef = useRef<HTMLParagraphElement>(null);
  const [proxyFor, setProxyFor] = useState<string | null>(null);
  const [engineTimeline, setEngineTimeline] = useState<unknown>(null);
  const [navSession, setNavSession] = useState<NavigatorSession | null>(null);
  const [widths, setWidths] = useState<Record<'reframe' | 'color', InspectorWidth>>(() => ({ reframe: readInspectorWidth(localStorage, 'reframe'), color: readInspectorWidth(localStorage, 'color') }));
  const setWidth = (panel: 'reframe' | 'color', w: InspectorWidth) => {
    setWidths((m) => ({ ...m, [panel]: w }));
    localStorage.setItem(inspectorWidthKey(panel), String(w));
  };
  const widthDrag = useRef<{ x: number; w: number } | null>(null);
  // Reframe works on a picture: it opens on the Program (from Multicam the view changes to it),
  // and Multicam closes it. The toolbar's Reframe button keeps the focus of a control that the
  // opening or closing takes away ("Reframe this cut", the inspector's own controls).
  const reframeButton = useRef<HTMLButtonElement>(null);
  const focusAfter = useRef<HTMLElement | null>(null);
  const setView = (v: CutsView) => {
    setViewState(v);
    localStorage.setItem(KEY_VIEW, v);
    if (v === 'grid') closeReframe();
  };
  const openReframe = () => {
    if (view === 'grid') setView('program');
    setPanel('reframe');
  };
  const closeReframe = () => {
    const side = hostRef.current?.querySelector('.cuts-side');
    if (side?.contains(document.activeElement)) focusAfter.current = reframeButton.current;
    setLevel(false);
    setPanel((p) => (p === 'reframe' ? 'cut' : p));
  };
  useLayoutEffect(() => {
    const el = focusAfter.current;
    focusAfter.current = null;
    el?.focus();
  });

  const doc = st.doc;
  const seqId = doc?.active_sequence ?? FULL_SEQUENCE;
  const seq = doc?.sequences.find((s) => s.id === seqId) ?? doc?.sequences[0];
  const cuts = useMemo(() => seq?.cuts ?? [], [seq]);
  const scope = useMemo(() => sequenceScope(seq, { start: 0, end: setEnd }), [seq, setEnd]);
  const fps = sequenceRate(project.timeline_fps);
  const shown = useShown(hostRef, doc !== null);
  // the active sequence's tab stays in view in its strip, which scrolls when the tabs are many
  useEffect(() => {
    hostRef.current?.querySelector('.cuts-sequences [role="tab"][aria-selected="true"]')?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }, [seqId, doc?.sequences.length]);

  // ---- playback: the project's mix player, pictures through the wall controller ----
  const playback = mixPlaybackFor(name);
  const pv = useSyncExternalStore(playback.subscribe, playback.getSnapshot);
  const clock = transportClock();
  const programZoom = useMemo(() => programZoomSpans(cuts, scope.end, fps), [cuts, scope.end, fps]);
  const wall = useWallController({ project: name, active: shown, audio: pv.kind, playback: playChoice, programZoom });
  const { setLuts: wallSetLuts, setReframe: wallSetReframe, registerNavigatorPicture } = wall;
  useWallHole(newMenu.menuRef, newMenu.open && wall.mode === 'native');
  useWallHole(pauseHintRef, level && panel === 'reframe' && pv.playing && wall.mode === 'native');
  useEffect(() => {
    if (baked) wallSetLuts(baked, bypass);
  }, [wallSetLuts, baked, bypass, wall.mode]);
  // the sequence's work area, read again from storage while rendering when the sequence changes
  const areaKey = workareaKey(name, seqId);
  const [stored, setStored] = useState<{ key: string; area: WorkArea | null }>(() => ({ key: areaKey, area: readWorkArea(localStorage, name, seqId) }));
  let workArea = stored.area;
  if (stored.key !== areaKey) {
    workArea = readWorkArea(localStorage, name, seqId);
    setStored({ key: areaKey, area: workArea });
  }
  const setWorkArea = (w: WorkArea | null) => {
    setStored({ key: areaKey, area: w });
    const key = areaKey;
    if (w) localStorage.setItem(key, JSON.stringify(w));
    else localStorage.removeItem(key);
  };

  // ---- loading, flushing on leave ----
  useEffect(() => {
    if (!store.get().doc) void store.load();
    return () => void releaseCutsDocStore(name);
  }, [store, name]);
  // the session grid, read again after each finished job of the project while it is not ready
  const [gridReads, setGridReads] = useState(0);
  const [gridBecameReady, setGridBecameReady] = useState(false);
  useEffect(() => {
    let live = true;
    getSessionBeatgrid(name)
      .then((g) => {
        if (!live || !g) return;
        const ready = g.draft !== true;
        setGrid((old) => {
          if (ready && !old.ready && gridReads > 0) setGridBecameReady(true);
          return { beats: num(g.beats), bars: num(g.bars ?? g.downbeats), drops: num(g.drops), ready };
        });
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [name, gridReads]);
  useEffect(() => {
    if (grid.ready) return;
    const onJob = (e: Event) => {
      const d = (e as CustomEvent<{ project?: string }>).detail;
      if (!d?.project || d.project === name) setGridReads((n) => n + 1);
    };
    window.addEventListener(JOBS_DONE, onJob);
    return () => window.removeEventListener(JOBS_DONE, onJob);
  }, [grid.ready, name]);
  useEffect(() => {
    let live = true;
    getEngineTimeline(name)
      .then((tl) => {
        if (!live) return;
        setNoVideo(noVideoNotice(tl));
        setEngineTimeline(tl);
      })
      .catch(() => {});
    listLuts(name)
      .then((r) => live && setLuts(Array.isArray(r?.luts) ? (r.luts as LutEntry[]) : []))
      .catch(() => live && setLutsFailed(true));
    return () => {
      live = false;
    };
  }, [name]);

  // a structural action stopped by a failed save: once a later save works, say so (while rendering)
  if (pendingAction && !st.unsaved && !st.saveError) {
    setNotice(savedLaterText(pendingAction));
    setPendingAction(null);
  }

  // ---- colour bake ----
  const baker = useMemo(
    () =>
      new ColorBaker({
        bake: (settings) => bakeColor(name, settings as Record<string, unknown>) as Promise<Record<string, unknown>>,
        applied: (reply) => {
          if (reply.baked && typeof reply.baked === 'object') setBaked(reply.baked as Record<string, WallLut>);
          const det = (reply as { detection?: Record<string, Detection> }).detection;
          if (det && typeof det === 'object') setDetection(det);
          const color = reply.color as CutsDoc['color'];
          const cur = store.get().doc;
          if (color && cur && JSON.stringify(color) !== JSON.stringify(cur.color ?? {})) {
            for (const [a, b] of renamedLuts(cur.color, color)) store.noteLutRename(a, b);
            store.edit({ ...cur, color }, false);
          }
        },
        state: setBake,
        log: (line) => console.warn(line),
      }),
    [name, store],
  );
  useEffect(() => () => baker.close(), [baker]);
  const loaded = doc !== null;
  const docColor = doc?.color;
  useEffect(() => {
    if (loaded) baker.update(docColor ?? {});
  }, [baker, loaded, docColor]);
  useEffect(() => {
    const onJob = (e: Event) => {
      const d = (e as CustomEvent<{ kind?: string; project?: string }>).detail;
      if (d?.kind && BAKE_COUNTER_KINDS.has(d.kind) && (!d.project || d.project === name)) baker.bump();
    };
    const onLinked = () => baker.bump();
    window.addEventListener(JOBS_DONE, onJob);
    window.addEventListener('quarn:proxies-linked', onLinked);
    return () => {
      window.removeEventListener(JOBS_DONE, onJob);
      window.removeEventListener('quarn:proxies-linked', onLinked);
    };
  }, [baker, name]);

  // ---- edits ----
  const apply = useCallback(
    (r: EditResult, undoable = true) => {
      const cur = store.get().doc;
      if (!cur) return false;
      if (isRefusal(r)) {
        if (r.refused) setNotice(r.refused);
        return false;
      }
      store.edit(withCuts(cur, cur.active_sequence, r), undoable);
      setNotice(null);
      return true;
    },
    [store],
  );
  const selCut = cuts[selected];
  const giveCamera = (device: string) => selCut && apply(reassign(cuts, selected, device, clips, scope.end));
  const zoomEdit = (z: ReturnType<typeof setZoomAmount>) => {
    if (!selCut) return;
    if (isRefusal(z)) return setNotice(z.refused);
    apply(setCutZoom(cuts, selected, z));
  };
  const removeSelected = () => {
    if (!selCut) return;
    if (selected === 0) return setNotice(FIRST_CUT_TEXT);
    if (apply(removeCut(cuts, selected))) setSelected(selected - 1);
  };

  // the reframe wire of the active sequence, with the ask a gesture is editing
  const live = useMemo(() => (liveAsk ? liveEntry(cuts, selected, rfScope, liveAsk, scope.end, fps) : null), [liveAsk, cuts, selected, rfScope, scope.end, fps]);
  const reframeWire = useMemo(
    () => buildReframeWire({ cuts, cameras: doc?.reframe ?? {}, endSec: scope.end, frameRate: fps, live, bypass: !reframeOn || before }),
    [cuts, doc?.reframe, scope.end, fps, live, reframeOn, before],
  );
  useEffect(() => {
    wallSetReframe(reframeWire)?.catch(() => {});
  }, [wallSetReframe, reframeWire, wall.mode]);
  // a finished proxy job or linked proxies: the page grid asks for its sources again, the native wall takes a pass
  const [proxyRound, setProxyRound] = useState(0);
  const { invalidate: wallInvalidate } = wall;
  const proxiesChanged = useCallback(() => setProxyRound((n) => n + 1), []);
  useEffect(() => {
    const onJob = (e: Event) => {
      const d = (e as CustomEvent<{ kind?: string; project?: string | null }>).detail;
      if (d?.kind === 'proxy.video' && (!d.project || d.project === name)) proxiesChanged();
    };
    window.addEventListener(JOBS_DONE, onJob);
    window.addEventListener(PROXIES_LINKED_EVENT, proxiesChanged);
    return () => {
      window.removeEventListener(JOBS_DONE, onJob);
      window.removeEventListener(PROXIES_LINKED_EVENT, proxiesChanged);
    };
  }, [name, proxiesChanged]);
  useEffect(() => {
    if (proxyRound > 0) wallInvalidate();
  }, [proxyRound, wallInvalidate]);
  // a started proxy job is followed here, so it goes on while the Proxies panel is closed
  const [proxyJob, setProxyJob] = useState<ProxyJobState | null>(null);
  const proxyFollower = useRef<ProxyJob | null>(null);
  useEffect(
    () => () => {
      proxyFollower.current?.dispose();
      proxyFollower.current = null;
      setProxyJob(null);
    },
    [name],
  );
  const followProxyJob = useCallback(
    (jobId: string) => {
      proxyFollower.current?.dispose();
      const f = new ProxyJob(
        {
          stream: (id) => backendStream(apiPath(['projects', name, 'cuts', 'proxies', 'stream'], { job_id: id })),
          status: (id) => cutsProxiesStatus(name, id),
          update: setProxyJob,
          ended: proxiesChanged,
        },
        jobId,
        cameras.length,
      );
      proxyFollower.current = f;
      f.start();
    },
    [name, cameras.length, proxiesChanged],
  );
  // what a cell's menu command has to say (a turn running or failed, an attached proxy's warning
  // or failure) shows on its camera's cell: the menu closes at the choice
  const [notes, setNotes] = useState<Record<string, CellNote>>({});
  const onNote = useCallback(
    (device: string, n: CellNote | null) =>
      setNotes((m) => {
        const next = { ...m };
        if (n) next[device] = n;
        else delete next[device];
        return next;
      }),
    [],
  );
  const grid_cameras = useMemo(() => gridCameras(cameras, clips, proxyRound).map((c) => ({ ...c, note: notes[c.deviceId] ?? null })), [cameras, clips, proxyRound, notes]);

  // the playhead follows the transport while playing, a moved one at once; another player's
  // claim pauses ours
  const [moved] = useState(() => new ShownPosition());
  useEffect(() => {
    if (!pv.playing) {
      // eslint-disable-next-line react-hooks/set-state-in-effect -- where the player stopped lives in the player, outside React: it is read once the pause is committed
      setPlayhead(Math.max(0, playback.currentTime()));
      return;
    }
    const id = window.setInterval(() => setPlayhead(Math.max(0, moved.read(() => playback.currentTime()))), FOLLOW_MS);
    return () => window.clearInterval(id);
  }, [pv.playing, playback, moved]);
  useEffect(() => playbackClaims.subscribe((owner) => owner !== CLAIM_OWNER && playback.getSnapshot().playing && playback.pause()), [playback]);
  const playheadRef = useRef(playhead);
  useLayoutEffect(() => {
    playheadRef.current = playhead;
  });
  const togglePlay = useCallback(() => {
    if (playback.getSnapshot().playing) return playback.pause();
    playbackClaims.claim(CLAIM_OWNER);
    playback.play(playheadRef.current);
  }, [playback]);
  const seekTo = (t: number) => {
    setPlayhead(t);
    if (pv.playing) moved.choose(t, playback.seek(t));
  };
  useSpaceToggle(() => {
    const host = hostRef.current;
    return !!host && !host.closest('[data-section-hidden="true"]') && !layerOpen();
  }, togglePlay);
  /** A camera key or a wall click: a live cut at the playhead while playing, else the selected cut changes camera. */
  const cameraPressed = (device: string) => {
    if (!pv.playing) return giveCamera(device);
    const t = Math.max(0, playback.currentTime());
    const r = liveCut(cuts, t, device, { bars: grid.bars, clips, scope });
    if (apply(r) && !isRefusal(r)) setSelected(cutIndexAt(r, t));
  };

  // the navigator: the native wall draws the reframe window of the program's camera over the
  // program cell while the inspector is open there
  const navigatorWanted = wall.mode === 'native' && panel === 'reframe' && view !== 'grid' && shown;
  useEffect(() => {
    if (!navigatorWanted) return;
    let session: NavigatorSession | null = null;
    let gone = false;
    void acquireNavigator(() => {}).then((lease) => {
      if (!lease) return;
      if (gone) return lease.dispose();
      session = new NavigatorSession(lease);
      setNavSession(session);
    });
    return () => {
      gone = true;
      session?.dispose();
      setNavSession(null);
    };
  }, [navigatorWanted]);
  const programCut = cuts[cutIndexAt(cuts, playhead)];
  const navigatorRect = wall.navigatorPicture;
  useEffect(() => {
    if (!navSession) return;
    const at = Math.round(playhead * SAMPLE_RATE);
    const hit = programCut && navigatorRect ? segmentAt(engineTimeline, programCut.device_id, at) : null;
    if (!hit || !programCut || !navigatorRect) return void navSession.hide();
    const device = programCut.device_id;
    const ask = liveAsk && selCut?.device_id === device ? liveAsk : effectiveAsk(doc?.reframe?.[device], programCut);
    const clip = clipAt(clips, device, playhead);
    const aspect = (clip?.size ? turnedAspect(clip.size, clip.rotation ?? 0) : null) ?? 16 / 9;
    void navSession.show({ ...hit, device, atSample: at, polygon: navigatorPolygon(ask, aspect), rect: navigatorRect });
  }, [navSession, navigatorRect, engineTimeline, programCut, playhead, liveAsk, selCut, doc?.reframe, clips]);

  // ---- reframe on the picture: drag moves, Alt-drag turns, the wheel scales; keys step ----
  const shownAsk = (d: CutsDoc, c: Cut) => (rfScope === 'camera' ? storedAsk(d.reframe?.[c.device_id]) : effectiveAsk(d.reframe?.[c.device_id], c));
  const reframing = panel === 'reframe' && view !== 'grid' && !level;
  const fullProgram = useFullProgram(shown && panel !== 'reframe');
  const picGesture = useRef<{ x: number; y: number; turn: boolean; ask: ReframeAsk; before: CutsDoc; box: { width: number; height: number } } | null>(null);
  const wheelGesture = useRef<{ before: CutsDoc; ask: ReframeAsk; wheel: number; timer: number } | null>(null);
  const gestureTo = (g: { ask: ReframeAsk; before: CutsDoc }, ask: ReframeAsk) => {
    if (!seq) return;
    store.live(writeAsk(g.before, seq.id, selected, rfScope, ask));
    setLiveAsk(ask);
  };
  const pictureHandlers = reframing
    ? {
        onPointerDown: (e: React.PointerEvent<HTMLDivElement>) => {
          if (!doc || !selCut || (e.target as Element).closest('button, [role="menu"]')) return;
          const r = e.currentTarget.getBoundingClientRect();
          picGesture.current = { x: e.clientX, y: e.clientY, turn: e.altKey, ask: shownAsk(doc, selCut), before: doc, box: { width: r.width, height: r.height } };
          e.currentTarget.setPointerCapture(e.pointerId);
        },
        onPointerMove: (e: React.PointerEvent<HTMLDivElement>) => {
          const g = picGesture.current;
          if (g) gestureTo(g, gestureAsk(g.ask, { dx: e.clientX - g.x, dy: e.clientY - g.y, turn: g.turn }, g.box));
        },
        onPointerUp: () => {
          const g = picGesture.current;
          picGesture.current = null;
          if (!g) return;
          store.gestureEnd(g.before);
          setLiveAsk(null);
        },
        onWheel: (e: React.WheelEvent<HTMLDivElement>) => {
          if (!doc || !selCut) return;
          // a run of wheel steps is one gesture, ended 300 ms after the last
          const g = (wheelGesture.current ??= { before: doc, ask: shownAsk(doc, selCut), wheel: 0, timer: 0 });
          g.wheel += e.deltaY;
          window.clearTimeout(g.timer);
          g.timer = window.setTimeout(() => {
            wheelGesture.current = null;
            store.gestureEnd(g.before);
            setLiveAsk(null);
          }, 300);
          gestureTo(g, gestureAsk(g.ask, { wheel: g.wheel }, { width: 1, height: 1 }));
        },
      }
    : {};
  const selectCut = (i: number) => {
    if (i < 0 || !cuts[i]) return;
    setSelected(i);
    seekTo(cuts[i].t_start_sec);
  };
  /** A reframe key: arrows move, [ and ] turn, "," and "." jump between own reframes, B before, T scope. */
  const reframeKey = (e: KeyboardEvent): boolean => {
    if (!doc || !seq || !selCut) return false;
    const step = e.shiftKey ? MOVE_STEP_BIG : MOVE_STEP;
    const a = shownAsk(doc, selCut);
    const moved: Partial<ReframeAsk> | null =
      e.key === 'ArrowLeft' ? { x: a.x - step } : e.key === 'ArrowRight' ? { x: a.x + step } : e.key === 'ArrowUp' ? { y: a.y - step } : e.key === 'ArrowDown' ? { y: a.y + step }
        : e.key === '[' ? { rotation: a.rotation - TURN_STEP } : e.key === ']' ? { rotation: a.rotation + TURN_STEP } : null;
    if (moved) store.edit(writeAsk(doc, seq.id, selected, rfScope, moved));
    else if (e.key === ',') selectCut(nextOwn(cuts, selected, -1));
    else if (e.key === '.') selectCut(nextOwn(cuts, selected, 1));
    else if (e.key === 'b' || e.key === 'B') setBefore((b) => !b);
    else if (e.key === 't' || e.key === 'T') setRfScope((s) => (s === 'camera' ? 'cut' : 'camera'));
    else return false;
    return true;
  };

  /** Turns the selected camera's clip under the playhead by ±90°; the answer's rotation replaces the clip's. */
  const turnClip = async (degrees: -90 | 90) => {
    const clip = selCut ? clipAt(clips, selCut.device_id, playhead) : undefined;
    if (!clip?.clip_name) return setNotice(TURN_FAILED);
    try {
      const r = (await rotateCutsClip(name, clip.device_id, clip.clip_name, degrees)) as { rotation?: unknown } | null;
      if (typeof r?.rotation !== 'number' || !Number.isFinite(r.rotation)) throw new Error('no rotation');
      const rotation = r.rotation;
      setTurned((m) => ({ ...m, [clipKey(clip.device_id, clip.clip_name!)]: rotation }));
    } catch {
      setNotice(TURN_FAILED);
    }
  };

  // ---- timeline ----
  const camIndex = useMemo(() => new Map(cameras.map((c, i) => [c.id, i])), [cameras]);
  const camName = useMemo(() => new Map(cameras.map((c) => [c.id, c.name])), [cameras]);
  const cameraIndex = useCallback((d: string) => camIndex.get(d) ?? 0, [camIndex]);
  const cameraName = useCallback((d: string) => camName.get(d) ?? d, [camName]);

  const drag = useRef<{ i: number; before: CutsDoc; cuts: Cut[] } | null>(null);
  const handleDrag = useRef<'in' | 'out' | null>(null);
  const onPointerDown = (e: React.PointerEvent<HTMLCanvasElement>, x: number, tv: View) => {
    if (!doc) return;
    const t = timeAt(tv, x);
    if (tool === 'blade') {
      apply(blade(cuts, t, bladeGrid(grid.beats, grid.bars), scope));
      return;
    }
    const h = handleAt(workArea, tv, x);
    if (h) {
      handleDrag.current = h;
      e.currentTarget.setPointerCapture(e.pointerId);
      return;
    }
    const b = boundaryAt(cuts, tv, x);
    if (b >= 1) {
      drag.current = { i: b, before: doc, cuts: cuts.slice() };
      e.currentTarget.setPointerCapture(e.pointerId);
      setSelected(b);
      return;
    }
    seekTo(Math.min(scope.end, Math.max(0, t)));
    const i = cutIndexAt(cuts, t);
    if (i >= 0) setSelected(i);
  };
  const onPointerMove = (e: React.PointerEvent<HTMLCanvasElement>, x: number, tv: View) => {
    const d = drag.current;
    if (handleDrag.current) {
      const t = timeAt(tv, x);
      setWorkArea(handleDrag.current === 'in' ? setIn(workArea, t, scope) : setOut(workArea, t, scope));
      return;
    }
    if (!d) {
      e.currentTarget.style.cursor = tool === 'blade' ? 'crosshair' : handleAt(workArea, tv, x) || boundaryAt(cuts, tv, x) >= 1 ? 'ew-resize' : 'default';
      return;
    }
    const r = moveBoundary(d.cuts, d.i, timeAt(tv, x), { bars: grid.bars, scope, free: e.shiftKey });
    const cur = store.get().doc;
    if (!isRefusal(r) && cur) store.live(withCuts(cur, cur.active_sequence, r));
  };
  const onPointerUp = () => {
    handleDrag.current = null;
    const d = drag.current;
    drag.current = null;
    if (d) store.gestureEnd(d.before);
  };
  // the strip keeps one pointer object; it calls this render's handlers
  const pointerNow = useRef({ down: onPointerDown, move: onPointerMove, up: onPointerUp });
  useLayoutEffect(() => {
    pointerNow.current = { down: onPointerDown, move: onPointerMove, up: onPointerUp };
  });
  const pointer = useMemo<TimelinePointer>(
    () => ({ down: (e, x, v) => pointerNow.current.down(e, x, v), move: (e, x, v) => pointerNow.current.move(e, x, v), up: () => pointerNow.current.up() }),
    [],
  );

  // ---- sequences ----
  const structural = async (action: StructuralAction, run: () => Promise<unknown>, fallback: string) => {
    setNotice(null);
    if (!(await store.flushAndPause())) {
      setPendingAction(action);
      setNotice(stoppedText(action, !!store.get().saveError));
      return;
    }
    try {
      store.adopt(await run());
    } catch (e) {
      store.resume();
      setNotice(sentence(errorText(e, ''), fallback));
    }
  };
  const drops = useMemo(() => dropEntries(grid.drops, Array.isArray(project.tracks) ? (project.tracks as Record<string, unknown>[]) : []), [grid.drops, project.tracks]);
  const newChoices = newSequenceChoices(drops, hasWorkArea(workArea) ? workArea : null, doc?.sequences ?? [], seqId);
  const canNew = newChoices.length > 0;
  const newTitle = canNew
    ? 'New sequence from a drop or In/Out'
    : drops.length > 0 || hasWorkArea(workArea)
      ? ALL_MADE_TEXT
      : 'No drops detected yet and no In/Out set. Press I and O, or drag the amber handles on the timeline.';
  const createFrom = (body: Record<string, unknown>) => void structural('create', () => createCutsSequence(name, body), 'Could not create the sequence. Try again.');
  const touchedCuts = cuts.some((c) => c.user_touched);
  const [renaming, setRenaming] = useState<{ id: string; text: string } | null>(null);
  /** Ends a rename: a new, non-empty label is saved through the queue. */
  const finishRename = (keep: boolean) => {
    const r = renaming;
    setRenaming(null);
    const label = r?.text.trim();
    if (!keep || !r || !label) return;
    store.edit((d) => (d.sequences.some((q) => q.id === r.id && q.label !== label) ? { ...d, sequences: d.sequences.map((q) => (q.id === r.id ? { ...q, label } : q)) } : d));
  };

  // ---- cook ----
  const camIds = cameras.map((c) => c.id);
  const startCook = (s: CookSettings, zoomOnly: boolean) => {
    if (!doc || !seq) return;
    store.edit((d) => writeSettings(d, seq.id, s, camIds), false);
    const zoomWasOff = seq.zoom_enabled === false;
    if (zoomOnly && !applyZoomRunsPass(zoomWasOff && s.zoomEnabled, grid.ready, !!seq.draft)) {
      void store.flush().then((ok) => {
        const saved = store.get().doc?.sequences.find((q) => q.id === seq.id)?.zoom_enabled;
        setCook({ running: false, jobId: null, placedLive: 0, text: applyZoomReport(s.zoomEnabled, ok ? saved !== false : null), error: !ok, label: null });
      });
      return;
    }
    const attempt = nextAttempt(seq, attempts.current.get(seq.id), zoomOnly);
    if (!zoomOnly) attempts.current.set(seq.id, attempt);
    cookRun.current?.dispose();
    const run = new CookRun(
      {
        store,
        generate: async (body) => {
          const r = (await cutsGenerate(name, body)) as { job_id?: unknown } | null;
          if (typeof r?.job_id === 'string') cookJobs.started(r.job_id, name, zoomOnly);
          return r;
        },
        stream: (job) => backendStream(apiPath(['projects', name, 'cuts', 'generate-stream'], { job_id: job })),
        status: (job) => cutsGenerateStatus(name, job),
        cancel: (job) => cutsGenerateCancel(name, job),
        getDoc: () => getCuts(name),
        update: (c) => {
          setCook(c);
          if (!c.running && c.jobId) cookJobs.ended(c.jobId);
        },
      },
      zoomOnly,
    );
    cookRun.current = run;
    const inOut = s.range === 'in_out' && hasWorkArea(workArea) ? workArea : null;
    void run.start(generateBody(seq.id, attempt, zoomOnly, inOut), seq.id);
  };
  useEffect(() => () => cookRun.current?.dispose(), []);

  const toggleBypass = () => {
    setBypass((b) => {
      localStorage.setItem(KEY_BYPASS, b ? '0' : '1');
      return !b;
    });
  };

  // ---- keys: only while shown and with no dialog or menu open ----
  useWindowListener('keydown', (e) => {
    const host = hostRef.current;
    if (!host || host.closest('[data-section-hidden="true"]') || layerOpen()) return;
    const target = e.target as HTMLElement | null;
    if (target && (target.tagName === 'INPUT' || target.tagName === 'SELECT' || target.tagName === 'TEXTAREA' || target.isContentEditable)) return;
    const mod = e.metaKey || e.ctrlKey;
    if (!mod && !e.altKey && reframing && reframeKey(e)) return e.preventDefault();
    if (mod && e.key.toLowerCase() === 'z') {
      if (e.shiftKey) store.redo();
      else store.undo();
    } else if (mod) return;
    else if (fullProgram.full && (e.key === 'Escape' || ((e.key === 'f' || e.key === 'F') && !e.altKey))) fullProgram.leave();
    else if ((e.key === 'f' || e.key === 'F') && !e.altKey && panel !== 'reframe') fullProgram.enter();
    else if (/^[1-9]$/.test(e.key) && cameras[Number(e.key) - 1]) cameraPressed(cameras[Number(e.key) - 1].id);
    else if (e.key === 'c' || e.key === 'C') setTool('blade');
    else if (e.key === 'v' || e.key === 'V') setTool('select');
    else if (e.key === 'Escape' && tool === 'blade') setTool('select');
    else if (e.key === 'Delete' || e.key === 'Backspace') removeSelected();
    else if (e.altKey && e.code === 'KeyX') setWorkArea(null);
    else if (e.key === 'z' || e.key === 'Z') zoomEdit(pressZoomDir(selCut?.zoom, 'in'));
    else if (e.key === 'x' && !e.altKey) zoomEdit(pressZoomDir(selCut?.zoom, 'out'));
    else if (e.key === '+' || e.key === '=') zoomEdit(stepZoom(selCut?.zoom, 1));
    else if (e.key === '-' || e.key === '−') zoomEdit(stepZoom(selCut?.zoom, -1));
    else if (e.key === 'i' || e.key === 'I') setWorkArea(setIn(workArea, playhead, scope));
    else if (e.key === 'o' || e.key === 'O') setWorkArea(setOut(workArea, playhead, scope));
    else if (e.key === 'l' || e.key === 'L') toggleBypass();
    else if (e.key === 'r' || e.key === 'R') openReframe();
    else if (e.key === 'Escape' && panel === 'reframe') level ? setLevel(false) : closeReframe();
    else if ((e.key === 'g' || e.key === 'G') && panel === 'reframe') setLevel(!level);
    else if (e.key === 'ArrowLeft' && selected > 0) setSelected(selected - 1);
    else if (e.key === 'ArrowRight' && selected < cuts.length - 1) setSelected(selected + 1);
    else return;
    e.preventDefault();
  });

  // ---- render ----
  if (!doc) {
    return (
      <section className="screen cuts" data-screen="cuts" ref={hostRef}>
        {st.loadError ? (
          <div className="cuts-load-error" role="alert">
            <h2>{LOAD_FAILED_TITLE}</h2>
            <p>{st.loadError}</p>
            <button type="button" onClick={() => void store.load()}>
              Try again
            </button>
          </div>
        ) : (
          <p className="cuts-loading">{LOADING_TEXT}</p>
        )}
      </section>
    );
  }
  const sidePanel = side === 'reframe' || side === 'color' ? side : null;
  const sidePx = sidePanel ? inspectorPixels(widths[sidePanel]) : inspectorPixels('narrow');
  const gridProps = {
    project: name,
    cameras: grid_cameras,
    cuts,
    time: playhead,
    playing: pv.playing,
    active: shown,
    clock,
    wall,
    reframe: reframeWire,
    programZoom,
    onClipRotated: (device: string, clip: string, rotation: number) => setTurned((m) => ({ ...m, [clipKey(device, clip)]: rotation })),
    onGenerateProxy: setProxyFor,
    onNote,
  };
  const seqOptions = doc.sequences.map((s) => ({ value: s.id, label: s.id === FULL_SEQUENCE ? 'Full set' : <FitText text={s.label} title={null} />, title: s.id === FULL_SEQUENCE ? undefined : s.label }));
  return (
    <section className={`screen cuts view-${view}`} data-screen="cuts" ref={hostRef}>
      <header className="cuts-header">
        <div
          data-tour="cuts.sequences"
          className="cuts-sequences"
          onDoubleClick={(e) => {
            // double-click on a sequence's tab renames it (the whole set keeps its name)
            const tab = (e.target as Element).closest('[role="tab"]');
            const tabs = tab ? [...(tab.parentElement?.querySelectorAll('[role="tab"]') ?? [])] : [];
            const s = doc.sequences[tabs.indexOf(tab!)];
            if (s && s.id !== FULL_SEQUENCE) setRenaming({ id: s.id, text: s.label });
          }}
        >
          {renaming ? (
            <input
              // eslint-disable-next-line jsx-a11y/no-autofocus -- the field appears because the user asked to rename the sequence: the typing goes there
              autoFocus
              aria-label="Sequence name"
              value={renaming.text}
              onChange={(e) => setRenaming({ ...renaming, text: e.target.value })}
              onKeyDown={(e) => {
                if (e.key === 'Enter') finishRename(true);
                else if (e.key === 'Escape') finishRename(false);
              }}
              onBlur={() => finishRename(true)}
            />
          ) : (
            <SegmentedControl kind="tabs" label="Sequences" value={seqId} options={seqOptions} onChange={(id) => (store.edit({ ...doc, active_sequence: id }, false), setSelected(0))} />
          )}
          <div className="menu-anchor">
            {/* a plus after the tabs, as a new tab: its name and tooltip say what it makes */}
            <button type="button" className="cuts-new-sequence" aria-label="New sequence" {...newMenu.buttonProps} {...unavailableControl(!canNew)} title={newTitle}>
              <Plus size={16} weight="bold" aria-hidden="true" />
            </button>
            {newMenu.open && canNew && (
              <div className="popup-menu" aria-label="New sequence" {...newMenu.menuProps}>
                {newChoices.map((c) => (
                  <button key={c.label} type="button" role="menuitem" onClick={() => createFrom(c.body)}>
                    {c.label}
                  </button>
                ))}
              </div>
            )}
          </div>
          {/* a bin with the sequence's name as its label and tooltip: the name is on its tab */}
          {seqId !== FULL_SEQUENCE && seq && (
            <ConfirmButton
              className="cuts-delete-sequence"
              label={<Trash size={16} weight="bold" aria-hidden="true" />}
              restingName={`Delete sequence ${seq.label}`}
              confirmLabel={touchedCuts ? 'Delete? It has cuts you touched' : 'Delete?'}
              onConfirm={() => structural('delete', () => deleteCutsSequence(name, seq.id), 'Could not delete the sequence. Try again.')}
            />
          )}
        </div>
        <div className="cuts-views" {...tourTarget('cuts.zoom')}>
          <SegmentedControl
            label="Cuts view"
            value={view}
            onChange={setView}
            options={(['grid', 'program', 'mix'] as const).map((v) => ({ value: v, label: VIEW_LABELS[v] }))}
          />
        </div>
        <div className="cuts-tools" role="group" aria-label="Tools" onWheel={(e) => e.deltaY !== 0 && setTool((t) => (t === 'select' ? 'blade' : 'select'))}>
          <button type="button" aria-pressed={tool === 'select'} title="Select (V). Scroll here to switch tool." onClick={() => setTool('select')}>
            Select
          </button>
          <button type="button" aria-pressed={tool === 'blade'} title={BLADE_HINT} aria-label="Blade tool" onClick={() => setTool('blade')}>
            Blade
          </button>
        </div>
        {/* the button cooks at once with the stored settings, each press a new take; the gear opens them */}
        <div className="cuts-cook" data-tour="cuts.generate">
          <button
            type="button"
            className="primary"
            {...busyControl(!!cook?.running, !doc || !seq)}
            title={cook?.running ? 'Ruxo is already cooking' : undefined}
            onClick={() => doc && seq && startCook(settingsOf(doc, seq, camIds), false)}
          >
            {cook?.running ? cook.label : COOK_TITLE}
          </button>
          <button type="button" className="cook-gear" aria-label="Cook settings" title="Cook settings" aria-haspopup="dialog" {...unavailableControl(!doc || !seq)} onClick={() => setCookOpen(true)}>
            <GearSix size={16} weight="bold" aria-hidden="true" />
          </button>
        </div>
        {!cookOpen && cook?.text && (
          <span className={cook.error ? 'cuts-cook-result error' : 'cuts-cook-result'} role="status">
            <FitText text={cook.text} />
          </span>
        )}
        <button type="button" aria-pressed={colorOpen} onClick={() => setPanel(colorOpen ? 'cut' : 'color')} {...tourTarget('cuts.color')}>
          Color
        </button>
        <button ref={reframeButton} type="button" aria-pressed={side === 'reframe'} title="Reframe picture" onClick={() => (panel === 'reframe' ? closeReframe() : openReframe())}>
          Reframe
        </button>
        <button type="button" aria-pressed={side === 'proxies'} onClick={() => setPanel(panel === 'proxies' ? 'cut' : 'proxies')}>
          Proxies
        </button>
        <span className="cuts-save" role="status">
          {st.saveError ? (
            <>
              {st.saveError}{' '}
              <button type="button" onClick={() => store.retry()}>
                Try again
              </button>
            </>
          ) : st.saving ? 'Saving…' : st.unsaved ? 'Unsaved' : ''}
        </span>
      </header>
      <div
        className="cuts-body"
        style={{ gridTemplateColumns: (view === 'mix' ? `minmax(0, ${split}fr) 6px minmax(0, ${1 - split}fr) ` : 'minmax(0, 1fr) ') + `${sidePx}px` }}
      >
        {view !== 'program' && !fullProgram.full && (
          <div className="cuts-wall" data-tour="cuts.grid" aria-label="Cameras" title="Give this cut to another camera (keys 1 to 9, or click a camera in the wall)">
            <CameraGrid
              id="cuts-wall"
              layout="mosaic"
              {...gridProps}
              clickMeaning={colorOpen ? 'grade' : pv.playing ? 'cut' : 'give'}
              onCellClick={(d) => (colorOpen ? setGrading(d) : cameraPressed(d))}
            />
          </div>
        )}
        {view === 'mix' && (
          // eslint-disable-next-line jsx-a11y/no-noninteractive-element-interactions -- a focusable separator is a window splitter, a widget: it takes the arrow keys and a drag
          <div
            className="cuts-divider"
            role="separator"
            aria-label="Resize the wall and the program"
            title="Drag to resize. Double-click to reset"
            // eslint-disable-next-line jsx-a11y/no-noninteractive-tabindex -- the window splitter takes the focus for its arrow keys
            tabIndex={0}
            aria-valuenow={Math.round(split * 100)}
            onDoubleClick={() => {
              setSplit(0.5);
              localStorage.setItem(KEY_SPLIT, '0.5');
            }}
            onPointerDown={(e) => e.currentTarget.setPointerCapture(e.pointerId)}
            onPointerMove={(e) => {
              if (!e.currentTarget.hasPointerCapture(e.pointerId)) return;
              // the wall's share of the two columns left of the inspector
              const body = e.currentTarget.parentElement!.getBoundingClientRect();
              setSplit(clampSplit((e.clientX - body.left) / Math.max(1, body.width - sidePx - 30)));
            }}
            onPointerUp={() => localStorage.setItem(KEY_SPLIT, String(split))}
            onKeyDown={(e) => {
              const step = e.shiftKey ? 0.1 : 0.02;
              const v = e.key === 'ArrowLeft' ? split - step : e.key === 'ArrowRight' ? split + step : e.key === 'Home' ? 0.1 : e.key === 'End' ? 0.9 : null;
              if (v === null) return;
              e.preventDefault();
              const c = clampSplit(v);
              setSplit(c);
              localStorage.setItem(KEY_SPLIT, String(c));
            }}
          />
        )}
        {(view !== 'grid' || fullProgram.full) && !(level && panel === 'reframe' && !pv.playing) && (
          <div
            className={fullProgram.full ? 'cuts-program full' : reframing ? 'cuts-program reframing' : 'cuts-program'}
            aria-label="Program"
            title={reframing ? GESTURE_HINT : undefined}
            {...pictureHandlers}
          >
            <CameraGrid
              id="cuts-program"
              layout="stack"
              {...gridProps}
              onFullScreen={panel === 'reframe' ? undefined : fullProgram.full ? fullProgram.leave : fullProgram.enter}
            />
            {level && panel === 'reframe' && (
              <p className="hint program-hint" ref={pauseHintRef}>
                {LEVEL_PAUSE}
              </p>
            )}
            {navigatorWanted && <div className="cuts-navigator" ref={registerNavigatorPicture} aria-hidden="true" />}
          </div>
        )}
        {view !== 'grid' && level && panel === 'reframe' && !pv.playing && (
          <ProgramPicture
            project={name}
            doc={doc}
            cut={selCut}
            clips={clips}
            t={selCut ? Math.max(selCut.t_start_sec, playhead) : playhead}
            lut={!bypass}
            level={
              level && panel === 'reframe' && seq && selCut
                ? (rotate) => {
                    const current = rfScope === 'camera' ? storedAsk(doc.reframe?.[selCut.device_id]).rotation : effectiveAsk(doc.reframe?.[selCut.device_id], selCut).rotation;
                    const r = rotate(current);
                    if (r === null) return;
                    store.edit(writeReframe(doc, seq.id, selected, rfScope, 'rotation', r));
                    setLevel(false);
                  }
                : undefined
            }
          />
        )}
        <div className="cuts-side">
          {sidePanel && (
            <div
              className="cuts-side-edge"
              role="separator"
              aria-orientation="vertical"
              aria-label="Inspector width"
              title={INSPECTOR_WIDTH_HINT}
              onDoubleClick={() => setWidth(sidePanel, toggledWidth(widths[sidePanel]))}
              onPointerDown={(e) => {
                widthDrag.current = { x: e.clientX, w: sidePx };
                e.currentTarget.setPointerCapture(e.pointerId);
              }}
              onPointerMove={(e) => {
                const d = widthDrag.current;
                if (d) setWidths((m) => ({ ...m, [sidePanel]: inspectorPixels(d.w + d.x - e.clientX) }));
              }}
              onPointerUp={() => {
                if (widthDrag.current) setWidth(sidePanel, widths[sidePanel]);
                widthDrag.current = null;
              }}
            />
          )}
          {side === 'color' ? (
            <ColorPanel
              cameras={cameras}
              color={doc.color}
              detection={detection}
              luts={luts}
              bypass={bypass}
              native={wall.mode === 'native'}
              baking={bake.baking}
              failed={bake.failed}
              onCamera={(device, patch) => {
                const p = { ...patch };
                if (typeof p.conversion === 'string') p.conversion = store.remapLut(p.conversion);
                store.edit((d) => ({ ...d, color: setCameraColor(d.color, device, p) }));
              }}
              onBypass={toggleBypass}
              onRetry={() => baker.retry()}
              lutsFailed={lutsFailed}
              onLook={(look) => store.edit((d) => ({ ...d, color: { ...d.color, look: look.map((l) => ({ ...l, lut: store.remapLut(l.lut) })) } }))}
              onAir={cuts[cutIndexAt(cuts, playhead)]?.device_id ?? null}
            grading={grading}
            onGrade={setGrading}
            onRemoveLut={async (id) => {
              try {
                await removeLibraryLut(id);
                setLuts((cur) => cur.filter((l) => l.id !== id));
                return null;
              } catch (e) {
                return errorText(e, 'Could not remove the LUT.');
              }
            }}
            onAddCube={async () => {
                try {
                  const r = await pickLibraryLut();
                  if (r?.entry) setLuts((cur) => [...cur, r.entry as LutEntry]);
                  return true;
                } catch {
                  return false;
                }
              }}
            />
          ) : side === 'reframe' && seq ? (
            <ReframePanel store={store} doc={doc} seqId={seq.id} cuts={cuts} selected={selected} atPlayhead={cutIndexAt(cuts, playhead)} clips={clips} zoomMax={seq.zoom_max} scope={rfScope} setScope={setRfScope} level={level} setLevel={setLevel} onLive={setLiveAsk} onTurn={(d) => void turnClip(d)} onSelect={selectCut} before={before} setBefore={setBefore} />
          ) : side === 'proxies' ? (
            <ProxiesPanel project={name} cameras={cameras} job={proxyJob} round={proxyRound} onPlayback={setPlayChoice} onStarted={followProxyJob} />
          ) : (
            <aside className="cuts-inspector" aria-label="Cut" {...tourTarget('cuts.header')}>
              {selCut && (
                <>
                  <h3>Cut {selected + 1}</h3>
                  <p>{camName.get(selCut.device_id) ?? selCut.device_id}</p>
                  <div role="group" aria-label="Zoom for this cut (Z and X)">
                    <button type="button" aria-pressed={selCut.zoom?.dir === 'in'} onClick={() => zoomEdit(pressZoomDir(selCut.zoom, 'in'))}>
                      Zoom in (Z)
                    </button>
                    <button type="button" aria-pressed={selCut.zoom?.dir === 'out'} onClick={() => zoomEdit(pressZoomDir(selCut.zoom, 'out'))}>
                      Zoom out (X)
                    </button>
                    <button type="button" aria-pressed={selCut.zoom?.dir === 'none'} onClick={() => zoomEdit(noZoom(selCut.zoom))}>
                      No zoom
                    </button>
                    <button type="button" aria-pressed={!selCut.zoom} onClick={() => apply(setCutZoom(cuts, selected, null))}>
                      Let Ruxo choose
                    </button>
                    <input type="range" min={10} max={30} aria-label="Zoom amount" value={selCut.zoom?.amount ?? 20} onChange={(e) => zoomEdit(setZoomAmount(selCut.zoom, Number(e.target.value)))} />
                  </div>
                  {reframeOn && (
                    <button
                      type="button"
                      onClick={() => {
                        focusAfter.current = reframeButton.current;
                        setRfScope('cut');
                        openReframe();
                      }}
                    >
                      Reframe this cut
                    </button>
                  )}
                  <button type="button" title={selected === 0 ? FIRST_CUT_TEXT : 'Remove this cut (Delete). The previous shot extends.'} {...unavailableControl(selected === 0)} onClick={removeSelected}>
                    Remove cut
                  </button>
                </>
              )}
            </aside>
          )}
        </div>
      </div>
      {noVideo && (
        <div className="cuts-no-video" role="note">
          <strong>{noVideo.title}</strong> <span>{noVideo.text}</span>
        </div>
      )}
      {seq?.draft && <p className="cuts-notice">{gridBecameReady ? GRID_READY_TEXT : DRAFT_TEXT}</p>}
      {notice && (
        <p className="cuts-notice" role="status">
          {notice}
        </p>
      )}
      <div className="cuts-timeline" data-tour="cuts.timeline" title={TIMELINE_HINT}>
        <div className="cuts-inout">
          <button type="button" onClick={() => setWorkArea(setIn(workArea, playhead, scope))}>
            In (I)
          </button>
          <button type="button" onClick={() => setWorkArea(setOut(workArea, playhead, scope))}>
            Out (O)
          </button>
          <button type="button" title="Clear In and Out (Alt+X)" onClick={() => setWorkArea(null)}>
            Clear
          </button>
          {hasWorkArea(workArea) && <span>{inOutLabel(workArea.inSec, workArea.outSec)}</span>}
        </div>
        <CutsTimeline
          project={name}
          cuts={cuts}
          end={scope.end}
          fitTo={setEnd}
          cameraIndex={cameraIndex}
          cameraName={cameraName}
          bars={grid.bars}
          drops={grid.drops}
          selected={selected}
          workArea={workArea}
          playhead={playhead}
          title={tool === 'blade' ? BLADE_HINT : BOUNDARY_HINT}
          pointer={pointer}
          waveClips={waveClips}
          hasReference={refDevice !== null}
        />
      </div>
      {proxyFor && (
        <GenerateProxiesDialog
          project={name}
          cameras={cameras.filter((c) => c.id === proxyFor)}
          initial={DEFAULT_PROXY_SETTINGS}
          onlyWithout={false}
          onStarted={followProxyJob}
          onClose={() => setProxyFor(null)}
        />
      )}
      {cookOpen && seq && (
        <CookDialog
          sequence={seq}
          cameras={cameras}
          initial={settingsOf(doc, seq, camIds)}
          hasInOut={hasWorkArea(workArea)}
          gridReady={grid.ready}
          run={cook}
          onCook={startCook}
          onCancel={() => cookRun.current?.cancel()}
          onReset={() => store.edit(withCuts(doc, seq.id, []))}
          onClose={() => setCookOpen(false)}
        />
      )}
    </section>
  );
}
