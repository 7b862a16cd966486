type Fields = Record<string, number | string>;
export function coarseOf(fine: Uint8Array): Uint8Array;
export function pyramidOf(coarse: Uint8Array): Uint8Array[];
export function header(f: Fields): Buffer;
export function encodeOverview(fine: Uint8Array, f?: Fields): Buffer;
export function encodeFine(fine: Uint8Array, start: number, count: number, f?: Fields): Buffer;
export function encodeProbe(fine: Uint8Array, f?: Fields): Buffer;
export function fixtureFine(n: number): Uint8Array;
export function sweepFine(seconds: number): Uint8Array;
