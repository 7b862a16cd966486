// A player's part in the playback signal: it joins with its first playing or preparing report,
// reports changes while mounted; leaving (or a change of project, source or context) removes it,
// and the last owner out says nothing plays.
import { useEffect, useRef } from 'react';
import { playbackSignal } from './page';
import type { OwnerReport } from './playback';

export function usePlaybackSignal(
  project: string | null,
  owner: string,
  report: OwnerReport,
  source = 'mix',
  contextId: string | null = null,
): void {
  const leave = useRef<(() => void) | null>(null);
  const { playing, preparing, reader } = report;

  useEffect(() => {
    if (project === null) return;
    return () => {
      leave.current?.();
      leave.current = null;
    };
  }, [project, owner, source, contextId]);

  useEffect(() => {
    // an owner that has not started yet has nothing to announce
    if (project === null || (leave.current === null && !playing && !preparing)) return;
    const r: OwnerReport = reader === undefined ? { playing, preparing } : { playing, preparing, reader };
    // reporting again under the same owner updates the record; the first report joins it
    const l = playbackSignal.report(project, source, contextId, owner, r);
    leave.current ??= l;
  }, [project, owner, source, contextId, playing, preparing, reader]);
}
