import { describe, expect, it } from 'vitest';
import { acceptFinderPath, projectFile } from './finderOpen';

describe('documents opened from the Finder', () => {
  const own = projectFile({ project_path: '/Volumes/Show//', name: 'Docks' });

  it.each([
    [' /a//b/X.QN ', own, '/a//b/X.QN'],
    ['/a/b/x.qn', null, '/a/b/x.qn'],
    ['/Volumes/Show/Docks.qn', own, null],
    [' /Volumes//Show/Docks.qn ', own, null],
    ['/Volumes/Show/DOCKS.QN', own, '/Volumes/Show/DOCKS.QN'],
    ['/Volumes/Show/Docks.qn.bak', own, null],
    ['', own, null],
    [42, own, null],
  ])('%j → %j', (raw, openFile, want) => {
    expect(acceptFinderPath(raw, openFile)).toBe(want);
  });

  it('builds the open project file from its folder and name', () => {
    expect(own).toBe('/Volumes/Show/Docks.qn');
    expect(projectFile({ project_path: null, name: 'x' })).toBeNull();
  });
});
