import { describe, expect, it } from 'vitest';
import { ApiNetworkError, HttpError } from '../../../api/http';
import { backendMessage } from './messages';

const http = (body: unknown) => new HttpError(500, JSON.stringify(body), body);

describe('backendMessage', () => {
  it.each([
    ['a detail text', http({ detail: 'Crowd mic has no audio' }), 'Crowd mic has no audio'],
    ['a detail object with a message', http({ detail: { message: 'Stems failed' } }), 'Stems failed'],
    ['an empty body', http({}), 'Scan failed.'],
    ['a blank detail', http({ detail: '  ' }), 'Scan failed.'],
    ['a detail list', http({ detail: [{ msg: 'x' }] }), 'Scan failed.'],
    ['a body that is not JSON', new HttpError(502, 'Bad Gateway'), 'Scan failed.'],
    ['no reply at all', new ApiNetworkError(new TypeError('Failed to fetch')), 'Scan failed.'],
  ])('%s', (_, e, text) => expect(backendMessage(e, 'Scan failed.')).toBe(text));
});
