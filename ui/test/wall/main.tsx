// The camera wall's test page: the wall controller and both grids over a fixture cut list and
// a simulated transport, with buttons for what the end-to-end tests drive (play, seek, a modal,
// an empty hole, leaving, the navigator). A fixture can be given as `window.__WALL_FIXTURE__`.
import { StrictMode, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { createRoot } from 'react-dom/client';
import '../../src/styles.css';
import { Dialog, FocusManagerMount } from '../../src/kit/Dialog';
import { TransportClock } from '../../src/engine/clock';
import { SimulatedEngine } from '../../src/engine/simulated';
import { SAMPLE_RATE } from '../../src/engine/types';
import { programZoomSpans } from '../../src/geometry/programZoom';
import { buildReframeWire, type ReframeLive, type WireCut } from '../../src/geometry/reframeWire';
import type { ReframeAsk } from '../../src/geometry/reframe';
import { CameraGrid } from '../../src/grids/CameraGrid';
import type { GridCamera } from '../../src/grids/gridModel';
import { MasterMicroMeter } from '../../src/grids/MasterMicroMeter';
import type { ZoomLink } from '../../src/grids/CellFurniture';
import { addHole } from '../../src/wall/holes';
import { acquireNavigator, type NavigatorLease } from '../../src/wall/navigator';
import type { AudioState } from '../../src/wall/controller';
import { useWallController } from '../../src/wall/useWallController';

interface Fixture {
  project: string;
  layout: 'mosaic' | 'stack';
  cameras: GridCamera[];
  cuts: WireCut[];
  endSec: number;
  reframe?: { cameras?: Record<string, Partial<ReframeAsk>>; live?: ReframeLive | null };
}

declare global {
  interface Window {
    __WALL_FIXTURE__?: Partial<Fixture>;
    __wallLog?: unknown[];
    __wallNavigator?: NavigatorLease | null;
    __wall?: { seek(sec: number): Promise<void>; toggle(): Promise<void>; layout(l: 'mosaic' | 'stack'): void; now(): number };
  }
}

function defaultFixture(n: number): Fixture {
  const cameras: GridCamera[] = Array.from({ length: n }, (_, i) => {
    const letter = String.fromCharCode(65 + i);
    return {
      deviceId: `cam${letter}`,
      name: `CAM_${letter}`,
      clips: [
        { name: `${letter}001.webm`, startSec: 0, sourceInSec: 0, durationSec: 8 },
        { name: `${letter}002.webm`, startSec: 7.5, sourceInSec: 0, durationSec: 8 },
      ],
    };
  });
  const cuts = cameras.map((c, i) => ({ t_start_sec: i * 2, device_id: c.deviceId }));
  return { project: 'Live at the Docks', layout: 'mosaic', cameras, cuts, endSec: 15.5 };
}

const q = new URLSearchParams(location.search);
const fixture: Fixture = { ...defaultFixture(Number(q.get('cams') ?? 6)), ...(window.__WALL_FIXTURE__ ?? {}) } as Fixture;
window.__wallLog = [];
const log = (entry: unknown) => window.__wallLog!.push(entry);

const engine = new SimulatedEngine({ available: true });
const clock = new TransportClock();
engine.subscribe((m) => {
  if (m.type === 'engine.anchor') clock.applyAnchor(m);
});

function Harness({ onLeave }: { onLeave: () => void }) {
  const [layout, setLayout] = useState<'mosaic' | 'stack'>((q.get('layout') as 'mosaic' | 'stack') ?? fixture.layout);
  const [time, setTime] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [modal, setModal] = useState(false);
  const [links, setLinks] = useState<Record<string, ZoomLink | null>>({});
  const audio = (q.get('audio') as AudioState) ?? 'native';
  const programZoom = useMemo(() => programZoomSpans(fixture.cuts, fixture.endSec), []);
  const wall = useWallController({ project: fixture.project, active: true, audio, playback: { proxy: true, denom: 1 }, programZoom });
  const reframe = useMemo(
    () => buildReframeWire({ cuts: fixture.cuts, cameras: fixture.reframe?.cameras ?? {}, endSec: fixture.endSec, live: fixture.reframe?.live ?? null }),
    [],
  );
  const { setReframe } = wall;
  useEffect(() => {
    setReframe(reframe)?.catch(() => {});
  }, [setReframe, reframe, wall.mode]);

  useEffect(() => {
    const id = setInterval(() => setTime(clock.anchor() ? Math.max(0, clock.now()) : 0), 100);
    return () => clearInterval(id);
  }, []);

  const seek = useCallback(async (sec: number) => {
    const s = Math.round(sec * SAMPLE_RATE);
    await engine.locate(s);
    if (engine.transport !== 'playing') clock.place(s);
    setTime(sec);
  }, []);
  const toggle = useCallback(async () => {
    if (engine.transport === 'playing') await engine.pause();
    else await engine.play();
    setPlaying(engine.transport === 'playing');
  }, []);

  useEffect(() => {
    window.__wall = { seek, toggle, layout: setLayout, now: () => (clock.anchor() ? clock.now() : 0) };
  }, [seek, toggle]);

  const holeRef = useRef<HTMLDivElement>(null);
  const [zeroHole, setZeroHole] = useState(false);
  useEffect(() => (zeroHole && holeRef.current ? addHole(holeRef.current) : undefined), [zeroHole]);

  const navigator = async () => {
    window.__wallNavigator = (await acquireNavigator((e) => log({ navigator: e }))) ?? null;
    log({ acquired: window.__wallNavigator?.lease ?? null });
  };

  const cameras = fixture.cameras.map((c) => ({ ...c, zoomLink: links[c.deviceId] ?? c.zoomLink ?? null }));
  return (
    <>
      <header style={{ height: 44, display: 'flex', alignItems: 'center', gap: 8, padding: '0 12px', borderBottom: '1px solid #26272c' }}>
        <strong>Camera wall</strong>
        <span>
          mode <output data-testid="mode">{wall.mode}</output>
        </span>
        <span>
          note <output data-testid="note">{wall.note ?? ''}</output>
        </span>
        <span>
          hint <output data-testid="hint">{wall.hint ?? ''}</output>
        </span>
        <span className="spacer" />
        <MasterMicroMeter playing={playing} readMaster={() => [0.5, 0.25, 0.2, 0.1]} />
      </header>
      <main style={{ position: 'absolute', top: 45, left: 0, right: 0, bottom: 0, display: 'flex' }}>
        <section style={{ flex: 1, padding: 12, minWidth: 0 }} data-testid="grid-area">
          <CameraGrid
            id="grid"
            layout={layout}
            project={fixture.project}
            cameras={cameras}
            cuts={fixture.cuts}
            time={time}
            playing={playing}
            active
            clock={clock}
            wall={wall}
            reframe={reframe}
            programZoom={programZoom}
            clickMeaning="cut"
            onCellClick={(d) => log({ cut: d })}
            onZoomLink={(d, l) => setLinks((m) => ({ ...m, [d]: l }))}
            onGenerateProxy={(d) => log({ generateProxy: d })}
          />
        </section>
        <aside style={{ width: 190, padding: 12, display: 'flex', flexDirection: 'column', gap: 6, borderLeft: '1px solid #26272c' }}>
          <button type="button" onClick={() => void toggle()}>
            {playing ? 'Pause' : 'Play'}
          </button>
          <button type="button" onClick={() => setLayout((l) => (l === 'mosaic' ? 'stack' : 'mosaic'))}>
            {layout === 'mosaic' ? 'Program view' : 'Mosaic'}
          </button>
          <button type="button" onClick={() => setModal(true)}>
            Open modal
          </button>
          <button type="button" onClick={() => setZeroHole((z) => !z)}>
            {zeroHole ? 'Drop empty hole' : 'Empty hole'}
          </button>
          <button type="button" onClick={() => void navigator()}>
            Navigator
          </button>
          <button type="button" onClick={onLeave}>
            Leave
          </button>
          <output data-testid="time">{time.toFixed(2)}</output>
          <div ref={holeRef} style={{ width: 0, height: 0 }} />
        </aside>
      </main>
      {modal && (
        <Dialog title="A modal" onClose={() => setModal(false)}>
          <p>The wall hides while this is open.</p>
          <button type="button" onClick={() => setModal(false)}>
            Close
          </button>
        </Dialog>
      )}
    </>
  );
}

function Root() {
  const [shown, setShown] = useState(true);
  return (
    <FocusManagerMount>
      {shown ? (
        <Harness onLeave={() => setShown(false)} />
      ) : (
        <main style={{ padding: 24 }}>
          <p data-testid="left">Left the wall.</p>
          <button type="button" onClick={() => setShown(true)}>
            Back
          </button>
        </main>
      )}
    </FocusManagerMount>
  );
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <Root />
  </StrictMode>,
);
