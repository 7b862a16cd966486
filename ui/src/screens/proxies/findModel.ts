// "Find proxies": the search reply grouped per camera, the chosen pairs and the texts.
import { countText } from '../../lib/format';

export const FIND_PROMPT = 'Select a folder to search for proxies';
export const SEARCH_FAILED = "Couldn't search that folder.";
export const LINK_FAILED = "Couldn't link those proxies.";
export const REPLACE_ASK = 'Replace the current proxies folder?';
export const PROXIES_LINKED_EVENT = 'quarn:proxies-linked';
/** Search warnings by the reply's codes. */
export const WARNINGS: Record<string, string> = {
  too_deep: "Some folders are deeper than six levels, so they weren't searched. Choose a folder closer to the proxies.",
  too_big: 'That folder is too big to search in full, so not everything was checked. Choose a smaller folder.',
  no_clips: 'This project has no clips to match.',
};

export interface Candidate {
  path: string;
  name: string;
}
export interface ClipMatch {
  device_id: string;
  clip_name: string;
  candidates: Candidate[];
}
export interface FindGroup {
  device_id: string;
  name: string;
  clips: ClipMatch[];
}
export interface FindResult {
  groups: FindGroup[];
  warnings: string[];
  /** False when the search left folders out (too deep or too big): a clip without candidates may still have one. */
  complete: boolean;
  currentFolder: string | null;
}

type Rec = Record<string, unknown>;
const recs = (x: unknown): Rec[] => (Array.isArray(x) ? x.filter((e): e is Rec => !!e && typeof e === 'object') : []);
const baseName = (p: string) => p.split(/[\\/]/).pop() || p;

/** The reply read defensively: groups {device_id, name, clips [{clip_name, candidates [{path, name}]}]}, warnings, current_folder. */
export function parseFind(reply: unknown): FindResult {
  const r = (reply ?? {}) as Rec;
  const groups = recs(r.groups)
    .filter((g) => typeof g.device_id === 'string')
    .map((g) => {
      const device = g.device_id as string;
      return {
        device_id: device,
        name: typeof g.name === 'string' && g.name ? g.name : device,
        clips: recs(g.clips)
          .filter((c) => typeof c.clip_name === 'string')
          .map((c) => ({
            device_id: device,
            clip_name: c.clip_name as string,
            candidates: recs(c.candidates)
              .filter((k) => typeof k.path === 'string')
              .map((k) => ({ path: k.path as string, name: typeof k.name === 'string' && k.name ? k.name : baseName(k.path as string) })),
          })),
      };
    });
  const codes = (Array.isArray(r.warnings) ? r.warnings : []).map(String);
  const warnings = codes.map((w) => WARNINGS[w]).filter((w): w is string => !!w);
  const complete = !codes.includes('too_deep') && !codes.includes('too_big');
  return { groups, warnings, complete, currentFolder: typeof r.current_folder === 'string' && r.current_folder ? r.current_folder : null };
}

/** What a clip without candidates says: "Not found", or "Not found yet" when the search left folders out. */
export const notFoundText = (res: FindResult) => (res.complete ? 'Not found' : 'Not found yet');

export const choiceKey = (device: string, clip: string) => device + '\u0000' + clip;

/** Every clip with a candidate takes its first one. */
export function selectAll(res: FindResult): Map<string, string> {
  const m = new Map<string, string>();
  for (const g of res.groups) for (const c of g.clips) if (c.candidates.length) m.set(choiceKey(c.device_id, c.clip_name), c.candidates[0].path);
  return m;
}

/** The pairs to link, in the reply's order. */
export function linksOf(res: FindResult, chosen: ReadonlyMap<string, string>): Array<{ device_id: string; clip_name: string; path: string }> {
  const out: Array<{ device_id: string; clip_name: string; path: string }> = [];
  for (const g of res.groups)
    for (const c of g.clips) {
      const path = chosen.get(choiceKey(c.device_id, c.clip_name));
      if (path && c.candidates.some((k) => k.path === path)) out.push({ device_id: c.device_id, clip_name: c.clip_name, path });
    }
  return out;
}

export const linkLabel = (n: number) => `Link ${countText(n, 'proxy', 'proxies')}`;

// ---- generate ----

export const PROXY_HEIGHTS = [540, 720, 1080] as const;
export const GENERATE_FAILED = "Couldn't start proxy generation.";

/** The generate request: the cameras not left out, in wall order. */
export function generateBody(devices: readonly string[], leftOut: ReadonlySet<string>, height: number, watermark: boolean, onlyWithout: boolean) {
  const body: Record<string, unknown> = { device_ids: devices.filter((d) => !leftOut.has(d)), height, watermark };
  if (onlyWithout) body.only_without_proxy = true;
  return body;
}
