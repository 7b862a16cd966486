// The mini player's hook: active only with the native engine, it holds the shared clock (and
// so its calibration) and listens to the engine channel. React hears only whole-second changes.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { MINI_OWNER, MiniPlayer, type MiniSnapshot } from './miniPlayer';
import { acquireClock, engineBridge, engineChoice, engineOwnership, playbackClaims, transportClock } from './page';
import { usePlaybackSignal } from './usePlaybackSignal';

const IDLE: MiniSnapshot = { playing: false, position: 0, progress: 0, pausedByPill: false, preparing: false };
const noop = () => () => {};

export function useMiniPlayer(project: string | null, lengthSamples = 0) {
  const [native] = useState(() => engineChoice() === 'native');
  const [player] = useState(() =>
    native
      ? new MiniPlayer({ clock: transportClock(), bridge: engineBridge(), ownership: engineOwnership, claims: playbackClaims })
      : null,
  );

  useEffect(() => {
    if (!player) return;
    const bridge = engineBridge();
    const detach = player.attach();
    void bridge.init().then(() => player.refresh());
    const release = acquireClock();
    const unsubscribe = bridge.subscribe((m) => player.message(m));
    // per-frame clock updates reach React only when the shown second changes
    const unclock = transportClock().subscribe(() => player.refresh());
    return () => {
      unclock();
      unsubscribe();
      release();
      detach();
    };
  }, [player]);

  useEffect(() => player?.setProject(project, lengthSamples), [player, project, lengthSamples]);

  const snap = useSyncExternalStore(player ? player.subscribe : noop, player ? player.get : () => IDLE);
  // what the pill plays (or is about to) goes into the backend's playback signal
  usePlaybackSignal(player ? project : null, MINI_OWNER, { playing: snap.playing, preparing: snap.preparing });
  return {
    ...snap,
    active: player !== null,
    pause: () => player?.pause(),
    play: () => player?.play(),
  };
}
