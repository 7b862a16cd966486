// The waveform peaks format: a 64-byte little-endian header, then either the overview (coarse
// values and the pyramid above them) or a piece of fine values. Every size is checked against
// the body before anything is read, and nothing is allocated from a size the header claims.

export const HEADER_BYTES = 64;
export const FINE_RATE = 2_000;
export const COARSE_RATE = 100;
/** fine values per coarse value */
export const FINE_PER_COARSE = FINE_RATE / COARSE_RATE;
/** pyramid levels are added while the level below holds more values than this */
export const PYRAMID_FLOOR = 1_024;
const MAX_SAFE = 9007199254740991n;

export const FLAG_VALID = 1;
export const FLAG_PROVISIONAL = 2;
export const FLAG_PARTIAL = 4;

export class PeaksFormatError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'PeaksFormatError';
  }
}

export interface QnpkHeader {
  version: number;
  level: 0 | 1;
  source: number;
  flags: number;
  provisional: boolean;
  partial: boolean;
  fineRate: number;
  coarseRate: number;
  fineCount: number;
  coarseCount: number;
  start: number;
  count: number;
  fingerprint: number;
  peak: number;
  sourceRate: number;
  sourceSamples: number;
  pyramidBytes: number;
}

export interface Overview {
  header: QnpkHeader;
  coarse: Uint8Array;
  /** pyramid levels, finest first; each value the largest of up to four below it */
  pyramid: Uint8Array[];
}

export interface FinePiece {
  header: QnpkHeader;
  values: Uint8Array;
}

/** The sizes of the pyramid levels above `coarseCount` coarse values. */
export function pyramidSizes(coarseCount: number): number[] {
  const sizes: number[] = [];
  let prev = coarseCount;
  while (prev > PYRAMID_FLOOR) {
    prev = Math.ceil(prev / 4);
    sizes.push(prev);
  }
  return sizes;
}

function bytesOf(body: ArrayBuffer | Uint8Array): Uint8Array {
  return body instanceof Uint8Array ? body : new Uint8Array(body);
}

/** Reads and checks the header: length, magic, version and length, then every field. */
export function readHeader(body: ArrayBuffer | Uint8Array): QnpkHeader {
  const b = bytesOf(body);
  if (b.byteLength < HEADER_BYTES) throw new PeaksFormatError('Intestazione tronca');
  const v = new DataView(b.buffer, b.byteOffset, HEADER_BYTES);
  if (v.getUint8(0) !== 0x51 || v.getUint8(1) !== 0x4e || v.getUint8(2) !== 0x50 || v.getUint8(3) !== 0x4b) {
    throw new PeaksFormatError('Magic non valido');
  }
  const version = v.getUint16(4, true);
  if (version !== 2 || v.getUint16(6, true) !== HEADER_BYTES) throw new PeaksFormatError('Versione o lunghezza intestazione non valida');
  const level = v.getUint8(8);
  const source = v.getUint8(9);
  const flags = v.getUint16(10, true);
  const fineRate = v.getUint32(12, true);
  const coarseRate = v.getUint32(16, true);
  const fineCount = v.getUint32(20, true);
  const coarseCount = v.getUint32(24, true);
  const peak = v.getFloat32(40, true);
  const sourceRate = v.getUint32(44, true);
  const samples = v.getBigUint64(48, true);
  const fieldsOk =
    (level === 0 || level === 1) &&
    source <= 3 &&
    (flags & FLAG_VALID) !== 0 &&
    fineRate === FINE_RATE &&
    coarseRate === COARSE_RATE &&
    coarseCount === Math.ceil(fineCount / FINE_PER_COARSE) &&
    Number.isFinite(peak) &&
    peak >= 0 &&
    sourceRate !== 0 &&
    samples <= MAX_SAFE &&
    v.getUint32(60, true) === 0;
  if (!fieldsOk) throw new PeaksFormatError('Campi intestazione non validi');
  return {
    version,
    level: level as 0 | 1,
    source,
    flags,
    provisional: (flags & FLAG_PROVISIONAL) !== 0,
    partial: (flags & FLAG_PARTIAL) !== 0,
    fineRate,
    coarseRate,
    fineCount,
    coarseCount,
    start: v.getUint32(28, true),
    count: v.getUint32(32, true),
    fingerprint: v.getUint32(36, true),
    peak,
    sourceRate,
    sourceSamples: Number(samples),
    pyramidBytes: v.getUint32(56, true),
  };
}

/** Decodes an overview (level 0): coarse values and pyramid, copied out of the body. */
export function decodeOverview(body: ArrayBuffer | Uint8Array): Overview {
  const b = bytesOf(body);
  const header = readHeader(b);
  if (header.level !== 0) throw new PeaksFormatError('Panoramica incompleta');
  const sizes = pyramidSizes(header.coarseCount);
  if (sizes.reduce((a, s) => a + s, 0) !== header.pyramidBytes) throw new PeaksFormatError('Piramide incoerente');
  if (header.start !== 0 || header.count !== header.coarseCount || b.byteLength !== HEADER_BYTES + header.coarseCount + header.pyramidBytes) {
    throw new PeaksFormatError('Panoramica incompleta');
  }
  let at = HEADER_BYTES;
  const coarse = b.slice(at, at + header.coarseCount);
  at += header.coarseCount;
  const pyramid = sizes.map((n) => {
    const level = b.slice(at, at + n);
    at += n;
    return level;
  });
  return { header, coarse, pyramid };
}

function decodeLevel1(b: Uint8Array): FinePiece {
  const header = readHeader(b);
  if (header.level !== 1 || header.start + header.count > header.fineCount || b.byteLength !== HEADER_BYTES + header.count) {
    throw new PeaksFormatError('Pezzo fine fuori limite o incompleto');
  }
  return { header, values: b.slice(HEADER_BYTES) };
}

/**
 * Decodes a fine piece (level 1) asked for at `start`/`count` of a clip whose overview gave
 * `fineCount` and `coarseCount`; any other piece is refused.
 */
export function decodeFine(
  body: ArrayBuffer | Uint8Array,
  want: { start: number; count: number; fineCount: number; coarseCount: number },
): FinePiece {
  const piece = decodeLevel1(bytesOf(body));
  const h = piece.header;
  if (h.start !== want.start || h.count !== want.count || h.fineCount !== want.fineCount || h.coarseCount !== want.coarseCount) {
    throw new PeaksFormatError('Pezzo fine incompleto');
  }
  return piece;
}

/** Decodes a revalidation probe's answer: a level-1 header with start 0, count 0 and no payload. */
export function decodeProbe(body: ArrayBuffer | Uint8Array): QnpkHeader {
  const b = bytesOf(body);
  const header = readHeader(b);
  if (header.level !== 1 || header.start !== 0 || header.count !== 0 || b.byteLength !== HEADER_BYTES) {
    throw new PeaksFormatError('Intestazione di rivalidazione non valida');
  }
  return header;
}
