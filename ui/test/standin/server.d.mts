import type { Server } from 'node:http';
export interface LoggedRequest { method: string; path: string; query: Record<string, string>; body: unknown; t: number }
export interface StandinState {
  projects: unknown[];
  notices: string[];
  projectsMode: 'ok' | 'drop' | 'hang' | number;
  log: LoggedRequest[];
  /** requests (and WebSocket upgrades, method "UPGRADE") refused for want of the run's key */
  refused: { method: string; path: string; t: number }[];
  documents: Record<string, unknown>;
  openPaths: Record<string, { name: string; converted?: boolean }>;
  jobs: Record<string, unknown[]>;
  openJobs: Record<string, Record<string, unknown>>;
  imports: unknown[] | number;
  stopwatch: Record<string, { state: string }[]>;
  features: { autoReframe: boolean; crowd: boolean };
  reportReply: { status: number; body: unknown };
  devMode: boolean;
  profiles: Record<string, Record<string, unknown>>;
  lastOpenJob: string | null;
  /** the jobs event stream's first snapshot */
  streamJobs: unknown[];
  volumes: unknown[];
  renewWithinS: number;
  wsMode: 'ok' | 'refuse';
  wsAttempts: { t: number; refused: boolean }[];
  /** project name -> the Sync routes' script (see sync.mjs) */
  sync: Record<string, any>;
  /** project name -> the Cuts routes' script (see cuts.mjs) */
  cuts: Record<string, any>;
  /** the path POST /api/pick-folder answers (the Cuts routes) */
  pickFolder?: string | null;
  /** the answer of the browser's LUT library pick ({entry}) */
  lutPick?: Record<string, unknown>;
  /** project name -> the Audio routes' script (see audio.mjs) */
  audio: Record<string, any>;
  /** the crowd routes' script (see crowd.mjs) */
  crowd: import('./crowd.mjs').CrowdState;
  /** the clip review's override script */
  review?: Record<string, any>;
  cutsVideo: {
    dir: string | null;
    files: Record<string, string>;
    kinds: Record<string, { kind?: string; playable?: boolean }>;
    throttle: number;
    attachReply: { status: number; body: unknown };
    rotateReply: { status: number; body: unknown } | null;
  };
  /** Home and notification routes (see home.mjs) */
  createReply: { status: number; detail: unknown } | null;
  coverFails: Record<string, number>;
  coverTries: Record<string, number>;
  pickProjectFile: { path: string | null; status?: number };
  pickDelayMs: number;
  albums: Record<string, unknown>[];
  albumTracks: Record<string, unknown[]>;
  fingerprints: unknown[];
  importReply: unknown;
  albumDeleteStatus: number;
  media: Record<string, unknown>;
  mediaStatus: number;
  mediaDelayMs: number;
  mediaInFlight: number;
  mediaMaxInFlight: number;
  resumeStatus: number;
  relinkSearch: { reply: unknown; delayMs: number };
  relinkAborted: number;
  relinkReplies: { status: number; body: unknown }[];
  /** the X-Ray routes' script (see xray.mjs) */
  xray: Record<string, any>;
  /** the Import routes' script (see import.mjs) */
  ingest: import('./import.mjs').ImportStandinState;
  /** project name -> the Export routes' script (see export.mjs) */
  exports: Record<string, any>;
  premiereVersions: { default: number | null; delay: number };
}
export interface LiveStandin {
  pushJob(event: string, data: unknown): void;
  endJobs(): void;
  streams(): number;
  wsPush(message: unknown): void;
  wsClose(): void;
  sockets(): number;
}
export function pageServer(dist: string, opts?: { apiBase?: string; apiKey?: string; preludes?: { param: string; scripts(id: string): string[] } }): Server;
export function apiServer(opts?: { allowedOrigins?: string[]; key?: string }): {
  server: Server;
  /** the run's key, which every request must carry */
  key: string;
  state: StandinState;
  live: LiveStandin;
  sync: import('./sync.mjs').SyncStandin;
  cuts: import('./cuts.mjs').CutsStandin;
  audio: import('./audio.mjs').AudioStandin;
  xray: import('./xray.mjs').XrayStandin;
  crowd: import('./crowd.mjs').CrowdStandin;
  requests(path: string): LoggedRequest[];
  close(): Promise<void>;
};
export function listen(server: Server, port?: number): Promise<number>;
/** HMAC-SHA256 of `text` under `key`, as lower-case hexadecimal. */
export function digest(key: string, text: string): string;
/** A fresh credential under `key`, as the page makes one: what it carries, and the proof an answer must carry. */
export function credentialFor(key: string): { auth: string; proof: string };
