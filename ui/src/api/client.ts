// The backend client: one function per endpoint of the backend's HTTP interface. Every path
// goes through `apiPath`, which percent-encodes each segment and query value (ids holding "/",
// "?", "#" or "%" included). Mutating project calls take the `project_instance` stamp that the
// project context adds (see projectContext.tsx).
import { backendFetch, type BackendUrl } from './backend';
import { ApiNetworkError, HttpError, apiPath, apiUrl, instanceStamp, postJson, postOptional, putJson, request, type ProjectInstance } from './http';
import { imageQueue } from './queue';

/** A JSON object reply whose fields the screens read as they need. */
export type Reply = Record<string, any>;
/** Options that may carry the open project's instance token. */
export interface InstanceOpts {
  project_instance?: ProjectInstance;
}
type Query = Record<string, string | number | boolean | null | undefined>;

export interface ProjectListEntry {
  name: string;
  cameras: number;
  tracks: number;
  size: number;
  pipeline_status?: Record<string, string>;
  missing?: boolean;
  qn_path?: string;
  cover?: boolean;
  last_opened?: number | null;
}

export interface ProjectList {
  projects: ProjectListEntry[];
  notices?: string[];
}

/** The backend's record of one open project, as the screens read it. */
export interface ProjectDocument extends Reply {
  name: string;
  project_path?: string;
  project_instance?: ProjectInstance | null;
  read_only?: boolean;
}

/** A background job of the backend. */
export interface JobRecord {
  id: string;
  label?: string;
  kind?: string;
  project?: string | null;
  device_ids?: string[];
  phase?: string | null;
  phase_progress?: number | null;
  eta_s?: number | null;
  state?: string;
  progress?: { done?: number; total?: number; unit?: string } | null;
  cancellable?: boolean;
  error?: string | null;
  result?: Reply | null;
  finished_at?: number | null;
}

export interface MediaVolume {
  mount_path: string;
  name: string;
  online: boolean;
  cameras: number;
  clips: number;
  proxies: number;
}

export interface ActiveImport {
  job_id: string;
  project_name: string;
  device_name: string;
  status: string;
  pause_reason?: string | null;
}

const p = (...segments: (string | number)[]) => apiPath(segments);
const q = (segments: (string | number)[], query: Query) => apiPath(segments, query);
const pj = (name: string, ...rest: (string | number)[]) => apiPath(['projects', name, ...rest]);
const post = <T = Reply>(path: string, init?: RequestInit) => request<T>(path, { ...init, method: 'POST' });
const del = <T = Reply>(path: string) => request<T>(path, { method: 'DELETE' });
const withSignal = (signal?: AbortSignal): RequestInit | undefined => (signal ? { signal } : undefined);
/** The fields merged with the instance stamp; the caller's own fields win. */
const merged = (body: Reply | undefined, opts?: unknown) => ({ ...instanceStamp(opts ?? body), ...(body ?? {}) });
/** A body of only the instance stamp, or a bare POST when there is none. */
const stamped = <T = Reply>(path: string, opts?: unknown) => postOptional<T>(path, instanceStamp(opts));

/** A fetch whose failures (network and HTTP) the caller words itself. */
async function raw(path: string, init?: RequestInit): Promise<Response> {
  try {
    return await backendFetch(path, init);
  } catch (e) {
    throw new ApiNetworkError(e);
  }
}

async function jsonOrNull404<T>(path: string, what: string): Promise<T | null> {
  const r = await raw(path);
  if (r.status === 404) return null;
  if (!r.ok) throw new Error(`${what} ${r.status}`);
  return (await r.json()) as T;
}

function multipart(file: Blob, filename?: string): FormData {
  const form = new FormData();
  if (filename !== undefined) form.append('file', file, filename);
  else form.append('file', file);
  return form;
}

// ---- projects and application ----

export function listProjects(signal?: AbortSignal): Promise<ProjectList> {
  return request<ProjectList>(p('projects'), withSignal(signal));
}
export const createProject = (name: string, location: string, create_folder: boolean) =>
  postJson<Reply>(p('projects'), { name, location, create_folder });
export const openProject = (path: string) => postJson<{ name: string; converted?: boolean }>(p('projects', 'open'), { path });
export const openProjectJob = (name: string) => postJson<{ job_id?: unknown }>(pj(name, 'open'), {});
export const getProject = (name: string, signal?: AbortSignal) => post<ProjectDocument>(pj(name), withSignal(signal));
export const removeProject = (name: string) => del(pj(name));
export const revealProject = (name: string) => postJson(pj(name, 'reveal'), {});
export const getProjectCover = (name: string) => apiUrl(pj(name, 'cover'));
export const about = () => post(p('about'));
export const reportBug = (description: string, project_name: string | null) =>
  postJson<{ reportId?: string; documentIncluded?: boolean }>(p('report-bug'), { description, project_name });
export const reportCardLayout = (source_path: string, note: string) => postJson(p('report-card-layout'), { source_path, note });
export async function clientLog(level: string, message: string, context: string): Promise<Reply> {
  try {
    return await postJson(p('client-log'), { level, message: message.slice(0, 2000), context }, { keepalive: true });
  } catch {
    return { status: 'error' };
  }
}
export const revealPath = (path: string) => postJson(p('reveal-path'), { path });
export const ejectVolume = (volume_path: string) => postJson(p('eject-volume'), { volume_path });

// ---- volumes ----

const VOLUME_POLL_MS = 15_000;
let volumesInFlight: Promise<Reply> | null = null;

/** The mounted volumes: one shared request at a time, given up after 15 s. */
export function listVolumes(): Promise<Reply> {
  if (volumesInFlight) return volumesInFlight;
  const ctl = new AbortController();
  const expired = new DOMException('Volume poll expired', 'AbortError');
  const timer = setTimeout(() => ctl.abort(expired), VOLUME_POLL_MS);
  const run = post(p('volumes'), { signal: ctl.signal }).catch((e) => {
    throw ctl.signal.aborted ? expired : e;
  });
  volumesInFlight = run.finally(() => {
    clearTimeout(timer);
    volumesInFlight = null;
  });
  return volumesInFlight;
}

// ---- sources, import and clip preview ----

export const listSources = (name: string, opts?: InstanceOpts) => stamped(pj(name, 'sources'), opts);
export const linkSource = (name: string, path: string, opts?: InstanceOpts) => postJson(pj(name, 'sources', 'link'), { path, ...instanceStamp(opts) });
export const linkSelection = (name: string, items: unknown[], opts?: InstanceOpts) =>
  postJson(pj(name, 'sources', 'link'), { items, ...instanceStamp(opts) });
export const copySelection = (name: string, items: unknown[], opts?: InstanceOpts) =>
  postJson(pj(name, 'sources', 'copy-selection'), { items, ...instanceStamp(opts) });
export const copySource = (name: string, paths: string[], sourceName: string, opts?: InstanceOpts) =>
  postJson(pj(name, 'sources', 'copy'), { paths, name: sourceName, ...instanceStamp(opts) });
export function removeSource(name: string, source: string, opts?: InstanceOpts): Promise<Reply> {
  const stamp = instanceStamp(opts);
  if (!stamp.project_instance) return del(pj(name, 'sources', source));
  return request(pj(name, 'sources', source), {
    method: 'DELETE',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(stamp),
  });
}
export const revealSource = (name: string, source: string) => postJson(pj(name, 'sources', source, 'reveal'), {});
export const revealCamera = revealSource;
export const setImportDestination = (name: string, path: string) => putJson(pj(name, 'import-destination'), { path });
export const classifyImportSelection = (paths: string[]) => postJson(p('import', 'selection'), { paths });
export const browseMedia = (path: string, project?: string) =>
  postJson(p('volumes', 'browse-media'), project === undefined ? { path } : { path, project });
export const listZoomSessions = (volume: string) => post(p('volumes', volume, 'zoom-sessions'));
export const listSonySessions = (volume: string) => post(p('volumes', volume, 'sony-sessions'));
export const linkScan = (path: string) => postJson(p('volumes', 'link-scan'), { path });
export const linkImport = (name: string, body: Reply) => postJson(pj(name, 'link-import'), merged(body));
export const mediaSources = (name: string, signal?: AbortSignal) => post(pj(name, 'media', 'sources'), withSignal(signal));
export const mediaRelinkSearch = (name: string, path: string, source_ids: string[] | null, signal?: AbortSignal) =>
  postJson(pj(name, 'media', 'relink', 'search'), { path, source_ids }, withSignal(signal));
export const mediaRelinkCommit = (name: string, body: { search_id: string; choices: unknown } & InstanceOpts) =>
  postJson(pj(name, 'media', 'relink', 'commit'), merged(body));
export const mediaRelink = (
  name: string,
  body: { source_id: string; path: string; relink_others: boolean; force?: boolean } & InstanceOpts,
) => postJson(pj(name, 'media', 'relink'), merged(body));
export const mediaVolumes = (name: string, signal?: AbortSignal) => post<MediaVolume[]>(pj(name, 'media', 'volumes'), withSignal(signal));
export const setClipRotation = (name: string, device: string, clip: string, rotation: number) =>
  putJson(pj(name, 'clips', device, clip, 'rotation'), { rotation });
export const fetchXRay = (source_path: string) => post(q(['volumes', 'xray'], { source_path }));
export const fetchDeviceXRay = (name: string, device: string) => post(pj(name, 'devices', device, 'xray'));
export const xrayOpen = (path: string) => postJson(p('volumes', 'xray', 'open'), { path });
export const xrayStreamUrl = (path: string) => apiUrl(q(['volumes', 'xray', 'stream'], { path }));
/** The backend's playback answer for a clip, an HLS answer's address made the element's. */
export async function xrayPlayback(path: string, forceHls: boolean): Promise<Reply & { url?: BackendUrl }> {
  const r = await post(q(['volumes', 'xray', 'playback'], { path, force_hls: forceHls ? 'true' : 'false' }));
  if (r && r.kind === 'hls' && typeof r.url === 'string') return { ...r, url: apiUrl(r.url) };
  return r;
}
export const xrayPreviewPrepare = (path: string) => postJson(p('volumes', 'xray', 'preview'), { path });
export const xrayPreviewFileUrl = (path: string) => apiUrl(q(['volumes', 'xray', 'preview', 'file'], { path }));
export const xrayRotate = (path: string, degrees: number) => postJson(p('volumes', 'xray', 'rotate'), { path, degrees });
export const xrayClipMeta = (path: string, signal?: AbortSignal) => post(q(['volumes', 'xray', 'clip-meta'], { path }), withSignal(signal));
export const xrayClipsMeta = (paths: string[], signal?: AbortSignal) =>
  postJson(p('volumes', 'xray', 'meta'), { paths }, withSignal(signal));
export const getThumbnail = (name: string, clip: string) => apiUrl(pj(name, 'thumbnails', clip));

// ---- ingest jobs, devices and cameras ----

export const startIngest = (name: string, body: Reply) => postJson(pj(name, 'ingest', 'start'), merged(body));
export const listCardSections = (name: string, source_path: string) =>
  post(q(['projects', name, 'ingest', 'sections'], { source_path }));
export const listIngestJobs = (name: string) => post(pj(name, 'ingest', 'jobs'));
export const activeImports = (includePaused = false) =>
  request<{ imports: ActiveImport[] }>(q(['ingest', 'active'], { include_paused: includePaused ? 1 : undefined }));
export const listIncompleteImports = (name: string) => post(pj(name, 'ingest', 'incomplete'));
export const pauseIngest = (name: string, job: string, reason?: string) =>
  postJson(pj(name, 'ingest', job, 'pause'), reason === undefined ? {} : { reason });
export const resumeIngest = (name: string, job: string, skipMissingPhotos = false) =>
  postJson(pj(name, 'ingest', job, 'resume'), skipMissingPhotos ? { skip_missing_photos: true } : {});
export const cancelIngest = (name: string, job: string) => postJson(pj(name, 'ingest', job, 'cancel'), {});
export const ejectIngest = (name: string, job: string) => postJson(pj(name, 'ingest', job, 'eject'), {});
export const startAutodetect = (name: string) => postJson(pj(name, 'autodetect', 'start'), {});
export const stopAutodetect = (name: string) => postJson(pj(name, 'autodetect', 'stop'), {});
export const probeBackfill = (name: string, opts?: InstanceOpts) => stamped(pj(name, 'probe-backfill'), opts);
export const renameDevice = (name: string, device: string, new_name: string, opts?: InstanceOpts) =>
  putJson(pj(name, 'devices', device, 'rename'), { new_name, ...instanceStamp(opts) });
export const updateCamera = (name: string, device: string, body: Reply) => putJson(pj(name, 'cameras', device), merged(body));
export const reorderCameras = (name: string, device_ids: string[], opts?: InstanceOpts) =>
  putJson(pj(name, 'cameras', 'reorder'), { device_ids, ...instanceStamp(opts) });
export const reorderAudioSources = (name: string, device_ids: string[], opts?: InstanceOpts) =>
  putJson(pj(name, 'audio-sources', 'reorder'), { device_ids, ...instanceStamp(opts) });
/** An object (a frame rate as a rational) goes as {rate}, a number as {fps}. */
export const setTimelineFps = (name: string, fps: number | Reply, opts?: InstanceOpts) =>
  putJson(pj(name, 'timeline-fps'), { ...(typeof fps === 'object' && fps !== null ? { rate: fps } : { fps }), ...instanceStamp(opts) });
export const setSessionSource = (name: string, device_id: string | null, opts?: InstanceOpts) =>
  putJson(pj(name, 'session-source'), { device_id, ...instanceStamp(opts) });

// ---- reference library and tracks ----

export const listAlbums = () => post(p('catalog', 'albums'));
export const fingerprintStatus = () => request<Reply>(p('catalog', 'fingerprint-status'));
export const getAlbumTracks = (album: string | number) => post(p('catalog', 'albums', album, 'tracks'));
export const importAlbum = (path: string) => postJson<{ tracks_added: number }>(p('catalog', 'albums', 'import'), { path });
export async function deleteAlbum(album: string | number): Promise<Reply | null> {
  const r = await raw(p('catalog', 'albums', album), { method: 'DELETE' });
  try {
    return (await r.json()) as Reply;
  } catch {
    return null;
  }
}
export async function renameAlbum(album: string | number, name: string, artist: string): Promise<Reply | null> {
  const r = await raw(p('catalog', 'albums', album), {
    method: 'PATCH',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ name, artist }),
  });
  if (!r.ok) throw new Error(`rename failed: ${r.status}`);
  const text = await r.text();
  return text ? (JSON.parse(text) as Reply) : null;
}
export async function uploadAlbumCover(album: string | number, file: Blob, filename?: string): Promise<Reply | null> {
  const r = await raw(p('catalog', 'albums', album, 'cover'), { method: 'POST', body: multipart(file, filename) });
  if (!r.ok) throw new Error(`cover upload failed: ${r.status}`);
  const text = await r.text();
  return text ? (JSON.parse(text) as Reply) : null;
}
export const addTracksToAlbum = (album: string | number, path: string) => postJson(p('catalog', 'albums', album, 'add-tracks'), { path });
export const listTracks = (albumId?: string | number | null) => post(q(['catalog', 'tracks'], { album_id: albumId ?? undefined }));
export function detectTracks(
  name: string,
  opts: { audio_source: string; source_type?: string; threshold?: number; album_ids?: (string | number)[] | null },
): Promise<Reply> {
  const body: Reply = { audio_source: opts.audio_source, source_type: opts.source_type ?? 'audio' };
  if (opts.threshold !== undefined) body.threshold = opts.threshold;
  body.album_ids = opts.album_ids ?? null;
  return postJson(pj(name, 'detect-tracks'), body);
}
export const detectTracksStatus = (name: string) => request<Reply>(pj(name, 'detect-tracks', 'status'));
export const getPendingReviews = (name: string) => post(pj(name, 'pending-reviews'));
export const resolveReview = (name: string, review: string | number, chosen_index: number) =>
  postJson(pj(name, 'pending-reviews', review, 'resolve'), { chosen_index });
export const rejectTrack = (name: string, start_time: number, title: string) => postJson(pj(name, 'reject-track'), { start_time, title });
export const restoreTrack = (name: string, start_time: number, title: string) => postJson(pj(name, 'restore-track'), { start_time, title });
export const moveTrack = (name: string, start_time: number, new_start_time: number) =>
  postJson(pj(name, 'move-track'), { start_time, new_start_time });
export const setSelectedAlbums = (name: string, albumIds: (string | number)[] | null) =>
  putJson(pj(name, 'selected-albums'), { album_ids: albumIds ?? 'all' });

// ---- synchronisation ----

export const prepareSync = (name: string) => postJson(pj(name, 'sync', 'prepare'), {});
export const syncStatus = (name: string, opts?: InstanceOpts) => stamped(pj(name, 'sync', 'status'), opts);
export const corvaneRun = (name: string, body?: Reply) => postJson(pj(name, 'corvane', 'run'), merged(body));

/** A list of {volume_name (non-blank), mb_s (finite, ≥ 0), usb2 (absent or bool)}, else []. */
export function cleanIoWarnings(v: unknown): unknown[] {
  if (!Array.isArray(v)) return [];
  const ok = v.every((w) => {
    if (!w || typeof w !== 'object') return false;
    const o = w as Reply;
    return (
      typeof o.volume_name === 'string' &&
      o.volume_name.trim() !== '' &&
      typeof o.mb_s === 'number' &&
      Number.isFinite(o.mb_s) &&
      o.mb_s >= 0 &&
      (o.usb2 === undefined || typeof o.usb2 === 'boolean')
    );
  });
  return ok ? v : [];
}
export async function corvaneStatus(name: string): Promise<Reply> {
  const r = await post(pj(name, 'corvane', 'status'));
  return r && typeof r === 'object' ? { ...r, io_warnings: cleanIoWarnings(r.io_warnings) } : r;
}
export const corvaneOverride = (name: string, body: Reply) => postJson(pj(name, 'corvane', 'override'), merged(body));
export const corvaneResetClip = (name: string, body: Reply) => postJson(pj(name, 'corvane', 'reset-clip'), merged(body));
export const corvaneBackfillDurations = (name: string, opts?: InstanceOpts) => stamped(pj(name, 'corvane', 'backfill-durations'), opts);
export const corvaneClipNames = (name: string) => request<Reply>(pj(name, 'corvane', 'clip-names'));
export const corvaneFormerplace = (name: string) => request<Reply>(pj(name, 'corvane', 'formerplace'));
export const corvaneAudioWarmup = (name: string, opts?: InstanceOpts) => stamped(pj(name, 'corvane', 'audio', 'warmup'), opts);
export const corvaneWarmupStatus = (name: string) => request<Reply>(pj(name, 'corvane', 'warmup-status'));
export const corvaneStopwatch = (name: string) => request<{ cameras: Reply[] }>(pj(name, 'corvane', 'stopwatch'));
export const corvaneStopwatchFrameUrl = (name: string, device_id: string, clip_name: string) =>
  apiUrl(q(['projects', name, 'corvane', 'stopwatch', 'frame'], { device_id, clip_name }));
export const corvaneStopwatchLink = (name: string, body: Reply) => postJson(pj(name, 'corvane', 'stopwatch', 'link'), merged(body));
export const corvaneStopwatchScan = (name: string, opts?: InstanceOpts) => stamped(pj(name, 'corvane', 'stopwatch', 'scan'), opts);
export const corvaneBeatgrid = (name: string, device: string, clip: string) =>
  jsonOrNull404<Reply>(pj(name, 'corvane', 'beatgrid', device, clip), 'beatgrid');
export const getSessionBeatgrid = (name: string) => jsonOrNull404<Reply>(pj(name, 'corvane', 'beatgrid', '__session__'), 'session beatgrid');
export const getSessionColorBands = (name: string, targetPoints?: number) =>
  jsonOrNull404<Reply>(q(['projects', name, 'corvane', 'beatgrid-bands', '__session__'], { target_points: targetPoints }), 'session color bands');
export const corvaneCacheClear = (name: string) => postJson(pj(name, 'corvane', 'cache', 'clear'), {});

// ---- colour, cuts, renders, framing and proxies ----

export const listLuts = (project: string) => request<Reply>(q(['luts'], { project }));
export const removeLibraryLut = (lut: string) => del(p('luts', 'library', lut));
export const updateLutAssignments = (name: string, body: Reply) => putJson(pj(name, 'lut-assignments'), body);
export const uploadLut = (name: string, file: Blob, filename?: string) =>
  request<Reply>(pj(name, 'luts', 'upload'), { method: 'POST', body: multipart(file, filename) });
export const bakeColor = (name: string, body: Reply) => postJson(pj(name, 'color', 'bake'), body);
export const getCuts = (name: string) => post(pj(name, 'cuts'));
export const putCuts = (name: string, document: Reply) => putJson(pj(name, 'cuts'), { document });
export const createCutsSequence = (name: string, body: Reply) => postJson(pj(name, 'cuts', 'sequences'), body);
export const deleteCutsSequence = (name: string, sequence: string) => del(pj(name, 'cuts', 'sequences', sequence));
export const cutsGenerate = (name: string, body: Reply) => postJson(pj(name, 'cuts', 'generate'), body);
export const cutsGenerateCancel = (name: string, job_id: string) => postJson(pj(name, 'cuts', 'generate-cancel'), { job_id });
export const cutsGenerateStatus = (name: string, job_id: string) =>
  request<Reply>(q(['projects', name, 'cuts', 'generate-status'], { job_id }));
export const cutsStillUrl = (name: string, device: string, clip: string, time: number, lut: boolean) =>
  apiUrl(q(['projects', name, 'cuts', 'still', device, clip], { t: Math.max(0, time).toFixed(3), lut: lut ? 1 : 0 }));
export function cutsProxiesGenerate(
  name: string,
  opts: { device_ids?: string[]; only_without_proxy?: boolean; height?: number; watermark?: unknown } = {},
): Promise<Reply> {
  const body: Reply = {};
  if (opts.device_ids !== undefined) body.device_ids = opts.device_ids;
  if (opts.only_without_proxy) body.only_without_proxy = true;
  if (opts.height !== undefined) body.height = opts.height;
  if (opts.watermark !== undefined) body.watermark = opts.watermark;
  return postJson(pj(name, 'cuts', 'proxies', 'generate'), body);
}
export const cutsProxiesStatus = (name: string, jobId?: string) =>
  request<Reply>(q(['projects', name, 'cuts', 'proxies', 'status'], { job_id: jobId }));
export const cutsProxyStatus = (name: string) => request<Reply>(pj(name, 'cuts', 'proxy-status'));
export const cutsProxyAttach = (name: string, device_id: string, clip_name: string, path: string) =>
  postJson(pj(name, 'cuts', 'proxies', 'attach'), { device_id, clip_name, path });
export const findProxies = (name: string, root: string) => postJson(pj(name, 'proxies', 'find'), { root });
export const linkProxies = (name: string, body: Reply) => postJson(pj(name, 'proxies', 'link'), body);
export const revealCutsClip = (name: string, device: string, clip: string) => postJson(pj(name, 'cuts', 'video', device, clip, 'reveal'), {});
export const rotateCutsClip = (name: string, device: string, clip: string, degrees: number) =>
  postJson(pj(name, 'cuts', 'video', device, clip, 'rotate'), { degrees });
export const renderSequences = (name: string) => post(pj(name, 'renders', 'sequences'));
/** Repeated keys: ?sequences=a&sequences=b&formats=…&preset=. */
export function renderEstimate(name: string, sequences: string[], formats: string[], preset: string): Promise<Reply> {
  const enc = encodeURIComponent;
  const parts = [...sequences.map((s) => `sequences=${enc(s)}`), ...formats.map((f) => `formats=${enc(f)}`), `preset=${enc(preset)}`];
  return post(`${pj(name, 'renders', 'estimate')}?${parts.join('&')}`);
}
export const startRenders = (name: string, req: Reply, opts?: InstanceOpts) => postJson(pj(name, 'renders'), { ...req, ...instanceStamp(opts) });
export const analyzeFraming = (name: string, body: Reply) => postJson(pj(name, 'framing', 'analyze'), body);
export const framingPreview = (name: string, sequence: string, aspect: string) =>
  post(q(['projects', name, 'framing', 'preview'], { sequence, aspect }));
export const framingClipUrl = (name: string, device: string, sequence: string) =>
  apiUrl(q(['projects', name, 'framing', 'clip', device], { sequence }));
/** A camera frame as an image, through the two-slot request queue. */
export function framingFrame(name: string, device: string, sequence: string, signal?: AbortSignal): Promise<Blob> {
  return imageQueue.enqueue(
    async () => {
      const r = await raw(q(['projects', name, 'framing', 'frame', device], { sequence }), { method: 'POST', signal });
      if (!r.ok) throw new HttpError(r.status, 'Could not load the camera frame.');
      return r.blob();
    },
    { priority: 0, signal },
  );
}
export interface ExportXmlOptions {
  project_identity?: unknown;
  project_instance?: ProjectInstance;
  replace_stems?: boolean;
  keep_delivered?: boolean;
  track_markers?: boolean;
  drop_markers?: boolean;
  camera_color?: boolean;
  premiere_version?: number;
}
export function exportXml(name: string, sequenceAudio = 'raw', target = 'premiere', options: ExportXmlOptions = {}): Promise<Reply> {
  const body: Reply = {};
  if (options.project_identity !== undefined && options.project_identity !== null) {
    body.project_identity = options.project_identity;
    body.project_instance = options.project_instance ?? null;
  }
  Object.assign(body, {
    sequence_audio: sequenceAudio,
    target,
    replace_stems: options.replace_stems ?? false,
    keep_delivered: options.keep_delivered ?? false,
    track_markers: options.track_markers ?? true,
    drop_markers: options.drop_markers ?? true,
    camera_color: options.camera_color ?? true,
    premiere_version: options.premiere_version ?? 2027,
  });
  return postJson(pj(name, 'export'), body);
}
export const exportPremiereVersions = () => request<{ default: number } & Reply>(p('export', 'premiere-versions'));
export const exportSummary = (name: string, previousInstances?: unknown[]) =>
  postJson(pj(name, 'export', 'summary'), {
    include_mix_identity: true,
    ...(previousInstances && previousInstances.length ? { previous_instances: previousInstances } : {}),
  });

// ---- mix, crowd and engine playback ----

export const getMix = (name: string, previousInstances?: unknown[]) =>
  postOptional(pj(name, 'mix'), previousInstances && previousInstances.length ? { previous_instances: previousInstances } : {});
export const putMix = (name: string, document: Reply) => putJson(pj(name, 'mix'), { document });
export const getMixPresets = () => post(p('mix', 'presets'));
export const importMixPreset = (body: Reply) => postJson(p('mix', 'presets', 'import'), body);
export const startAutoMix = (name: string, venue: string, identity?: { project_identity?: unknown; project_instance?: unknown }) =>
  postJson(pj(name, 'mix', 'auto'), {
    venue,
    ...(identity?.project_identity !== undefined ? { project_identity: identity.project_identity } : {}),
    ...(identity?.project_instance !== undefined ? { project_instance: identity.project_instance } : {}),
  });
export const startNormalizeMix = (name: string, identity?: { project_identity: unknown; project_instance: unknown }) =>
  postJson(pj(name, 'mix', 'normalize'), identity ? { project_identity: identity.project_identity, project_instance: identity.project_instance } : {});
export const measureMixLoudness = (name: string, opts?: InstanceOpts) => stamped(pj(name, 'mix', 'loudness'), opts);
export const mixMeasureProgress = (name: string, jobId?: string) =>
  request<Reply>(q(['projects', name, 'mix', 'measure-progress'], { job_id: jobId }));
export const mixMeasureStatus = (name: string, job_id: string) => request<Reply>(q(['projects', name, 'mix', 'measure-status'], { job_id }));
export const mixMeasureCancel = (name: string, jobId?: string) =>
  postJson(q(['projects', name, 'mix', 'measure-cancel'], { job_id: jobId }), {});
export const startMixRender = (name: string, body: Reply) => postJson(pj(name, 'mix', 'render'), body);
export const mixRenderStatus = (name: string, job_id: string) => request<Reply>(q(['projects', name, 'mix', 'render-status'], { job_id }));
export const cancelMixRender = (name: string, job_id: string) => postJson(q(['projects', name, 'mix', 'render-cancel'], { job_id }), {});
export const mixActiveJobs = (name: string) => request<Reply>(pj(name, 'mix', 'active-jobs'));
export const getMixPreviewPlan = (name: string, opts?: InstanceOpts) => stamped(pj(name, 'mix', 'preview-plan'), opts);
export const getMixDistance = (name: string, device_id: string, opts?: InstanceOpts) =>
  stamped(q(['projects', name, 'mix', 'distance'], { device_id }), opts);
export const getEngineTimeline = (name: string) => post(pj(name, 'engine', 'timeline'));
export const postEngineTimelineAdhoc = (name: string, body: Reply) => postJson(pj(name, 'engine', 'timeline', 'adhoc'), body);
export interface PlaybackReport {
  playing: boolean;
  source?: string;
  context_id?: string | null;
  sequence: number;
  preparing: boolean;
  reader?: string;
}
export function engineSetPlayback(name: string, r: PlaybackReport): Promise<{ renew_within_s?: number } & Reply> {
  const body: Reply = {
    playing: r.playing,
    source: r.source ?? 'mix',
    context_id: r.context_id ?? null,
    sequence: r.sequence,
    preparing: r.preparing,
  };
  if (r.reader !== undefined) body.reader = r.reader;
  return postJson(pj(name, 'engine', 'playback'), body);
}
export const engineBindBrowserPlayback = (name: string, clips: unknown[]) => postJson(pj(name, 'engine', 'playback', 'binding'), { clips });
export const engineListen = (name: string, body: Reply) => postJson(pj(name, 'engine', 'listen'), body);
export const getCrowdSamples = () => post(p('mix', 'crowd-samples'));
/** A library sample's file at its version (a re-cleaned sample is a new address). */
export const crowdSampleFileUrl = (sample: string, version?: string | number | null) =>
  apiUrl(q(['mix', 'crowd-samples', sample, 'file'], { version }));
export const crowdSampleExtendPreviewPath = (sample: string, pre: number, post: number) =>
  q(['mix', 'crowd-samples', sample, 'extend-preview'], { pre_sec: pre, post_sec: post });
/** The request init for the extend preview: the instance stamp as JSON, else a bare POST. */
export function crowdSampleExtendPreviewInit(opts?: InstanceOpts): RequestInit {
  const stamp = instanceStamp(opts);
  return stamp.project_instance
    ? { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(stamp) }
    : { method: 'POST' };
}
export const extendCrowdSample = (sample: string, extend_pre_sec: number, extend_post_sec: number, opts?: InstanceOpts) =>
  postJson(p('mix', 'crowd-samples', sample, 'extend'), { extend_pre_sec, extend_post_sec, ...instanceStamp(opts) });
export const getCrowdSampleTrimContext = (sample: string, opts?: InstanceOpts & { include_mix_identity?: boolean }) =>
  postOptional(p('mix', 'crowd-samples', sample, 'trim-context'), {
    ...instanceStamp(opts),
    ...(opts?.include_mix_identity ? { include_mix_identity: true } : {}),
  });
export const recleanCrowdSample = (sample: string, opts?: InstanceOpts) => stamped(p('mix', 'crowd-samples', sample, 'reclean'), opts);
export const patchCrowdSampleKind = (sample: string, kind: string) =>
  request(p('mix', 'crowd-samples', sample), { method: 'PATCH', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ kind }) });
export const patchCrowdSampleVersion = (sample: string, version: unknown) =>
  request(p('mix', 'crowd-samples', sample, 'version'), { method: 'PATCH', body: JSON.stringify({ version }) });
export const patchCrowdSampleMusicRemoval = (sample: string, amount: number) =>
  request(p('mix', 'crowd-samples', sample, 'music-removal'), { method: 'PATCH', body: JSON.stringify({ amount }) });
export const deleteCrowdSample = (sample: string) => del(p('mix', 'crowd-samples', sample));
export const generateCrowdClip = (name: string, duration_sec: number, attempt: number, opts?: InstanceOpts) =>
  postJson(pj(name, 'mix', 'crowd-generate'), { duration_sec, attempt, ...instanceStamp(opts) });
export const harvestCrowd = (name: string, opts?: InstanceOpts, signal?: AbortSignal) =>
  postOptional<Reply>(pj(name, 'mix', 'harvest'), instanceStamp(opts), withSignal(signal));
export const harvestAuditionUrl = (name: string, start_sec: number, end_sec: number) =>
  apiUrl(q(['projects', name, 'mix', 'harvest', 'audition'], { start_sec, end_sec }));
export const saveHarvestWindow = (name: string, body: Reply) => postJson(pj(name, 'mix', 'harvest', 'save'), body);

// ---- jobs ----

export const listProjectJobs = (name: string, signal?: AbortSignal) => request<{ jobs: JobRecord[] }>(pj(name, 'jobs'), withSignal(signal));
export const cancelJob = (job: string) => postJson(p('jobs', job, 'cancel'), {});

export * from './pickers';
