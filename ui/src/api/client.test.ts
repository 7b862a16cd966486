import { afterEach, describe, expect, it, vi } from 'vitest';
import { errorInfo, errorText } from './errors';
import { ApiNetworkError, HttpError, apiPath, postJson, postOptional, request } from './http';
import { RequestQueue } from './queue';

const http = (status: number, body: unknown, text?: string) =>
  new HttpError(status, text ?? JSON.stringify(body), body);

describe('error texts', () => {
  it.each([
    ['string detail', http(400, { detail: 'Bad name' }), 'Bad name'],
    ['list detail with msg', http(422, { detail: [{ msg: 'field required', loc: ['body'] }] }), 'field required'],
    ['list detail of strings', http(422, { detail: ['first', 'second'] }), 'first'],
    ['object message', http(409, { detail: { code: 'x', message: 'Busy now' } }), 'Busy now'],
    ['project changed → default', http(409, { detail: { code: 'mix_project_changed', message: 'stale' } }), 'Sync failed to start.'],
    ['no JSON → reply text', new HttpError(500, 'boom'), 'boom'],
    ['JSON without a text → default, not the JSON', http(500, {}), 'Sync failed to start.'],
    ['a detail of another kind → default', http(500, { detail: 42 }), 'Sync failed to start.'],
    ['a blank text anywhere → default', http(500, { detail: '  ' }), 'Sync failed to start.'],
    ['a blank message → default', http(500, { detail: { message: '' } }), 'Sync failed to start.'],
    ['a blank first list element → default', http(422, { detail: [{ msg: ' ' }] }), 'Sync failed to start.'],
    ['a blank plain-text reply → default', new HttpError(500, ' '), 'Sync failed to start.'],
    ['plain error', new Error('disk gone'), 'disk gone'],
    ['not an error', 'weird', 'Sync failed to start.'],
    ['nothing', undefined, 'Sync failed to start.'],
  ])('%s', (_, e, want) => {
    expect(errorText(e)).toBe(want);
  });

  it.each([
    [
      '409 path with a trailing full stop',
      http(409, { detail: 'The project moved to /Volumes/X/show.qn.' }),
      { status: 409, detail: 'The project moved to /Volumes/X/show.qn.', path: '/Volumes/X/show.qn' },
    ],
    ['409 path inside guillemets', http(409, { detail: 'Già aperto «/a/b» altrove' }), { status: 409, path: '/a/b' }],
    ['409 path in the detail object wins', http(409, { detail: { message: 'at /x/y', path: '/real' } }), { path: '/real' }],
    ['423 without code', http(423, { detail: 'locked' }), { status: 423, code: 'read_only' }],
    ['423 with its own code', http(423, { detail: { error: 'volume_locked' } }), { code: 'volume_locked' }],
    [
      'fields of the inner detail',
      http(400, { detail: { code: 'folder_has_project', path: '/p', name: 'Show', source_id: 's1' } }),
      { code: 'folder_has_project', path: '/p', name: 'Show', source_id: 's1' },
    ],
    ['network failure', new ApiNetworkError(new TypeError('Failed to fetch')), { status: 0, detail: 'Failed to fetch' }],
  ])('info: %s', (_, e, want) => {
    expect(errorInfo(e)).toMatchObject(want);
  });
});

describe('requests', () => {
  afterEach(() => vi.unstubAllGlobals());

  function stubFetch(impl: (url: string, init?: RequestInit) => Promise<Response>) {
    const calls: [string, RequestInit | undefined][] = [];
    vi.stubGlobal('fetch', (url: string, init?: RequestInit) => {
      calls.push([url, init]);
      return impl(url, init);
    });
    return calls;
  }

  it('turns an empty error body into "<status> <statusText>" and keeps the parsed detail otherwise', async () => {
    stubFetch(async () => new Response('', { status: 503, statusText: 'Service Unavailable' }));
    await expect(request('/api/x')).rejects.toMatchObject({ name: 'HttpError', status: 503, message: '503 Service Unavailable', detail: undefined });
    stubFetch(async () => new Response('{"detail":"nope"}', { status: 404, statusText: 'Not Found' }));
    await expect(request('/api/x')).rejects.toMatchObject({ status: 404, message: '{"detail":"nope"}', detail: { detail: 'nope' } });
  });

  it('wraps a failed fetch as ApiNetworkError with its cause', async () => {
    const cause = new TypeError('Failed to fetch');
    stubFetch(async () => {
      throw cause;
    });
    const e = (await request('/api/x').catch((x) => x)) as ApiNetworkError;
    expect(e).toBeInstanceOf(ApiNetworkError);
    expect(e).toBeInstanceOf(TypeError);
    expect([e.name, e.message, e.cause]).toEqual(['ApiNetworkError', 'Failed to fetch', cause]);
  });

  it('sends JSON bodies, "{}" for {}, and a bare POST for an empty optional body', async () => {
    const calls = stubFetch(async () => new Response('{"ok":true}'));
    await postJson('/api/a', {});
    await postOptional('/api/b', {});
    await postOptional('/api/c', { x: 1 });
    expect(calls.map(([u, i]) => [u, i?.method, i?.body, (i?.headers as Record<string, string> | undefined)?.['Content-Type']])).toEqual([
      ['/api/a', 'POST', '{}', 'application/json'],
      ['/api/b', 'POST', undefined, undefined],
      ['/api/c', 'POST', '{"x":1}', 'application/json'],
    ]);
  });

  it.each([
    [['projects', 'Live #2', 'jobs'], undefined, '/api/projects/Live%20%232/jobs'],
    [['projects', 'a/b', 'albums', 'x?y%z'], undefined, '/api/projects/a%2Fb/albums/x%3Fy%25z'],
    [['dev', 'profile', 'Show'], { include_ambient: 1, skip: undefined }, '/api/dev/profile/Show?include_ambient=1'],
    [['volumes'], { prompt: 'a&b=c' }, '/api/volumes?prompt=a%26b%3Dc'],
  ])('path %j %j → %s', (segs, q, want) => {
    expect(apiPath(segs, q)).toBe(want);
  });
});

describe('request queue', () => {
  function gate() {
    let open!: () => void;
    const p = new Promise<void>((r) => (open = r));
    return { p, open };
  }
  const tick = () => new Promise((r) => setTimeout(r, 0));

  it('runs two at once, lower priority first, FIFO within a priority', async () => {
    const q = new RequestQueue();
    const started: string[] = [];
    const gates = new Map<string, ReturnType<typeof gate>>();
    const job = (id: string, priority: number) => {
      const g = gate();
      gates.set(id, g);
      return q.enqueue(async () => {
        started.push(id);
        await g.p;
        return id;
      }, { priority });
    };
    const all = [job('p5', 5), job('p0', 0), job('p1', 1), job('x', 2), job('y', 2)];
    await tick();
    expect(started).toEqual(['p0', 'p1']);
    gates.get('p1')!.open();
    await tick();
    expect(started).toEqual(['p0', 'p1', 'x']);
    gates.get('p0')!.open();
    await tick();
    expect(started).toEqual(['p0', 'p1', 'x', 'y']);
    for (const g of gates.values()) g.open();
    expect(await Promise.all(all)).toEqual(['p5', 'p0', 'p1', 'x', 'y']);
    expect(started).toEqual(['p0', 'p1', 'x', 'y', 'p5']);
  });

  it('rejects a waiting request whose signal fires with AbortError and never runs it', async () => {
    const q = new RequestQueue();
    const hold = gate();
    const ran: string[] = [];
    q.enqueue(() => hold.p.then(() => void ran.push('a')));
    q.enqueue(() => hold.p.then(() => void ran.push('b')));
    const ac = new AbortController();
    const waiting = q.enqueue(async () => void ran.push('c'), { signal: ac.signal });
    await tick();
    ac.abort();
    const e = await waiting.catch((x) => x);
    expect(e).toBeInstanceOf(DOMException);
    expect([e.name, e.message]).toEqual(['AbortError', 'Aborted']);
    hold.open();
    await tick();
    expect(ran).toEqual(['a', 'b']);
  });
});
