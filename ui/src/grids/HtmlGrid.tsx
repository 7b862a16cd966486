// The fallback grid: the cameras play in the web view's own video elements, kept in step with
// the transport clock by rate nudges and budgeted seeks (up to 9 live in the mosaic, 1 in the
// program view; the others are thumbnails at one frame a second).
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties } from 'react';
import type { BackendUrl } from '../api/backend';
import { programZoomAt } from '../geometry/programZoom';
import { reframeCss } from '../geometry/reframe';
import { askAt, wallAsk } from '../geometry/reframeWire';
import { audioConforming } from './cellTexts';
import { CellOverlay } from './CellOverlay';
import { shortNames } from './gridGeometry';
import { onAirDevice, placeCells, useBoxSize, type GridCamera, type GridProps } from './gridModel';
import { BIG_SEEKS_PER_PASS, clockMode, decide, freshMemory, GATE_MS, pickLive, type ElementMemory } from './htmlSync';
import { clipIndexAt, poolPlan, type GridClip } from './pool';
import { clipPath, clipSource, generateProxyTooltip, kindBadge, NEEDS_NATIVE_TEXT, needsNativeDecoding, sourceKind, type SourceKind } from './sourceKind';
import { pageVideoStats } from './videoStats';
import './grids.css';

export const LIVE_IN_MOSAIC = 9;
export const LIVE_IN_PROGRAM = 1;
export const LOADING_AFTER_MS = 300;

interface CamEntry {
  els: [HTMLVideoElement | null, HTMLVideoElement | null];
  mem: [ElementMemory, ElementMemory];
  visible: 0 | 1;
  lastHandled: number;
}

const srcOf = (project: string, device: string, c: GridClip) => clipSource(project, device, c.name, c.rotation ?? 0, c.proxyAttempt ?? 0);
const pathOf = (project: string, device: string, c: GridClip) => clipPath(project, device, c.name, c.rotation ?? 0, c.proxyAttempt ?? 0);

/** Empties an element so it lets go of its file. */
function empty(el: HTMLVideoElement): void {
  if (!el.getAttribute('src')) return;
  el.pause();
  el.removeAttribute('src');
  el.load();
}

function load(el: HTMLVideoElement, src: BackendUrl, mem: ElementMemory): ElementMemory {
  if (el.getAttribute('src') === src) return mem;
  el.src = src;
  return freshMemory(src);
}

export function HtmlGrid(p: GridProps) {
  const box = useRef<HTMLDivElement>(null);
  const size = useBoxSize(box);
  const [hovered, setHovered] = useState<string | null>(null);
  const [kinds, setKinds] = useState(() => new Map<string, SourceKind>());
  const entries = useRef(new Map<string, CamEntry>());
  const staleSince = useRef<number | null>(null);
  const registered = useRef<number | null>(null);
  const onAir = onAirDevice(p.cuts, p.time);
  const stack = p.layout === 'stack';
  const shown = stack ? [p.cameras.find((c) => c.deviceId === onAir) ?? p.cameras[0]].filter(Boolean) : p.cameras;
  const place = placeCells(shown.length, size);
  const shorts = shortNames(p.cameras.map((c) => c.name));

  const currentClip = (cam: GridCamera, t: number) => {
    const i = clipIndexAt(cam.clips, t);
    return i >= 0 ? cam.clips[i] : null;
  };
  const addressOf = (cam: GridCamera) => {
    const c = currentClip(cam, p.time) ?? cam.clips[0];
    return c ? pathOf(p.project, cam.deviceId, c) : null;
  };
  const addresses = shown.map(addressOf);
  const addrKey = addresses.join('\n');
  useEffect(() => {
    let alive = true;
    for (const a of addrKey.split('\n')) {
      if (!a || kinds.has(a)) continue;
      void sourceKind(a).then((k) => alive && setKinds((m) => (m.has(a) ? m : new Map(m).set(a, k))));
    }
    return () => {
      alive = false;
    };
  }, [addrKey, kinds]);

  const needsNative = (cam: GridCamera) => {
    const a = addressOf(cam);
    return needsNativeDecoding(a ? kinds.get(a) ?? null : null, cam);
  };
  const live = pickLive(
    shown.map((c) => ({ id: c.deviceId, onAir: c.deviceId === onAir, hovered: c.deviceId === hovered, weight: c.weight, needsNative: needsNative(c) })),
    stack ? LIVE_IN_PROGRAM : LIVE_IN_MOSAIC,
  );
  const liveKey = [...live].join('\n');

  // the latest props, for passes run from the clock's frames; kept as a layout effect, so it is
  // current before any effect of this commit runs a pass
  const latest = useRef({ p, live, onAir, hovered, shown });
  useLayoutEffect(() => {
    latest.current = { p, live, onAir, hovered, shown };
  });

  const pass = useCallback((gated: boolean) => {
    const { p, live, onAir, hovered, shown } = latest.current;
    const now = performance.now();
    const clock = p.clock;
    const t = clock.anchor() ? clock.now() : p.time;
    const cs = clock.state();
    if (cs === 'stale') staleSince.current ??= now;
    else staleSince.current = null;
    const mode = clockMode(cs, staleSince.current, now);
    const playing = clock.anchor() ? clock.rate() !== 0 : p.playing;
    const budget = { big: BIG_SEEKS_PER_PASS };
    let nudges = 0;
    let seeks = 0;
    let bigSeeks = 0;
    for (const cam of shown) {
      const e = entries.current.get(cam.deviceId);
      if (!e) continue;
      if (gated && now - e.lastHandled < GATE_MS) continue;
      e.lastHandled = now;
      const isLive = live.has(cam.deviceId);
      const focused = cam.deviceId === onAir || cam.deviceId === hovered;
      const plan = isLive ? poolPlan(cam.clips, t) : { index: clipIndexAt(cam.clips, t), visibleSlot: 0 as const, armed: null };
      if (plan.visibleSlot !== e.visible) {
        // the switch: the element that showed the old clip lets it go
        const old = e.els[e.visible];
        if (old) empty(old);
        e.mem[e.visible] = freshMemory('');
        e.visible = plan.visibleSlot;
      }
      const el = e.els[e.visible];
      if (!el) continue;
      for (const [i, v] of e.els.entries()) if (v) v.dataset.visible = i === e.visible ? '1' : '0';
      const clip = plan.index >= 0 ? cam.clips[plan.index] : null;
      if (clip) e.mem[e.visible] = load(el, srcOf(p.project, cam.deviceId, clip), e.mem[e.visible]);
      const target = clip ? clip.sourceInSec + (t - clip.startSec) : null;
      const a = decide(el, e.mem[e.visible], { target, playing, scrubbing: !!p.scrubbing, live: isLive, focused, now, clock: mode, budget });
      if (a.seek) {
        seeks++;
        if (a.seek.big) bigSeeks++;
        const s = a.seek;
        const fast = s.fast && typeof (el as { fastSeek?: unknown }).fastSeek === 'function';
        if (fast) el.fastSeek(s.to);
        else el.currentTime = s.to;
      }
      if (a.rate !== undefined && el.playbackRate !== a.rate) {
        el.playbackRate = a.rate;
        if (a.rate !== 1) nudges++;
      }
      if (a.play === true && el.paused) el.play().catch(() => {});
      else if (a.play === false && !el.paused) el.pause();
      // the hidden element of a live camera waits at the next clip's exact start
      const hidden = e.els[1 - e.visible];
      if (hidden && plan.armed) {
        const next = cam.clips[plan.armed.index];
        e.mem[plan.armed.slot] = load(hidden, srcOf(p.project, cam.deviceId, next), e.mem[plan.armed.slot]);
        if (!hidden.paused) hidden.pause();
        if (hidden.readyState >= 1 && !hidden.seeking && Math.abs(hidden.currentTime - plan.armed.at) > 0.001) {
          hidden.currentTime = plan.armed.at;
          seeks++;
        }
      }
    }
    pageVideoStats().count(nudges, seeks, bigSeeks);
  }, []);

  // every frame while the transport moves (gated per camera), once on every other change
  useEffect(() => {
    if (!p.playing && !p.scrubbing) return;
    return p.clock.subscribe(() => pass(true));
  }, [p.clock, p.playing, p.scrubbing, pass]);
  useEffect(() => {
    pass(false);
  }, [pass, p.time, p.playing, p.scrubbing, liveKey, p.layout, addrKey]);

  const register = useCallback((device: string, slot: 0 | 1, el: HTMLVideoElement | null) => {
    let e = entries.current.get(device);
    if (!e) entries.current.set(device, (e = { els: [null, null], mem: [freshMemory(''), freshMemory('')], visible: 0, lastHandled: -Infinity }));
    if (e.els[slot] === el) return;
    if (e.els[slot]) empty(e.els[slot]!);
    e.els[slot] = el;
    e.mem[slot] = freshMemory('');
    if (!e.els[0] && !e.els[1]) entries.current.delete(device);
    // a new element gets its source and position in the next frame's pass
    if (el && registered.current === null) {
      registered.current = requestAnimationFrame(() => {
        registered.current = null;
        pass(false);
      });
    }
  }, [pass]);
  useEffect(() => () => {
    if (registered.current !== null) cancelAnimationFrame(registered.current);
  }, []);

  const zoom = stack ? programZoomAt(p.programZoom ?? [], p.time).scale : 1;
  return (
    <div ref={box} id={p.id} className="cam-grid" data-mode="html">
      {place && (
        <div className="cam-grid-cells" style={{ gridTemplateColumns: `repeat(${place.columns}, ${place.width}px)`, gridAutoRows: `${place.height}px` }}>
          {shown.map((cam, i) => {
            const order = p.cameras.indexOf(cam);
            const clip = currentClip(cam, p.time);
            const address = addresses[i];
            const kind = address ? kinds.get(address) ?? null : null;
            const native = needsNative(cam);
            const isLive = live.has(cam.deviceId);
            const ask = p.reframe ? (stack ? askAt(p.reframe, p.time, cam.deviceId) : wallAsk(p.reframe, cam.deviceId)) : null;
            const css = reframeCss(stack ? ask ?? (zoom > 1 ? { scale: 100, x: 0, y: 0, rotation: 0 } : null) : ask, cam.aspect ?? 16 / 9, place, zoom);
            const input = {
              clip: clip?.name ?? cam.clips[0]?.name ?? '',
              stats: null,
              wallNote: null,
              note: cam.note,
              proxyOutdated: cam.proxyOutdated,
              conforming: !!clip && audioConforming(p.jobs ?? [], clip.name),
            };
            return (
              <div
                key={cam.deviceId}
                className={`cam-cell${cam.deviceId === onAir && !stack ? ' on-air' : ''}`}
                data-cell={stack ? p.id : `${p.id}:${cam.deviceId}`}
                data-live={isLive ? 'live' : native ? 'native' : 'thumb'}
                onPointerEnter={() => setHovered(cam.deviceId)}
                onPointerLeave={() => setHovered((h) => (h === cam.deviceId ? null : h))}
              >
                {native ? (
                  <div className="cam-empty">
                    <span>{NEEDS_NATIVE_TEXT}</span>
                    <button type="button" aria-haspopup="dialog" title={generateProxyTooltip(cam.name)} onClick={() => p.onGenerateProxy?.(cam.deviceId)}>
                      Generate proxy
                    </button>
                  </div>
                ) : (
                  <CamVideos device={cam.deviceId} pooled={isLive} css={css} register={register} />
                )}
                {!clip && !native && <div className="cam-empty">No coverage here</div>}
                {!native && kind && kindBadge(kind.kind) && (
                  <span className="cam-kind" title={kindBadge(kind.kind)!.tooltip}>
                    {kindBadge(kind.kind)!.letter}
                  </span>
                )}
                {!isLive && !native && <span className="cam-thumb">thumb 1 fps</span>}
                <CellOverlay
                  grid={p}
                  cam={cam}
                  native={false}
                  stack={stack}
                  order={order}
                  shortName={shorts[order]}
                  size={place.size}
                  onAir={cam.deviceId === onAir}
                  clip={clip?.name ?? null}
                  badge={input}
                />
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}

interface VideosProps {
  device: string;
  pooled: boolean;
  css: ReturnType<typeof reframeCss>;
  register: (device: string, slot: 0 | 1, el: HTMLVideoElement | null) => void;
}

/** One or two video elements and the "loading…" note after 300 ms of waiting. */
function CamVideos({ device, pooled, css, register }: VideosProps) {
  const [waiting, setWaiting] = useState(false);
  const [late, setLate] = useState(false);
  // each wait starts on time: the note of an earlier wait is dropped while rendering
  const [lateFor, setLateFor] = useState(waiting);
  if (lateFor !== waiting) {
    setLateFor(waiting);
    setLate(false);
  }
  useEffect(() => {
    if (!waiting) return;
    const t = setTimeout(() => setLate(true), LOADING_AFTER_MS);
    return () => clearTimeout(t);
  }, [waiting]);
  const style = (css ?? undefined) as CSSProperties | undefined;
  const refs = useMemo(() => ([0, 1] as const).map((i) => (el: HTMLVideoElement | null) => register(device, i, el)), [device, register]);
  const events = {
    onWaiting: () => setWaiting(true),
    onSeeking: () => setWaiting(true),
    onLoadStart: () => setWaiting(true),
    onPlaying: () => setWaiting(false),
    onSeeked: () => setWaiting(false),
    onCanPlay: () => setWaiting(false),
    onEmptied: () => setWaiting(false),
  };
  const slot = (i: 0 | 1) => (
    <video
      key={i}
      ref={refs[i]}
      className="cam-video"
      data-slot={i}
      muted
      playsInline
      preload="auto"
      disableRemotePlayback
      data-reframed={css ? 'true' : undefined}
      style={style}
      {...events}
    />
  );
  return (
    <>
      {slot(0)}
      {pooled && slot(1)}
      {late && <span className="cam-loading">loading…</span>}
    </>
  );
}
