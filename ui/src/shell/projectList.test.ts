import { describe, expect, it } from 'vitest';
import { projectCard, projectStatus } from './projectList';

describe('project list entries', () => {
  it.each([
    [{ export: 'completed', sync: 'pending' }, 0, 'Exported'],
    [{ export: 'running', sync: 'completed' }, 2, 'Post-Sync'],
    [{ sync: 'failed' }, 3, 'Pre-Sync'],
    [undefined, 0, 'New'],
  ])('%o with %s cameras → %s', (pipeline_status, cameras, want) => {
    expect(projectStatus({ pipeline_status, cameras })).toBe(want);
  });

  it('maps reachability, the cover address (encoded) and the opening time', () => {
    expect(projectCard({ name: 'Live #2', cameras: 1, tracks: 2, size: 999_960, missing: true, cover: true, last_opened: 1_700_000_000, qn_path: '/v/Live #2.qn' }))
      .toEqual({
        name: 'Live #2', cameras: 1, tracks: 2, size: '1.0 MB', status: 'Pre-Sync', reachable: false, missing: true,
        qnPath: '/v/Live #2.qn', coverPath: '/api/projects/Live%20%232/cover', modifiedAt: 1_700_000_000,
      });
    expect(projectCard({ name: 'a', cameras: 0, tracks: 0, size: 0, cover: false, last_opened: null })).toMatchObject({
      reachable: true, coverPath: null, modifiedAt: null, size: '0 B', qnPath: null,
    });
  });
});
