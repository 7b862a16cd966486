import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { HttpError } from '../api/http';
import { ProjectOpener, type OpeningState } from './opening';
import type { JobRecord } from './types';

/** An opener on fake timers with scripted replies; `jobs` is what the job list answers. */
function setup(opts: { jobId?: unknown; openFails?: unknown } = {}) {
  const events = new EventTarget();
  let jobs: JobRecord[] = [];
  const api = {
    openProjectJob: vi.fn(async () => {
      if (opts.openFails) throw opts.openFails;
      return { job_id: 'jobId' in opts ? opts.jobId : 'J1' };
    }),
    listProjectJobs: vi.fn(async () => ({ jobs })),
    getProject: vi.fn(async (name: string) => ({ name, cameras: [] })),
  };
  const opener = new ProjectOpener(api, events);
  const opened = vi.fn();
  const states: (OpeningState | null)[] = [];
  opener.subscribe((s) => states.push(s));
  return {
    api,
    opener,
    opened,
    events,
    setJobs: (j: JobRecord[]) => (jobs = j),
    update: (job: JobRecord) => events.dispatchEvent(new CustomEvent('quarn:jobs-update', { detail: { job } })),
    done: (detail: Record<string, unknown>) => events.dispatchEvent(new CustomEvent('quarn:jobs-done', { detail })),
    state: () => opener.snapshot(),
  };
}

const tick = () => vi.advanceTimersByTimeAsync(0);

describe('opening a project by name', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('shows the overlay after 300 ms and the stall after 20 s without a change of phase, done or total', async () => {
    const t = setup();
    t.opener.open('Docks', t.opened);
    await vi.advanceTimersByTimeAsync(299);
    expect(t.state()).toMatchObject({ visible: false, jobId: 'J1' });
    await vi.advanceTimersByTimeAsync(1);
    expect(t.state()?.visible).toBe(true);
    await vi.advanceTimersByTimeAsync(15_000);
    t.update({ id: 'J1', kind: 'project.open', project: 'Docks', state: 'running', phase: 'sources', progress: { done: 1, total: 4 } });
    await vi.advanceTimersByTimeAsync(19_999);
    expect(t.state()?.stalled).toBe(false);
    // the same record again changes nothing: the stall timer runs on
    t.update({ id: 'J1', state: 'running', phase: 'sources', progress: { done: 1, total: 4 } });
    await vi.advanceTimersByTimeAsync(1);
    expect(t.state()).toMatchObject({ stalled: true, phase: 'sources', done: 1, total: 4 });
    t.update({ id: 'J1', state: 'running', phase: 'sources', progress: { done: 2, total: 4 } });
    expect(t.state()?.stalled).toBe(false);
  });

  it('finishes on done: reads the document and hands over the result, never going back to running', async () => {
    const t = setup();
    t.opener.open('Docks', t.opened);
    await tick();
    t.done({ id: 'J1', kind: 'project.open', project: 'Docks', state: 'done', job: { result: { name: 'Docks 2', read_only: true, notices: ['n', 3], relinked: ['a'] } } });
    t.update({ id: 'J1', state: 'running', phase: 'sources' });
    await tick();
    expect(t.api.getProject).toHaveBeenCalledTimes(1);
    expect(t.opened).toHaveBeenCalledWith({ name: 'Docks 2', read_only: true, notices: ['n'], relinked: ['a'] }, { name: 'Docks', cameras: [] });
    expect(t.state()).toBeNull();
    // nothing follows the job any more
    const polls = t.api.listProjectJobs.mock.calls.length;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(t.api.listProjectJobs.mock.calls.length).toBe(polls);
  });

  it('polls the job list every 2 s and ignores other jobs, other projects and older running records', async () => {
    const t = setup();
    t.opener.open('Docks', t.opened);
    await tick();
    expect(t.api.listProjectJobs).toHaveBeenCalledTimes(1);
    t.setJobs([
      { id: 'J0', kind: 'project.open', project: 'Docks', state: 'done' },
      { id: 'X', kind: 'sync.run', project: 'Docks', state: 'failed', error: 'no' },
      { id: 'J1', kind: 'project.open', project: 'Docks', state: 'running', phase: 'timeline' },
    ]);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(t.api.listProjectJobs).toHaveBeenCalledTimes(2);
    expect(t.state()).toMatchObject({ phase: 'timeline', error: null });
    expect(t.opened).not.toHaveBeenCalled();
    t.setJobs([{ id: 'J1', kind: 'project.open', project: 'Docks', state: 'cancelled' }]);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(t.state()).toMatchObject({ error: `Couldn't open "Docks".`, visible: true });
    t.update({ id: 'J1', state: 'running', phase: 'sources' });
    expect(t.state()).toMatchObject({ phase: null, error: `Couldn't open "Docks".` });
  });

  it.each([
    ['a reply without a job id', { jobId: 7 }, `Couldn't open "Docks".`],
    ['a refused request', { openFails: new HttpError(409, 'x', { detail: 'Project is open elsewhere' }) }, 'Project is open elsewhere'],
    ['an empty error body', { openFails: new HttpError(502, '502 Bad Gateway') }, '502 Bad Gateway'],
  ])('shows the error form for %s', async (_, opts, want) => {
    const t = setup(opts);
    t.opener.open('Docks', t.opened);
    await tick();
    expect(t.state()).toMatchObject({ error: want, visible: true });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(t.state()?.stalled).toBe(false);
  });

  it('a new opening stops the previous one; its late events are ignored', async () => {
    const t = setup();
    t.opener.open('A', t.opened);
    await tick();
    t.opener.open('B', t.opened);
    await tick();
    t.done({ id: 'J1', kind: 'project.open', project: 'A', state: 'done' });
    await tick();
    expect(t.opened).toHaveBeenCalledTimes(1);
    expect(t.opened.mock.calls[0][0].name).toBe('B');
  });
});
