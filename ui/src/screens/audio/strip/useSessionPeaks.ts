// The session audio of the beat grid source as one clip of the shared peaks store: the
// device's "__master__" recording, placed at the session's start (as the clip review names
// the sync master's session audio). The strip shows the whole session, where coarse values
// suffice, so it never asks for fine pieces.
import { useEffect, useState, useSyncExternalStore } from 'react';
import type { Levels } from '../../../waveform/columns';
import { peaksStore, type PeaksSnapshot } from '../../../waveform/peaksStore';

export const SESSION_AUDIO_CLIP = '__master__';

export interface SessionPeaks {
  levels: Levels | null;
  snapshot: PeaksSnapshot;
  version: number;
  retry(): void;
}

export function useSessionPeaks(project: string, device: string | null): SessionPeaks {
  const [key, setKey] = useState('');
  useEffect(() => {
    if (!device) return;
    const t = peaksStore.take({ project, device, clip: SESSION_AUDIO_CLIP });
    // eslint-disable-next-line react-hooks/set-state-in-effect -- taking the peaks holds them in the store until released, so the lease is taken by the committed strip only and then shown
    setKey(t.key);
    return () => {
      t.release();
      setKey('');
    };
  }, [project, device]);
  const subscribe = (fn: () => void) => (key ? peaksStore.subscribe(key, fn) : () => {});
  const snapshot = useSyncExternalStore(subscribe, () => peaksStore.snapshot(key));
  const version = useSyncExternalStore(subscribe, () => peaksStore.version(key));
  return { levels: key ? peaksStore.levels(key) : null, snapshot, version, retry: () => key && peaksStore.retry(key) };
}
