// The mix document as the Audio page edits it.
export type { MixDocument } from '../mixplay/controller';
export type { MixChannel, EqBand } from '../mixplay/wire';
