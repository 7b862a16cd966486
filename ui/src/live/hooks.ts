// The frame's live channels as hooks: the WebSocket with its message state, and the pollers.
import { useCallback, useEffect, useEffectEvent, useRef, useState, useSyncExternalStore } from 'react';
import { getProject, mediaVolumes, type ProjectDocument } from '../api/client';
import { backendSocket } from '../api/backend';
import { INITIAL_LIVE, applyLiveMessage, withoutAlert, type LiveEffect, type LiveState } from './liveMessages';
import { DocumentPoller, VolumesPoller, type DocumentState } from './pollers';
import { LiveSocket } from './socket';

/**
 * The WebSocket, open while the calling component is mounted. `onEffect` hears what each
 * message asks of the frame (reloads, replaced tracks).
 */
export function useLiveSocket(onEffect?: (e: LiveEffect) => void) {
  const [live, setLive] = useState<LiveState>(INITIAL_LIVE);
  const [connected, setConnected] = useState(false);
  const stateRef = useRef(live);
  const heard = useEffectEvent((e: LiveEffect) => onEffect?.(e));

  useEffect(() => {
    const socket = new LiveSocket({
      url: '/ws',
      open: (path) => backendSocket(path),
      onConnected: setConnected,
      onMessage: (m) => {
        const e = applyLiveMessage(stateRef.current, m);
        if (e.state !== stateRef.current) {
          stateRef.current = e.state;
          setLive(e.state);
        }
        heard(e);
      },
    });
    socket.start();
    // an unmount closes for good; no reconnect is scheduled
    return () => socket.stop();
  }, []);

  const update = useCallback((f: (s: LiveState) => LiveState) => {
    stateRef.current = f(stateRef.current);
    setLive(stateRef.current);
  }, []);
  const dismissAlert = useCallback((id: number) => update((s) => withoutAlert(s, id)), [update]);
  return { live, connected, update, dismissAlert };
}

/** The open project's document, loaded at once and read again every `intervalMs` (0: not). */
export function useProjectDocumentPoller(name: string | null, intervalMs: number) {
  const [poller] = useState(() => new DocumentPoller(getProject));
  useEffect(() => poller.setProject(name), [poller, name]);
  useEffect(() => poller.setInterval(intervalMs), [poller, intervalMs]);
  useEffect(() => () => poller.stop(), [poller]);
  const state: DocumentState = useSyncExternalStore(poller.subscribe, poller.get);
  const refresh = useCallback(() => poller.load(), [poller]);
  const setDocument = useCallback((d: ProjectDocument) => poller.setDocument(d), [poller]);
  return { ...state, refresh, setDocument };
}

/** The project's storage volumes, every 5 s while it is open and reachable. */
export function useProjectVolumes(name: string | null, reachable: boolean) {
  const [poller] = useState(() => new VolumesPoller(mediaVolumes));
  useEffect(() => poller.follow(name, reachable), [poller, name, reachable]);
  useEffect(() => () => poller.stop(), [poller]);
  return useSyncExternalStore(poller.subscribe, poller.get).volumes;
}
