import { describe, expect, it } from 'vitest';
import { noVideoNotice } from './notices';

describe('no-video notice', () => {
  const empty = { video_lanes: [{ clips: [] }, { clips: [] }] };
  it.each([
    [{ ...empty, skipped: [{ reason: 'no-clips' }, { reason: 'offline' }] }, 'The camera folders are offline. Reconnect the disk, then reopen the project.'],
    [{ ...empty, skipped: [{ reason: 'unreadable' }, { reason: 'not-placed' }] }, "Ruxo couldn't read those camera files. Check the originals."],
    [{ ...empty, skipped: [{ reason: 'not-placed' }] }, 'Sync placed no camera clip. Run sync again, or review the parked clips.'],
    [{ ...empty, skipped: [{ reason: 'no-clips' }] }, 'No video files in the linked folders.'],
    [{ ...empty, skipped: [] }, 'Reopen the project to rescan the linked folders.'],
  ])('%j', (tl, text) => expect(noVideoNotice(tl)).toEqual({ title: 'No video in the timeline', text }));
  it('no notice without video lanes or with a clip', () => {
    expect(noVideoNotice({ video_lanes: [] })).toBeNull();
    expect(noVideoNotice({ video_lanes: [{ clips: [] }, { clips: [{}] }] })).toBeNull();
    expect(noVideoNotice(null)).toBeNull();
  });
});
