import { createHash, createHmac } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { hex, hmacHex, sha256 } from './mac';

const text = (s: string) => new TextEncoder().encode(s);

describe('the page\'s own HMAC-SHA256', () => {
  it.each([
    ['RFC 4231, case 2', 'Jefe', 'what do ya want for nothing?', '5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843'],
    ['a run key and a nonce', 'a'.repeat(64), 'quarn-page:0123456789abcdef0123456789abcdef', null],
    ['a key longer than a block, hashed first', 'k'.repeat(131), 'quarn-backend:n', null],
    ['letters beyond ASCII', 'clé', 'Müsik', null],
    ['an empty message', 'k', '', null],
  ])('%s', (_, key, message, want) => {
    expect(hmacHex(key, message)).toBe(want ?? createHmac('sha256', key).update(message).digest('hex'));
  });

  it.each([0, 1, 55, 56, 63, 64, 65, 119, 120, 1000])('hashes %i bytes as FIPS 180-4 does', (n) => {
    const data = text('x'.repeat(n));
    expect(hex(sha256(data))).toBe(createHash('sha256').update(data).digest('hex'));
  });
});
