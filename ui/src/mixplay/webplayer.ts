// The web-view player: the backend's mix preview plan played through Web Audio when the
// native engine is not there or has failed. Per channel: gain, pan, one filter per EQ band and
// an optional limiter; the master: −6 dB then a −1 dB limiter.
import { apiUrl, apiPath } from '../api/http';
import { engineBindBrowserPlayback, getMixPreviewPlan, type Reply } from '../api/client';
import type { MixDocument } from './controller';
import type { EqBand, MixChannel } from './wire';

export const NO_WEB_AUDIO = 'Web Audio unavailable in this shell';

export type NodeSpec =
  | { node: 'biquad'; type: BiquadFilterType; frequency: number; Q: number; gain: number }
  | { node: 'compressor'; threshold: number; ratio: number; knee: number; attack: number; release: number }
  | { node: 'panner'; pan: number }
  | { node: 'gain'; db: number };

/** The nodes of one channel, source to output. High- and low-pass Q is given in dB: 20·log10(q). */
export function channelGraph(c: MixChannel): NodeSpec[] {
  const out: NodeSpec[] = (c.eq ?? []).map((b: EqBand) => {
    const pass = b.type === 'highpass' || b.type === 'lowpass';
    const q = b.q ?? 0.7;
    return { node: 'biquad', type: b.type, frequency: b.freq, Q: pass ? 20 * Math.log10(q) : q, gain: b.gain_db ?? 0 };
  });
  if (typeof c.limiter_db === 'number') out.push({ node: 'compressor', threshold: c.limiter_db, ratio: 20, knee: 0, attack: 0.003, release: 0.05 });
  out.push({ node: 'panner', pan: c.pan ?? 0 });
  out.push({ node: 'gain', db: c.mute || !c.enabled ? -Infinity : c.gain_db + (c.trim_db ?? 0) });
  return out;
}

export const MASTER_GRAPH: NodeSpec[] = [
  { node: 'gain', db: -6 },
  { node: 'compressor', threshold: -1, ratio: 20, knee: 0, attack: 0.003, release: 0.25 },
];

const dbToGain = (db: number) => (db === -Infinity ? 0 : 10 ** (db / 20));

function build(ctx: AudioContext, specs: NodeSpec[]): AudioNode[] {
  return specs.map((s) => {
    if (s.node === 'biquad') {
      const n = ctx.createBiquadFilter();
      n.type = s.type;
      n.frequency.value = s.frequency;
      n.Q.value = s.Q;
      n.gain.value = s.gain;
      return n;
    }
    if (s.node === 'compressor') {
      const n = ctx.createDynamicsCompressor();
      n.threshold.value = s.threshold;
      n.ratio.value = s.ratio;
      n.knee.value = s.knee;
      n.attack.value = s.attack;
      n.release.value = s.release;
      return n;
    }
    if (s.node === 'panner') {
      const n = ctx.createStereoPanner();
      n.pan.value = s.pan;
      return n;
    }
    const n = ctx.createGain();
    n.gain.value = dbToGain(s.db);
    return n;
  });
}

const chainNodes = (nodes: AudioNode[], dest: AudioNode) => {
  nodes.forEach((n, i) => n.connect(nodes[i + 1] ?? dest));
  return nodes[0] ?? dest;
};

interface PlanClip {
  clip_name: string;
  start_sec: number;
  duration_sec?: number;
  offset_sec?: number;
}

/** The web-view player of one project. */
export class WebPlayer {
  private ctx: AudioContext | null = null;
  private sources: AudioBufferSourceNode[] = [];
  private analyser: AnalyserNode | null = null;
  private startedAt = 0;
  private startPos = 0;
  playing = false;
  error: string | null = null;
  private listeners = new Set<() => void>();

  constructor(
    private project: string,
    private doc: () => MixDocument | null,
  ) {}

  subscribe(l: () => void): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }
  private tell() {
    for (const l of [...this.listeners]) l();
  }

  currentTime(): number {
    return this.playing && this.ctx ? this.startPos + (this.ctx.currentTime - this.startedAt) : this.startPos;
  }

  masterAnalyser(): AnalyserNode | null {
    return this.analyser;
  }

  async play(at?: number): Promise<void> {
    const AC = (globalThis as { AudioContext?: typeof AudioContext }).AudioContext;
    if (!AC) {
      this.error = NO_WEB_AUDIO;
      this.tell();
      throw new Error(NO_WEB_AUDIO);
    }
    this.stopSources();
    this.ctx ??= new AC();
    const ctx = this.ctx;
    if (ctx.state === 'suspended') await ctx.resume().catch(() => {});
    const plan = (await getMixPreviewPlan(this.project)) as Reply;
    const channels: { device_id: string; clips: PlanClip[] }[] = Array.isArray(plan?.channels) ? plan.channels : [];
    const clips = channels.flatMap((c) => c.clips.map((k) => ({ device_id: c.device_id, clip_name: k.clip_name })));
    await engineBindBrowserPlayback(this.project, clips);
    const master = build(ctx, MASTER_GRAPH);
    this.analyser = ctx.createAnalyser();
    master[master.length - 1].connect(this.analyser);
    this.analyser.connect(ctx.destination);
    const masterIn = chainNodes(master, this.analyser);
    const pos = at ?? this.startPos;
    const doc = this.doc();
    this.startedAt = ctx.currentTime + 0.05;
    this.startPos = pos;
    for (const ch of channels) {
      const c = doc?.channels[ch.device_id];
      if (!c) continue;
      const input = chainNodes(build(ctx, channelGraph(c)), masterIn);
      for (const k of ch.clips) {
        const end = k.start_sec + (k.duration_sec ?? Infinity);
        if (end <= pos) continue;
        const url = apiUrl(apiPath(['projects', this.project, 'corvane', 'audio', ch.device_id, k.clip_name]));
        const data = await fetch(url).then((r) => r.arrayBuffer());
        const buf = await ctx.decodeAudioData(data);
        const src = ctx.createBufferSource();
        src.buffer = buf;
        src.connect(input);
        const into = Math.max(0, pos - k.start_sec) + (k.offset_sec ?? 0);
        src.start(this.startedAt + Math.max(0, k.start_sec - pos), into);
        this.sources.push(src);
      }
    }
    this.playing = true;
    this.tell();
  }

  private stopSources(): void {
    for (const s of this.sources) {
      try {
        s.stop();
      } catch {
        // never started
      }
    }
    this.sources = [];
  }

  pause(): void {
    this.startPos = this.currentTime();
    this.stopSources();
    this.playing = false;
    this.tell();
  }

  dispose(): void {
    this.pause();
    void this.ctx?.close().catch(() => {});
    this.ctx = null;
  }
}
