// The wall controller as a screen uses it: created with the screen, measuring the page's cells,
// holes and main area, and following resizes, scrolls, modals and registrations.
import { useCallback, useEffect, useEffectEvent, useLayoutEffect, useRef, useState, useSyncExternalStore } from 'react';
import { isDesktop } from '../desktop/bridge';
import * as video from '../desktop/video';
import type { CellRole, LayoutCell, LutEntry, Rect } from '../desktop/video';
import type { ProgramZoomSpan } from '../geometry/programZoom';
import { modalCount, subscribeLayers } from '../kit/layers';
import { markNativeWall } from './bodyMark';
import { WallController, type AudioState, type ControllerState, type Measured, type PlaybackSettings, type WallMode } from './controller';
import { pageVideoEngine } from './engineChoice';
import { holeElements, subscribeHoles } from './holes';
import { clipRect, fromDomRect, grow, isEmpty, shadowReach, union } from './measure';

export interface FrameInfo {
  deviceId: string;
  role: CellRole;
}

export interface WallApi {
  mode: WallMode;
  registerFrame(id: string, el: Element | null, info?: FrameInfo): void;
  stats: ControllerState['stats'];
  note: string | null;
  hint: string | null;
  setLuts(luts: Record<string, LutEntry>, bypass: boolean): void;
  setReframe(wire: unknown): Promise<number> | null;
  invalidate(): void;
  attachmentEpoch: object | null;
  navigatorPicture: Rect | null;
  registerNavigatorPicture(el: Element | null): void;
}

export interface WallOptions {
  project: string;
  active: boolean;
  audio: AudioState;
  playback: PlaybackSettings;
  programZoom: ProgramZoomSpan[];
}

const bridge = {
  available: video.videoAvailable,
  attach: video.videoAttach,
  setRect: video.videoSetRect,
  setLayout: video.videoSetLayout,
  setHidden: video.videoSetHidden,
  detach: video.videoDetach,
  setPlayback: video.videoSetPlayback,
  stats: video.videoStats,
  setLuts: video.videoSetLuts,
  setReframe: video.videoSetReframe,
};

const pageScheduler = {
  frame: (cb: () => void) => requestAnimationFrame(cb),
  cancelFrame: (h: unknown) => cancelAnimationFrame(h as number),
  setTimeout: (cb: () => void, ms: number) => window.setTimeout(cb, ms),
  clearTimeout: (h: unknown) => window.clearTimeout(h as number),
  setInterval: (cb: () => void, ms: number) => window.setInterval(cb, ms),
  clearInterval: (h: unknown) => window.clearInterval(h as number),
  now: () => performance.now(),
};

/** Reads the page: cells clipped to the main area, holes grown by their shadows. */
function measurePage(frames: Map<string, { el: Element; info: FrameInfo }>, picture: Element | null, zoom: ProgramZoomSpan[]): Measured {
  void zoom;
  const entries = [...frames.entries()];
  const main = entries[0]?.[1].el.closest('main') ?? null;
  const mainRect = main ? fromDomRect(main.getBoundingClientRect()) : null;
  const cells: LayoutCell[] = [];
  for (const [id, { el, info }] of entries) {
    const rect = clipRect(fromDomRect(el.getBoundingClientRect()), mainRect);
    if (!isEmpty(rect)) cells.push({ id, device_id: info.deviceId, rect, role: info.role });
  }
  let blind = false;
  const holes: Rect[] = [];
  for (const el of holeElements()) {
    const r = fromDomRect(el.getBoundingClientRect());
    if (isEmpty(r)) blind = true;
    else holes.push(grow(r, shadowReach(getComputedStyle(el).boxShadow)));
  }
  const dpr = window.devicePixelRatio;
  return {
    view: union(cells.map((c) => c.rect)),
    cells,
    holes,
    blind,
    guard: mainRect ? mainRect.y : null,
    pageHeight: window.innerHeight > 0 ? window.innerHeight : 0,
    scale: Number.isFinite(dpr) && dpr > 0 ? dpr : 1,
    navigatorPicture: picture ? fromDomRect(picture.getBoundingClientRect()) : null,
  };
}

const PROBING: ControllerState = { mode: 'probing', note: null, hint: null, stats: null, attachmentEpoch: null, navigatorPicture: null };
const noSubscribe = () => () => {};

export function useWallController(opts: WallOptions): WallApi {
  const frames = useRef(new Map<string, { el: Element; info: FrameInfo }>());
  const picture = useRef<Element | null>(null);
  const optsRef = useRef(opts);
  useLayoutEffect(() => {
    optsRef.current = opts;
  });
  const ctlRef = useRef<WallController | null>(null);
  const observerRef = useRef<ResizeObserver | null>(null);
  const [ctl, setCtl] = useState<WallController | null>(null);

  // created by the effect (and disposed by its cleanup), so a double mount leaves one live controller
  useEffect(() => {
    const c = new WallController(
      {
        bridge,
        measure: (zoom) => measurePage(frames.current, picture.current, zoom),
        sched: pageScheduler,
        nativeChoice: pageVideoEngine(isDesktop()) === 'native',
        modalCount: () => modalCount(),
        innerHeight: () => window.innerHeight,
      },
      optsRef.current,
    );
    const ro = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => c.requestPass());
    for (const { el } of frames.current.values()) ro?.observe(el);
    if (picture.current) ro?.observe(picture.current);
    ctlRef.current = c;
    observerRef.current = ro;
    setCtl(c);
    return () => {
      ro?.disconnect();
      c.dispose();
      if (ctlRef.current === c) ctlRef.current = null;
      if (observerRef.current === ro) observerRef.current = null;
    };
  }, []);

  const state = useSyncExternalStore(
    useCallback((l: () => void) => (ctl ? ctl.subscribe(l) : noSubscribe()), [ctl]),
    () => ctl?.state ?? PROBING,
  );

  // opts is a new object on every render: the controller hears of it when a field it keeps changes
  const tell = useEffectEvent((c: WallController) => c.update(opts));
  useEffect(() => {
    if (ctl) tell(ctl);
  }, [ctl, opts.project, opts.active, opts.audio, opts.playback.proxy, opts.playback.denom, opts.programZoom]);

  useEffect(() => {
    if (!ctl || state.mode !== 'native') return;
    const pass = () => ctl.requestPass();
    window.addEventListener('scroll', pass, { capture: true, passive: true });
    window.addEventListener('resize', pass);
    const offModal = subscribeLayers(() => ctl.modalChanged());
    const offHoles = subscribeHoles(pass);
    const marked = opts.active ? markNativeWall() : null;
    return () => {
      window.removeEventListener('scroll', pass, { capture: true });
      window.removeEventListener('resize', pass);
      offModal();
      offHoles();
      marked?.();
    };
  }, [ctl, state.mode, opts.active]);

  const registerFrame = useCallback((id: string, el: Element | null, info?: FrameInfo) => {
    const ro = observerRef.current;
    const old = frames.current.get(id);
    if (old && old.el !== el) ro?.unobserve(old.el);
    if (el && info) {
      frames.current.set(id, { el, info });
      if (old?.el !== el) ro?.observe(el);
    } else frames.current.delete(id);
    ctlRef.current?.requestPass();
  }, []);

  const registerNavigatorPicture = useCallback((el: Element | null) => {
    const ro = observerRef.current;
    if (picture.current) ro?.unobserve(picture.current);
    picture.current = el;
    if (el) ro?.observe(el);
    ctlRef.current?.requestPass();
  }, []);

  return {
    mode: state.mode,
    registerFrame,
    stats: state.stats,
    note: state.note,
    hint: state.hint,
    setLuts: useCallback((l: Record<string, LutEntry>, b: boolean) => ctlRef.current?.setLuts(l, b), []),
    setReframe: useCallback((w: unknown) => ctlRef.current?.setReframe(w) ?? null, []),
    invalidate: useCallback(() => ctlRef.current?.requestPass(), []),
    attachmentEpoch: state.attachmentEpoch,
    navigatorPicture: state.navigatorPicture,
    registerNavigatorPicture,
  };
}
