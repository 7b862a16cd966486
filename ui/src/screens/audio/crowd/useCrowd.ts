// What the crowd section and its strip layers read from the page: the crowd part, drops,
// session length, the library and scan state, and the edits and auditions they share.
import { useCallback, useEffect, useMemo, useSyncExternalStore } from 'react';
import { useApi } from '../../../api/projectContext';
import { engineOwnership } from '../../../engine/page';
import type { MixDocStore } from '../../../mixdoc/store';
import type { MixDocument } from '../../../mixplay/controller';
import type { MixPlayback } from '../../../mixplay/select';
import { auditionBoost, auditionFile, boostAuditionPlan, boostTransport } from './audition';
import { effectiveSpans } from './neighbours';
import { crowdModelFor, crowdOf, withCrowd, type CrowdPart } from './model';
import type { Boost, Drop } from './types';

/** `drops` are the session's (the page's strip shows the same). */
export function useCrowd(project: string, mix: MixDocument | null, store: MixDocStore, playback: MixPlayback, drops: readonly Drop[]) {
  const api = useApi();
  const model = crowdModelFor(project, () => api.getCrowdSamples() as Promise<{ samples?: unknown }>);
  const state = useSyncExternalStore(model.subscribe, model.get);
  const ctl = useSyncExternalStore(playback.controller.subscribe, playback.controller.getSnapshot);
  useEffect(() => {
    if (!state.libraryLoaded) void model.loadLibrary();
  }, [model, state.libraryLoaded]);

  const crowd: CrowdPart | null = useMemo(() => crowdOf(mix), [mix]);
  const beds = useMemo(() => [...(crowd?.beds ?? [])].sort((a, b) => a.t_drop_sec - b.t_drop_sec), [crowd]);
  const spans = useMemo(() => effectiveSpans(beds), [beds]);

  /** A crowd edit through the document's save queue and undo; nothing when the part is opaque. */
  const edit = useCallback(
    (patch: Partial<CrowdPart>, opts: { gesture?: boolean } = {}) => {
      const doc = store.get().doc;
      const next = doc && withCrowd(doc, patch);
      if (!next) return;
      if (opts.gesture) store.preview(next);
      else store.change(next);
    },
    [store],
  );
  const setBeds = useCallback((next: Boost[], opts?: { gesture?: boolean }) => edit({ beds: next }, opts), [edit]);

  const transport = useMemo(() => boostTransport(playback), [playback]);
  /** Plays the mix around a boost; the busy text when another holder has the engine. */
  const auditionOf = useCallback(
    async (b: Boost): Promise<string | null> => {
      const i = beds.indexOf(b);
      const eff = i >= 0 ? spans[i] : { pre: b.pre_sec, post: b.post_sec };
      return auditionBoost(model.slot, transport, boostAuditionPlan(b.t_drop_sec, eff), engineOwnership.holder !== null);
    },
    [beds, spans, model, transport],
  );
  const playFile = useCallback((url: string) => auditionFile(model.slot, model.audioElement(), url).catch(() => undefined), [model]);

  return { api, model, state, ctl, crowd, drops, playback, beds, spans, edit, setBeds, auditionOf, playFile, transport };
}

export type CrowdView = ReturnType<typeof useCrowd>;
