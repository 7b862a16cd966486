// The export options kept per project in local storage, and the page memory of finished export
// jobs (handled, dismissed) and of exports waiting for a mix render.

export type SequenceAudio = 'auto' | 'raw';
export type PremiereVersion = 2027 | 2026;
export const PREMIERE_VERSIONS: PremiereVersion[] = [2027, 2026];

export interface ExportOptions {
  sequenceAudio: SequenceAudio;
  trackMarkers: boolean;
  dropMarkers: boolean;
  cameraColor: boolean;
  premiereVersion: PremiereVersion | null;
}

type KV = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;

const K = {
  audio: 'quarn.export.sequenceAudioV2.',
  audioOld: 'quarn.export.sequenceAudio.',
  audioOldV2: 'quarn.export.sequenceAudio.v2.',
  track: 'quarn.export.trackMarkers.',
  drop: 'quarn.export.dropMarkers.',
  color: 'quarn.export.cameraColor.',
  version: 'quarn.export.premiereVersion.',
  layout: 'quarn.export.cutsLayout.',
};

export const asPremiereVersion = (v: unknown): PremiereVersion | null => {
  const n = typeof v === 'string' ? Number(v) : v;
  return n === 2027 || n === 2026 ? n : null;
};

function safe<T>(fn: () => T, dflt: T): T {
  try {
    return fn();
  } catch {
    return dflt;
  }
}

/** Reads a project's options; reading the sequence audio removes the older keys (values are not carried over). */
export function readOptions(project: string, store: KV = localStorage): ExportOptions {
  safe(() => {
    store.removeItem(K.audioOld + project);
    store.removeItem(K.audioOldV2 + project);
  }, undefined);
  const get = (k: string) => safe(() => store.getItem(k + project), null);
  return {
    sequenceAudio: get(K.audio) === 'auto' ? 'auto' : 'raw',
    trackMarkers: get(K.track) !== 'false',
    dropMarkers: get(K.drop) !== 'false',
    cameraColor: get(K.color) !== 'false',
    premiereVersion: asPremiereVersion(get(K.version)),
  };
}

export function writeOptions(project: string, o: ExportOptions, store: KV = localStorage): void {
  safe(() => {
    store.setItem(K.audio + project, o.sequenceAudio);
    store.setItem(K.track + project, String(o.trackMarkers));
    store.setItem(K.drop + project, String(o.dropMarkers));
    store.setItem(K.color + project, String(o.cameraColor));
    if (o.premiereVersion !== null) store.setItem(K.version + project, String(o.premiereVersion));
  }, undefined);
}

/** The project changed: the cuts layout key of the project goes. */
export function forgetCutsLayout(project: string, store: KV = localStorage): void {
  safe(() => store.removeItem(K.layout + project), undefined);
}

export const ID_MEMORY_CAP = 64;

/** A set of ids that keeps the newest `cap`, oldest dropped. */
export class IdMemory {
  private ids: string[] = [];
  constructor(private readonly cap = ID_MEMORY_CAP) {}
  has = (id: string) => this.ids.includes(id);
  add(id: string): void {
    if (this.has(id)) return;
    this.ids.push(id);
    if (this.ids.length > this.cap) this.ids.shift();
  }
  get size() {
    return this.ids.length;
  }
}

export interface ProjectMemory {
  handled: IdMemory;
  dismissed: IdMemory;
  /** the mix render an export of this project waits for */
  waitingFor: string | null;
}

const memories = new Map<string, ProjectMemory>();

/** The page memory of a project (lives as long as the page). */
export function projectMemory(project: string): ProjectMemory {
  let m = memories.get(project);
  if (!m) memories.set(project, (m = { handled: new IdMemory(), dismissed: new IdMemory(), waitingFor: null }));
  return m;
}
