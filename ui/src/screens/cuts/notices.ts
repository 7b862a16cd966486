// The timeline's notices: no video in the engine timeline (with the first skipped reason in a
// fixed order), and the lane texts.

export const NO_VIDEO_TITLE = 'No video in the timeline';
const REASONS: ReadonlyArray<readonly [string, string]> = [
  ['offline', 'The camera folders are offline. Reconnect the disk, then reopen the project.'],
  ['unreadable', "Ruxo couldn't read those camera files. Check the originals."],
  ['not-placed', 'Sync placed no camera clip. Run sync again, or review the parked clips.'],
  ['no-clips', 'No video files in the linked folders.'],
];
export const NO_VIDEO_FALLBACK = 'Reopen the project to rescan the linked folders.';
export const LANE_NO_FOOTAGE = 'No footage for this whole cut';
export const LANE_NO_MASTER = 'No audio master, so no waveform';
export const LANE_FIRST_FILE = 'First file only: the session audio is still preparing';
/** followed by the waveform store's reason */
export const LANE_WAVEFORM_UNAVAILABLE = 'Waveform unavailable ';

/**
 * The no-video notice for an engine timeline: null unless it has video lanes and none of them
 * has a clip; the reason is the first present among the skipped clips' reasons.
 */
export function noVideoNotice(timeline: unknown): { title: string; text: string } | null {
  const t = (timeline ?? {}) as Record<string, unknown>;
  const lanes = Array.isArray(t.video_lanes) ? (t.video_lanes as Array<Record<string, unknown>>) : [];
  if (lanes.length === 0 || lanes.some((l) => Array.isArray(l?.clips) && l.clips.length > 0)) return null;
  const skipped = new Set((Array.isArray(t.skipped) ? t.skipped : []).map((s) => String((s as Record<string, unknown>)?.reason ?? s)));
  const hit = REASONS.find(([k]) => skipped.has(k));
  return { title: NO_VIDEO_TITLE, text: hit ? hit[1] : NO_VIDEO_FALLBACK };
}
