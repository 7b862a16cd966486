import { describe, expect, it } from 'vitest';
import type { JobRecord } from '../api/client';
import type { IngestAlert } from '../live/liveMessages';
import { alertDetail, alertTitle, canSkipMissingPhotos, groupAlerts, listedAlerts } from './alerts';
import { ConformCounter } from './conformCounter';
import { ToastStore, type Timers } from './toastStore';
import { jobToast, noticeToast, type Toast } from './toastTexts';
import { canLocate, locateAllIds, reasonText, relinkEnabled, relinkToastText, rowState, splitProxies, summaryLine, type MediaSources, type SearchReply } from './media/mediaTexts';
import { SourcesPoller } from './media/sourcesPoller';

const job = (kind: string, state: string, extra: Partial<JobRecord> = {}): JobRecord => ({ id: 'j', kind, state, label: 'Working', project: 'Club', ...extra });

describe('job toasts', () => {
  it.each([
    ['ingest.copy', 'Working import failed', 'Working imported'],
    ['sync.run', 'Sync failed', 'Sync done'],
    ['mix.measure', 'Auto mix failed', 'Auto mix done'],
    ['mix.render', 'Mix render failed', 'Mix rendered'],
    ['crowd.generate', 'Crowd bed failed', 'Crowd bed ready'],
    ['cuts.generate', 'Cuts failed', null],
    ['export.xml', 'Export failed', 'Exported to Working · Reveal'],
    ['export.render', 'Video render failed', 'Rendered Working · Reveal'],
    ['framing.analyze', 'Framing analysis failed', null],
    ['conform.disk', 'Working', 'Working'],
    ['project.open', null, null],
  ])('%s', (kind, failed, done) => {
    expect(jobToast(job(kind, 'failed'))?.text ?? null).toBe(failed);
    expect(jobToast(job(kind, 'done'))?.text ?? null).toBe(done);
    expect(jobToast(job(kind, 'cancelled'))).toBeNull();
    if (failed) expect(jobToast(job(kind, 'failed'))).toMatchObject({ tone: 'error', sticky: true });
  });

  it('strips the label verb, keeps a differing error, fills the result parts', () => {
    expect(jobToast(job('ingest.copy', 'failed', { label: 'IMPORTING  Cam A', error: 'Card removed' }))).toMatchObject({ text: 'Cam A import failed', error: 'Card removed', tab: 'Import' });
    expect(jobToast(job('sync.run', 'failed', { error: 'Sync failed' }))?.error).toBeNull();
    expect(jobToast(job('mix.measure', 'done', { label: 'Normalizing levels' }))?.text).toBe('Levels normalized');
    expect(jobToast(job('ingest.copy', 'done', { result: { device: 'FX3', clips: 12, stills: 0, bytes: 2_000_000_000, renamed: 2 } }))?.text).toMatch(
      /^FX3 imported · 12 clips · .+ · 2 clips renamed to avoid a clash$/,
    );
    expect(jobToast(job('sync.run', 'done', { result: { mode: 'smart', new_clips: 0 } }))?.text).toBe('Nothing new to sync');
    expect(jobToast(job('sync.run', 'done', { result: { accepted: 7, total: 9 } }))?.text).toBe('Sync done · 7 of 9 auto-accepted');
  });

  it('export toasts reveal the right file', () => {
    const xml = (result: Record<string, unknown>) => jobToast(job('export.xml', 'done', { result }));
    expect(xml({ prproj_path: '/p.prproj', output_path: '/o.xml' })).toMatchObject({ action: 'reveal', path: '/p.prproj', tab: null });
    expect(xml({ target: 'resolve', prproj_path: '/p.prproj', output_path: '/o.xml' })?.path).toBe('/o.xml');
    expect(xml({ prproj_skipped: true, prproj_path: '/p.prproj', output_path: '/o.xml' })?.path).toBe('/o.xml');
    expect(jobToast(job('export.render', 'done', { result: { path: '/r/Club 16x9.mp4' } }))).toMatchObject({ text: 'Rendered Club 16x9.mp4 · Reveal', path: '/r/Club 16x9.mp4' });
  });

  it('notices: another project is ignored, errors are sticky', () => {
    expect(noticeToast({ text: 'Hi', project: 'Other' }, 'Club')).toBeNull();
    expect(noticeToast({ text: 'Hi', project: 'Club' }, 'Club')).toMatchObject({ tone: 'ok', sticky: false });
    expect(noticeToast({ text: 'Bad', tone: 'error' }, null)).toMatchObject({ tone: 'error', sticky: true });
  });
});

describe('conform summary', () => {
  it('sums finished conforms once none is left; resync resets', () => {
    const c = new ConformCounter();
    c.finished('done', 'Club');
    c.finished('failed', 'Club');
    expect(c.summary(1)).toBeNull();
    c.finished('done', 'Club');
    expect(c.summary(0)).toMatchObject({ text: 'Audio conformed · 2 clips · 1 failed', tone: 'ok', id: 'conform:1' });
    expect(c.summary(0)).toBeNull();
    c.finished('failed', null);
    c.finished('failed', null);
    expect(c.summary(0)).toMatchObject({ text: 'Audio conform finished · 2 failed', tone: 'error', id: 'conform:2' });
    c.finished('done', null);
    c.reset();
    expect(c.summary(0)).toBeNull();
  });
});

const fake = () => {
    let now = 0;
    const due: { at: number; fn: () => void; h: number }[] = [];
    let n = 0;
    const timers: Timers = { set: (fn, ms) => (due.push({ at: now + ms, fn, h: ++n }), n), clear: (h) => { const i = due.findIndex((d) => d.h === h); if (i >= 0) due.splice(i, 1); } };
    const run = (ms: number) => {
      now += ms;
      for (const d of due.filter((x) => x.at <= now)) { due.splice(due.indexOf(d), 1); d.fn(); }
    };
    return { timers, run, pending: () => due.length };
};

describe('toast store', () => {
  const t = (id: string, sticky = false): Toast => ({ id, kind: 'notice', tone: sticky ? 'error' : 'ok', text: id, error: null, tab: null, project: null, action: null, sticky });

  it('keeps at most three transient toasts; sticky ones are not counted nor evicted', () => {
    const { timers } = fake();
    const s = new ToastStore(timers);
    s.push(t('s', true));
    for (const id of ['a', 'b', 'c', 'd', 'e']) s.push(t(id));
    expect(s.snapshot().map((x) => x.id)).toEqual(['s', 'c', 'd', 'e']);
  });

  it('closes after 6 s; hover holds, leaving restarts the full time; same id replaces in place', () => {
    const { timers, run } = fake();
    const s = new ToastStore(timers);
    s.push(t('a'));
    s.push(t('b'));
    run(3_000);
    s.hold('a');
    run(5_000);
    expect(s.snapshot().map((x) => x.id)).toEqual(['a']);
    s.release('a');
    run(5_999);
    s.push({ ...t('a'), text: 'again' });
    run(5_999);
    expect(s.snapshot().map((x) => x.text)).toEqual(['again']);
    run(1);
    expect(s.snapshot()).toEqual([]);
  });
});

describe('ingest alerts', () => {
  const a = (over: Partial<IngestAlert>): IngestAlert => ({ id: 1, jobId: 'j', projectName: 'Club', deviceName: 'FX3', kind: 'paused', pauseReason: null, secondsStalled: null, ...over });
  it.each([
    [{}, 'Import paused', 'FX3 · Club'],
    [{ kind: 'source_lost' }, 'Source disconnected', 'FX3 · Club'],
    [{ pauseReason: 'wrong_card' }, 'Wrong card in the reader', 'FX3 · Club · insert the card this import came from, then resume'],
    [{ pauseReason: 'photos_missing' }, "Can't confirm the photos of this import", 'FX3 · Club · insert the card this import came from, or skip the photos'],
    [{ kind: 'disk_warning' }, 'Import paused: low disk space', 'FX3 · Club'],
    [{ kind: 'stall', secondsStalled: 12.7, deviceName: null }, 'Import stalled', 'Unknown device · Club · stalled 12s'],
  ] as const)('%j', (over, title, detail) => {
    expect(alertTitle(a(over))).toBe(title);
    expect(alertDetail(a(over))).toBe(detail);
  });

  it('lists paused imports once, keyed by job, and groups project-switch pauses', () => {
    let id = 10;
    const ws = [a({ jobId: 'w', kind: 'stall' })];
    const rows = [
      { job_id: 'w', project_name: 'Club', device_name: 'FX3', status: 'paused', pause_reason: null },
      { job_id: 'p1', project_name: 'Club', device_name: 'A', status: 'paused', pause_reason: 'project_switch' },
      { job_id: 'p2', project_name: 'Club', device_name: 'B', status: 'paused', pause_reason: 'project_switch' },
      { job_id: 'ph', project_name: 'Gig', device_name: 'C', status: 'paused', pause_reason: 'photos_missing' },
      { job_id: 'run', project_name: 'Gig', device_name: 'D', status: 'running' },
    ];
    const all = listedAlerts(ws, rows, () => ++id);
    expect(all.map((x) => [x.jobId, x.kind])).toEqual([['w', 'stall'], ['p1', 'paused'], ['p2', 'paused'], ['ph', 'source_lost']]);
    expect(canSkipMissingPhotos(all[3])).toBe(true);
    const { groups, others } = groupAlerts(all);
    expect(groups).toEqual([{ project: 'Club', ids: [11, 12], text: 'on Club: 2 cards waiting' }]);
    expect(others.map((x) => x.jobId)).toEqual(['w', 'ph']);
  });
});

describe('media panel texts', () => {
  it('row states', () => {
    const relinked = new Set(['r']);
    expect(rowState({ source_id: 'x', name: 'A', presence: 'missing' }, relinked)).toBe('offline');
    expect(rowState({ source_id: 'x', name: 'A', offline_clips: [{}] }, relinked)).toBe('offline');
    expect(rowState({ source_id: 'r', name: 'A' }, relinked)).toBe('relinked');
    expect(rowState({ source_id: 'x', name: 'A', presence: 'arriving' }, relinked)).toBe('copying…');
    expect(rowState({ source_id: 'x', name: 'A', presence: 'present' }, relinked)).toBe('online');
  });

  const f = (relative_path: string, count: number) => ({ path: `/v/${relative_path}`, relative_path, count });
  it.each([
    [{ folders: [f('A', 3)] }, undefined, 'Cam: 3 of 5 clips in A · 2 not found'],
    [{ folders: [f('A', 3), f('B', 2)] }, undefined, 'Cam: 3 of 5 clips across 2 folders · 2 not found'],
    [{ folders: [f('A', 3), f('B', 2)] }, '/v/B', 'Cam: 3 of 5 clips in B · 2 not found'],
    [{ kind: 'audio', folders: [f('A', 3), f('B', 5)] }, '/v/B', 'Cam: 5 of 5 clips in B'],
    [{ folders: [] }, undefined, 'Cam: 3 of 5 clips in the selected folder · 2 not found'],
  ])('summary %j chosen %s', (over, chosen, line) => {
    expect(summaryLine({ source_id: 's', name: 'Cam', found: 3, total: 5, ...over }, chosen)).toBe(line);
  });

  it('reasons and the Relink predicate', () => {
    expect(reasonText('timed_out')).toBe('The search stopped after 60 seconds. Choose a folder closer to the clips.');
    expect(reasonText('inaccessible')).toBe('Some folders could not be examined. Choose an accessible folder.');
    expect(reasonText('whatever')).toBe('The search was cancelled before the folder was fully examined.');
    const reply = (over: Partial<SearchReply>): SearchReply => ({ search_id: 's', reason: null, sources: [{ source_id: 'a', name: 'A', found: 2, total: 2, needs_choice: true }], ...over });
    expect(relinkEnabled(reply({}), {})).toBe(false);
    expect(relinkEnabled(reply({}), { a: '/v/A' })).toBe(true);
    expect(relinkEnabled(reply({ reason: 'timed_out' }), { a: '/v/A' })).toBe(false);
    expect(relinkEnabled(reply({ sources: [{ source_id: 'a', name: 'A', found: 0, total: 2 }] }), {})).toBe(false);
    expect(relinkToastText('Proxies', { relinked: 1, volume: 'T7' })).toBe('Proxies relinked on T7');
    expect(relinkToastText('Proxies', { relinked: 1, more: 2, volume: 'T7' })).toBe('Proxies relinked, 2 more found on T7');
    expect(relinkToastText('Proxies', { relinked: 0 })).toBe('Nothing in that folder matched a missing source.');
  });
});

describe('media panel sources', () => {
  const doc: MediaSources = {
    groups: [
      { volume_label: 'T7', online: true, rows: [
        { source_id: 'cam', kind: 'camera', name: 'FX3', offline_clips: [{ name: 'C0001.MP4' }] },
        { source_id: 'proxies', name: 'Proxies', presence: 'missing' },
        { source_id: 'rec', kind: 'audio', name: 'Zoom', presence: 'present' },
      ] },
      { volume_label: 'Card', online: false, rows: [{ source_id: 'mic', kind: 'audio', name: 'Room', presence: 'missing' }, { source_id: 'x', kind: null, name: 'Stills', presence: 'missing' }] },
    ],
  };
  it('puts the proxies row apart and locates every offline camera and audio source', () => {
    const { groups, proxies } = splitProxies(doc);
    expect(groups.map((g) => g.rows.map((r) => r.source_id))).toEqual([['cam', 'rec'], ['mic', 'x']]);
    expect(proxies).toMatchObject({ volume: 'T7', row: { source_id: 'proxies' } });
    expect(locateAllIds(doc)).toEqual(['cam', 'mic']);
    expect(locateAllIds({ groups: [{ volume_label: 'T7', rows: [{ source_id: 'a', kind: 'camera', name: 'A' }] }] })).toEqual([]);
    expect(splitProxies(null)).toEqual({ groups: [], proxies: null });
    expect([canLocate({ source_id: 'x', name: 'S' }), canLocate({ source_id: 'proxies', name: 'P' }), canLocate({ source_id: 'a', kind: 'audio', name: 'A' })]).toEqual([true, false, true]);
  });

  // a read function whose answers the test gives by hand
  const reads = () => {
    const calls: { ok: (v: number) => void; fail: (e: unknown) => void; signal: AbortSignal }[] = [];
    const read = (signal: AbortSignal) => new Promise<number>((ok, fail) => calls.push({ ok, fail, signal }));
    return { calls, read };
  };
  const flush = () => new Promise((r) => setTimeout(r, 0));

  it('reads at once and 2,000 ms after each answer, one read at a time', async () => {
    const { timers, run, pending } = fake();
    const { calls, read } = reads();
    const p = new SourcesPoller(read, timers);
    p.start();
    expect(calls).toHaveLength(1);
    expect(p.snapshot().loading).toBe(true);
    run(10_000);
    p.reload();
    expect(calls).toHaveLength(1);
    calls[0].ok(1);
    await flush();
    // the reload asked during the read runs right after it, not on top of it
    expect(calls).toHaveLength(2);
    expect(p.snapshot()).toEqual({ data: 1, error: null, loading: false });
    calls[1].fail(new Error('down'));
    await flush();
    expect(p.snapshot()).toMatchObject({ data: 1, error: new Error('down') });
    run(1_999);
    expect(calls).toHaveLength(2);
    run(1);
    expect(calls).toHaveLength(3);
    expect(pending()).toBe(0);
  });

  it('stopped: aborts the read under way, drops its late answer, schedules nothing', async () => {
    const { timers, run, pending } = fake();
    const { calls, read } = reads();
    const p = new SourcesPoller(read, timers);
    let heard = 0;
    p.subscribe(() => heard++);
    p.start();
    p.stop();
    expect(calls[0].signal.aborted).toBe(true);
    calls[0].ok(7);
    await flush();
    run(10_000);
    p.reload();
    expect([heard, calls.length, pending(), p.snapshot().data]).toEqual([0, 1, 0, null]);
  });
});
