// The page of bench_commits.mjs: the mini player's pill text and, beside it, a peer that keeps
// the clock's position in React state on every animation frame. Both read the same transport
// clock fed by the simulated engine while it plays.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { createRoot } from 'react-dom/client';
import { TransportClock } from '../../ui/src/engine/clock';
import { MiniPlayer } from '../../ui/src/engine/miniPlayer';
import { EngineOwnership, PlaybackClaims } from '../../ui/src/engine/playback';
import { SimulatedEngine } from '../../ui/src/engine/simulated';
import { formatPillTime } from '../../ui/src/lib/format';

const sim = new SimulatedEngine({ available: true });
const clock = new TransportClock();
const ownership = new EngineOwnership();
const mini = new MiniPlayer({ clock, bridge: sim, ownership, claims: new PlaybackClaims() });

function Ours() {
  const s = useSyncExternalStore(mini.subscribe, mini.get);
  return <span>{formatPillTime(s.position)}</span>;
}

function Peer() {
  const [t, setT] = useState(0);
  useEffect(() => clock.subscribe(setT), []);
  return <span>{formatPillTime(t)}</span>;
}

async function setUp(): Promise<void> {
  mini.attach();
  sim.subscribe((m) => mini.message(m));
  await sim.init();
  await sim.loadTimeline({ length_samples: 48_000 * 3600, lanes: [{ kind: 'audio', device_id: 'dj' }] });
  ownership.setLoaded('S');
  clock.owner = 'S';
  mini.setProject('S', 48_000 * 3600);
  await clock.calibrate(() => sim.clockProbe());
  clock.subscribe(() => mini.refresh());
  createRoot(document.getElementById('ours')!).render(<Ours />);
  createRoot(document.getElementById('peer')!).render(<Peer />);
}

const w = window as unknown as { benchReady: Promise<void>; benchPlay: () => Promise<void>; benchFrames: number };
w.benchFrames = 0;
const countFrames = () => {
  w.benchFrames++;
  requestAnimationFrame(countFrames);
};
w.benchReady = setUp();
w.benchPlay = async () => {
  requestAnimationFrame(countFrames);
  await sim.play();
};
