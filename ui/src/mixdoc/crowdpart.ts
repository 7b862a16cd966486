// The crowd part as stored: typed when it has only the known keys and version 1 (events become
// boosts) or 2; anything else stays opaque and is written back unchanged.

type Doc = Record<string, any>;

const KNOWN = new Set(['crowd_version', 'source_device', 'intensity', 'swells', 'beds', 'events', 'bus_gain_db', 'bus_solo']);

export type CrowdPart = { typed: true; crowd: Doc } | { typed: false; raw: unknown };

export function readCrowd(raw: unknown): CrowdPart {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return { typed: false, raw };
  const c = raw as Doc;
  if (Object.keys(c).some((k) => !KNOWN.has(k))) return { typed: false, raw };
  const version = c.crowd_version ?? 2;
  if (version !== 1 && version !== 2) return { typed: false, raw };
  let beds: Doc[] = Array.isArray(c.beds) ? c.beds : [];
  if (version === 1 && Array.isArray(c.events)) {
    const converted = c.events.map((e: Doc) => (e && typeof e.sample_id === 'string' && typeof (e.t_drop_sec ?? e.t_sec) === 'number' ? { sample_id: e.sample_id, t_drop_sec: e.t_drop_sec ?? e.t_sec, pre_sec: 12, post_sec: 10, peak_gain_db: 0 } : null));
    if (converted.some((b: Doc | null) => b === null)) return { typed: false, raw };
    beds = [...beds, ...(converted as Doc[])];
  }
  const gain = Number(c.bus_gain_db ?? 0);
  const { events: _events, ...rest } = c;
  void _events;
  return { typed: true, crowd: { ...rest, beds, bus_gain_db: Math.min(12, Math.max(-36, Number.isFinite(gain) ? gain : 0)) } };
}
