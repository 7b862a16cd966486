// "Night" (the Audio fixture: cameras Cam A and Cam B) with a cuts document of one cut and a
// proxy status where Cam A has its proxy, for the cases that need its Cuts screen too.
import { seedNight } from '../standin/audio.mjs';
import type { StandinState } from '../standin/server.mjs';

export function seedNightWithCuts(s: StandinState): void {
  seedNight(s);
  s.features = { autoReframe: false, crowd: false };
  s.cuts.Night = {
    doc: { active_sequence: 'full', sequences: [{ id: 'full', label: 'Full set', cuts: [{ t_start_sec: 0, device_id: 'camA', zoom: null }] }] },
    put: [],
    grid: { beats: [], bars: [], drops: [] },
    luts: [],
    proxyStatus: { cameras: [{ device_id: 'camA', name: 'Cam A', has_proxy: true }, { device_id: 'camB', name: 'Cam B', has_proxy: false }] },
  };
}
