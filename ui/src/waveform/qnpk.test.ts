import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { encodeFine, encodeOverview, encodeProbe, fixtureFine, header } from '../../test/standin/qnpk.mjs';
import { decodeFine, decodeOverview, decodeProbe, pyramidSizes, readHeader } from './qnpk';

const fixture = (name: string) => new Uint8Array(readFileSync(join(__dirname, '../../test/fixtures/qnpk', name)));
const small = fixtureFine(100);
const big = fixtureFine(100_000);

describe('peaks fixtures written by Python', () => {
  it('decodes the minimal overview: 64 + 5 + 0 bytes, fine count 100', () => {
    const o = decodeOverview(fixture('min.qnpk'));
    expect(o.header).toMatchObject({ level: 0, fineCount: 100, coarseCount: 5, count: 5, pyramidBytes: 0, fingerprint: 7, sourceRate: 48_000, sourceSamples: 2_400 });
    expect(o.coarse.length).toBe(5);
    expect(o.pyramid).toEqual([]);
  });

  it('decodes coarse 5,000 with pyramid levels 1,250 and 313', () => {
    const body = fixture('coarse5000.qnpk');
    expect(body.length).toBe(6_627);
    const o = decodeOverview(body);
    expect(o.pyramid.map((p) => p.length)).toEqual([1_250, 313]);
    for (let i = 0; i < 313; i++) expect(o.pyramid[1][i]).toBe(Math.max(...o.pyramid[0].subarray(4 * i, 4 * i + 4)));
  });

  it('reads the provisional and partial flags and a fingerprint of 2^32 - 1', () => {
    const h = decodeOverview(fixture('provisional-partial.qnpk')).header;
    expect([h.provisional, h.partial, h.fingerprint]).toEqual([true, true, 4_294_967_295]);
  });

  it('decodes a fine piece and a probe', () => {
    const piece = decodeFine(fixture('piece.qnpk'), { start: 40, count: 200, fineCount: 100_000, coarseCount: 5_000 });
    expect(Array.from(piece.values)).toEqual(Array.from(big.subarray(40, 240)));
    expect(decodeProbe(fixture('probe.qnpk')).count).toBe(0);
  });

  it('the stand-in encoder writes the fixtures byte for byte', () => {
    expect(encodeOverview(small).equals(fixture('min.qnpk'))).toBe(true);
    expect(encodeOverview(big).equals(fixture('coarse5000.qnpk'))).toBe(true);
    expect(encodeOverview(small, { flags: 7, fingerprint: 4_294_967_295 }).equals(fixture('provisional-partial.qnpk'))).toBe(true);
    expect(encodeFine(big, 40, 200).equals(fixture('piece.qnpk'))).toBe(true);
    expect(encodeProbe(big).equals(fixture('probe.qnpk'))).toBe(true);
  });

  it('pyramid sizes: 1,024 none, 1,025 one level, a 2-hour clip six', () => {
    expect(pyramidSizes(1_024)).toEqual([]);
    expect(pyramidSizes(1_025)).toEqual([257]);
    expect(pyramidSizes(Math.ceil(14_400_000 / 20))).toEqual([180_000, 45_000, 11_250, 2_813, 704]);
  });
});

function patch(body: Uint8Array, at: number, write: (v: DataView) => void): Uint8Array {
  const b = body.slice();
  write(new DataView(b.buffer, at));
  return b;
}

describe('refused bodies', () => {
  const min = fixture('min.qnpk');
  const c5k = fixture('coarse5000.qnpk');
  const ov = (b: Uint8Array) => () => decodeOverview(b);
  const want = { start: 40, count: 200, fineCount: 100_000, coarseCount: 5_000 };
  const cases: [string, () => unknown, string][] = [
    ['63 bytes', ov(min.slice(0, 63)), 'Intestazione tronca'],
    ['magic QNPX', ov(patch(min, 3, (v) => v.setUint8(0, 0x58))), 'Magic non valido'],
    ['version 1', ov(patch(min, 4, (v) => v.setUint16(0, 1, true))), 'Versione o lunghezza intestazione non valida'],
    ['header 65', ov(patch(min, 6, (v) => v.setUint16(0, 65, true))), 'Versione o lunghezza intestazione non valida'],
    ['level 2', ov(patch(min, 8, (v) => v.setUint8(0, 2))), 'Campi intestazione non validi'],
    ['source 4', ov(patch(min, 9, (v) => v.setUint8(0, 4))), 'Campi intestazione non validi'],
    ['flags 0', ov(patch(min, 10, (v) => v.setUint16(0, 0, true))), 'Campi intestazione non validi'],
    ['fine rate 1,999', ov(patch(min, 12, (v) => v.setUint32(0, 1_999, true))), 'Campi intestazione non validi'],
    ['coarse rate 99', ov(patch(min, 16, (v) => v.setUint32(0, 99, true))), 'Campi intestazione non validi'],
    ['coarse count + 1', ov(patch(min, 24, (v) => v.setUint32(0, 6, true))), 'Campi intestazione non validi'],
    ['peak NaN', ov(patch(min, 40, (v) => v.setFloat32(0, NaN, true))), 'Campi intestazione non validi'],
    ['peak -1', ov(patch(min, 40, (v) => v.setFloat32(0, -1, true))), 'Campi intestazione non validi'],
    ['source rate 0', ov(patch(min, 44, (v) => v.setUint32(0, 0, true))), 'Campi intestazione non validi'],
    ['samples 2^53', ov(patch(min, 48, (v) => v.setBigUint64(0, 2n ** 53n, true))), 'Campi intestazione non validi'],
    ['reserved 1', ov(patch(min, 60, (v) => v.setUint32(0, 1, true))), 'Campi intestazione non validi'],
    ['pyramid + 1', ov(patch(c5k, 56, (v) => v.setUint32(0, 1_564, true))), 'Piramide incoerente'],
    ['pyramid - 1', ov(patch(c5k, 56, (v) => v.setUint32(0, 1_562, true))), 'Piramide incoerente'],
    ['level 0 start 1', ov(patch(min, 28, (v) => v.setUint32(0, 1, true))), 'Panoramica incompleta'],
    ['level 0 short', ov(min.slice(0, 68)), 'Panoramica incompleta'],
    ['level 0 long', ov(new Uint8Array([...min, 0])), 'Panoramica incompleta'],
    ['level 0 count 4', ov(patch(min, 32, (v) => v.setUint32(0, 4, true))), 'Panoramica incompleta'],
    ['level 1 past the end', () => decodeFine(encodeFine(big, 99_900, 100, { start: 99_950 }), want), 'Pezzo fine fuori limite o incompleto'],
    ['level 1 wrong size', () => decodeFine(fixture('piece.qnpk').slice(0, 200), want), 'Pezzo fine fuori limite o incompleto'],
    ['probe count 1', () => decodeProbe(encodeFine(big, 0, 1)), 'Intestazione di rivalidazione non valida'],
    ['probe as overview', () => decodeProbe(min), 'Intestazione di rivalidazione non valida'],
    ['piece of another start', () => decodeFine(fixture('piece.qnpk'), { ...want, start: 41 }), 'Pezzo fine incompleto'],
    ['piece with another fine count', () => decodeFine(encodeFine(fixtureFine(100_020), 40, 200), want), 'Pezzo fine incompleto'],
  ];
  it.each(cases)('%s', (_name, run, text) => {
    expect(run).toThrowError(expect.objectContaining({ name: 'PeaksFormatError', message: text }));
  });

  it('a header claiming 4·10⁹ fine values allocates nothing from it', () => {
    const claim = header({ level: 0, fineCount: 4_000_000_000, count: 200_000_000, pyramidBytes: 0 });
    expect(readHeader(claim).fineCount).toBe(4_000_000_000);
    expect(() => decodeOverview(claim)).toThrowError('Piramide incoerente');
  });
});
