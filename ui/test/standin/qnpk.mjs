// The stand-in's peaks encoder: fine values -> coarse maxima of 20 -> pyramid maxima of 4,
// with every header field settable so that tests can make broken bodies too.

export function coarseOf(fine) {
  const out = new Uint8Array(Math.ceil(fine.length / 20));
  for (let i = 0; i < fine.length; i++) {
    const c = (i / 20) | 0;
    if (fine[i] > out[c]) out[c] = fine[i];
  }
  return out;
}

export function pyramidOf(coarse) {
  const levels = [];
  let prev = coarse;
  while (prev.length > 1024) {
    const next = new Uint8Array(Math.ceil(prev.length / 4));
    for (let i = 0; i < prev.length; i++) if (prev[i] > next[i >> 2]) next[i >> 2] = prev[i];
    levels.push(next);
    prev = next;
  }
  return levels;
}

/** A 64-byte header; `f` overrides any field (names as in the format). */
export function header(f) {
  const b = Buffer.alloc(64);
  const fineCount = f.fineCount;
  b.write(f.magic ?? 'QNPK', 0, 'latin1');
  b.writeUInt16LE(f.version ?? 2, 4);
  b.writeUInt16LE(f.headerLength ?? 64, 6);
  b.writeUInt8(f.level, 8);
  b.writeUInt8(f.source ?? 1, 9);
  b.writeUInt16LE(f.flags ?? 1, 10);
  b.writeUInt32LE(f.fineRate ?? 2000, 12);
  b.writeUInt32LE(f.coarseRate ?? 100, 16);
  b.writeUInt32LE(fineCount, 20);
  b.writeUInt32LE(f.coarseCount ?? Math.ceil(fineCount / 20), 24);
  b.writeUInt32LE(f.start ?? 0, 28);
  b.writeUInt32LE(f.count, 32);
  b.writeUInt32LE(f.fingerprint ?? 7, 36);
  b.writeFloatLE(f.peak ?? 0.75, 40);
  b.writeUInt32LE(f.sourceRate ?? 48000, 44);
  b.writeBigUInt64LE(BigInt(f.sourceSamples ?? fineCount * 24), 48);
  b.writeUInt32LE(f.pyramidBytes, 56);
  b.writeUInt32LE(f.reserved ?? 0, 60);
  return b;
}

const pyramidBytes = (fine) => pyramidOf(coarseOf(fine)).reduce((a, l) => a + l.length, 0);

/** The overview of `fine` (a Uint8Array), header fields overridable through `f`. */
export function encodeOverview(fine, f = {}) {
  const coarse = coarseOf(fine);
  const pyr = pyramidOf(coarse);
  const pb = pyr.reduce((a, l) => a + l.length, 0);
  return Buffer.concat([header({ level: 0, fineCount: fine.length, count: coarse.length, pyramidBytes: pb, ...f }), coarse, ...pyr]);
}

/** A level-1 piece of `count` fine values from `start`. */
export function encodeFine(fine, start, count, f = {}) {
  return Buffer.concat([
    header({ level: 1, fineCount: fine.length, start, count, pyramidBytes: pyramidBytes(fine), ...f }),
    fine.subarray(start, start + count),
  ]);
}

/** The answer to a revalidation probe. */
export const encodeProbe = (fine, f = {}) => encodeFine(fine, 0, 0, f);

/** The fixtures' fine values (the same formula as test/fixtures/qnpk/make.py). */
export function fixtureFine(n) {
  const out = new Uint8Array(n);
  for (let i = 0; i < n; i++) out[i] = (i * i * 7 + i * 13) % 251;
  return out;
}

/** Fine values of a 1 Hz amplitude sweep: regular mirrored lobes. */
export function sweepFine(seconds) {
  const n = Math.round(seconds * 2000);
  const out = new Uint8Array(n);
  for (let i = 0; i < n; i++) out[i] = Math.round(250 * Math.abs(Math.sin((Math.PI * i) / 2000)) * (0.35 + 0.65 * ((i / 2000) % 7) / 7));
  return out;
}
