// The web-view player: the backend's mix preview plan played through Web Audio when the
// native engine is not there or has failed. Per channel: gain, pan, one filter per EQ band and
// an optional limiter; the master: −6 dB then a −1 dB limiter.
import { backendFetch } from '../api/backend';
import { apiPath } from '../api/http';
import { engineBindBrowserPlayback, getCrowdSamples, getMixPreviewPlan, type Reply } from '../api/client';
import type { LibrarySample } from '../screens/audio/crowd/types';
import type { MixDocument } from './controller';
import { boostPlans, ChannelVoices, envelopeFrom, FADE_IN, FADE_OUT, type BoostPlan, type PlanClip } from './voices';
import type { EqBand, MixChannel } from './wire';

export const NO_WEB_AUDIO = 'Web Audio unavailable in this shell';

export type NodeRecipe =
  | { node: 'biquad'; type: BiquadFilterType; frequency: number; Q: number; gain: number }
  | { node: 'compressor'; threshold: number; ratio: number; knee: number; attack: number; release: number }
  | { node: 'panner'; pan: number }
  | { node: 'gain'; db: number };

/** The nodes of one channel, source to output. High- and low-pass Q is given in dB: 20·log10(q). */
export function channelGraph(c: MixChannel): NodeRecipe[] {
  const out: NodeRecipe[] = (c.eq ?? []).map((b: EqBand) => {
    const pass = b.type === 'highpass' || b.type === 'lowpass';
    const q = b.q ?? 0.7;
    return { node: 'biquad', type: b.type, frequency: b.freq, Q: pass ? 20 * Math.log10(q) : q, gain: b.gain_db ?? 0 };
  });
  if (typeof c.limiter_db === 'number') out.push({ node: 'compressor', threshold: c.limiter_db, ratio: 20, knee: 0, attack: 0.003, release: 0.05 });
  out.push({ node: 'panner', pan: c.pan ?? 0 });
  out.push({ node: 'gain', db: c.mute || !c.enabled ? -Infinity : c.gain_db + (c.trim_db ?? 0) });
  return out;
}

export const MASTER_GRAPH: NodeRecipe[] = [
  { node: 'gain', db: -6 },
  { node: 'compressor', threshold: -1, ratio: 20, knee: 0, attack: 0.003, release: 0.25 },
];

const dbToGain = (db: number) => (db === -Infinity ? 0 : 10 ** (db / 20));

/** Sets a node's values from its recipe (the node was made for a recipe of the same kind). */
function apply(n: AudioNode, s: NodeRecipe): void {
  if (s.node === 'biquad') {
    const f = n as BiquadFilterNode;
    f.type = s.type;
    f.frequency.value = s.frequency;
    f.Q.value = s.Q;
    f.gain.value = s.gain;
  } else if (s.node === 'compressor') {
    const c = n as DynamicsCompressorNode;
    c.threshold.value = s.threshold;
    c.ratio.value = s.ratio;
    c.knee.value = s.knee;
    c.attack.value = s.attack;
    c.release.value = s.release;
  } else if (s.node === 'panner') (n as StereoPannerNode).pan.value = s.pan;
  else (n as GainNode).gain.value = dbToGain(s.db);
}

function build(ctx: AudioContext, recipes: NodeRecipe[]): AudioNode[] {
  return recipes.map((s) => {
    const n =
      s.node === 'biquad' ? ctx.createBiquadFilter() : s.node === 'compressor' ? ctx.createDynamicsCompressor() : s.node === 'panner' ? ctx.createStereoPanner() : ctx.createGain();
    apply(n, s);
    return n;
  });
}

/** The kinds of a channel's nodes in order: a change of shape rebuilds the chain, anything else sets values. */
export const graphShape = (recipes: NodeRecipe[]): string => recipes.map((s) => (s.node === 'biquad' ? `biquad:${s.type}` : s.node)).join(',');

/** Solo as the engine hears it: with any channel or the crowd bus soloed, only soloed channels sound. */
export function withSolo(doc: MixDocument): Record<string, MixChannel> {
  const anySolo = Object.values(doc.channels).some((c) => c.solo) || !!doc.crowd?.bus_solo;
  if (!anySolo) return doc.channels;
  return Object.fromEntries(Object.entries(doc.channels).map(([d, c]) => [d, c.solo ? c : { ...c, mute: true }]));
}

const chainNodes = (nodes: AudioNode[], dest: AudioNode) => {
  nodes.forEach((n, i) => n.connect(nodes[i + 1] ?? dest));
  return nodes[0] ?? dest;
};

const fetchBytes = (path: string): Promise<ArrayBuffer> =>
  backendFetch(path).then((r) => {
    if (!r.ok) throw new Error(`${r.status} ${r.statusText}`);
    return r.arrayBuffer();
  });

/** The web-view player of one project. */
export class WebPlayer {
  private ctx: AudioContext | null = null;
  private sources: AudioBufferSourceNode[] = [];
  private voices: ChannelVoices[] = [];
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
    const doc = this.doc();
    const beds = Array.isArray(doc?.crowd?.beds) ? doc.crowd.beds : [];
    const boosts = beds.length ? boostPlans(beds, await this.library()) : [];
    const master = build(ctx, MASTER_GRAPH);
    this.analyser = ctx.createAnalyser();
    this.analyser.connect(ctx.destination);
    const masterIn = chainNodes(master, this.analyser);
    const pos = at ?? this.startPos;
    this.startedAt = ctx.currentTime + 0.05;
    this.startPos = pos;
    this.masterIn = masterIn;
    this.chains.clear();
    const heard = doc ? withSolo(doc) : {};
    for (const ch of channels) {
      const c = heard[ch.device_id];
      if (!c) continue;
      const input = ctx.createGain();
      this.chains.set(ch.device_id, { entry: input, nodes: [], shape: '' });
      this.applyChannel(ctx, ch.device_id, c);
      const voices = new ChannelVoices(ctx, input, ch.clips, pos, this.startedAt, (k) => this.clipBuffer(ch.device_id, k));
      this.voices.push(voices);
      voices.start();
    }
    this.playing = true;
    if (boosts.length) {
      const bus = ctx.createGain();
      this.bus = bus;
      this.applyBus();
      bus.connect(masterIn);
      for (const b of boosts) if (b.end > pos) this.playBoost(ctx, b, pos, bus);
    }
    this.tell();
  }

  private chains = new Map<string, { entry: GainNode; nodes: AudioNode[]; shape: string }>();
  private masterIn: AudioNode | null = null;
  private bus: GainNode | null = null;

  /** A channel's settings on its chain: values set in place, the chain rebuilt when its shape changed. */
  private applyChannel(ctx: AudioContext, device: string, c: MixChannel): void {
    const ch = this.chains.get(device);
    if (!ch || !this.masterIn) return;
    const recipes = channelGraph(c);
    const shape = graphShape(recipes);
    if (shape === ch.shape) {
      recipes.forEach((recipe, i) => apply(ch.nodes[i], recipe));
      return;
    }
    ch.entry.disconnect();
    for (const n of ch.nodes) n.disconnect();
    ch.nodes = build(ctx, recipes);
    ch.shape = shape;
    ch.entry.connect(chainNodes(ch.nodes, this.masterIn));
  }

  private applyBus(): void {
    const doc = this.doc();
    const solo = doc ? Object.values(doc.channels).some((c) => c.solo) && !doc.crowd?.bus_solo : false;
    if (this.bus) this.bus.gain.value = solo ? 0 : 10 ** (Number(doc?.crowd?.bus_gain_db ?? 0) / 20);
  }

  /** The document changed while playing: every channel and the crowd bus take its settings at once. */
  update(): void {
    const ctx = this.ctx;
    const doc = this.doc();
    if (!ctx || !doc || !this.playing) return;
    const heard = withSolo(doc);
    for (const device of this.chains.keys()) {
      const c = heard[device];
      if (c) this.applyChannel(ctx, device, c);
    }
    this.applyBus();
  }

  private async clipBuffer(device: string, k: PlanClip): Promise<AudioBuffer> {
    return this.ctx!.decodeAudioData(await fetchBytes(apiPath(['projects', this.project, 'corvane', 'audio', device, k.clip_name])));
  }

  private libraryCache: Promise<LibrarySample[]> | null = null;
  private library(): Promise<LibrarySample[]> {
    this.libraryCache ??= (getCrowdSamples() as Promise<Reply>).then(
      (r) => (Array.isArray(r?.samples) ? r.samples : []),
      () => {
        this.libraryCache = null;
        return [];
      },
    );
    return this.libraryCache;
  }

  private samples = new Map<string, Promise<AudioBuffer>>();
  /** A library sample's audio, by its file address with the version (a re-cleaned sample is a new address). */
  private sampleBuffer(id: string, version: string | number | null): Promise<AudioBuffer> {
    const path = apiPath(['mix', 'crowd-samples', id, 'file'], { version });
    let p = this.samples.get(path);
    if (!p) {
      p = fetchBytes(path).then((d) => this.ctx!.decodeAudioData(d));
      p.catch(() => this.samples.delete(path));
      this.samples.set(path, p);
    }
    return p;
  }

  /** A boost from `pos`: its envelope on one gain, each sample of its chain faded in and out. */
  private playBoost(ctx: AudioContext, b: BoostPlan, pos: number, bus: AudioNode): void {
    const t0 = this.startedAt;
    const env = ctx.createGain();
    env.connect(bus);
    const lead = Math.max(0, b.start - pos);
    const pts = envelopeFrom(b, Math.max(pos, b.start));
    env.gain.setValueAtTime(pts[0][1], t0 + lead);
    for (const [t, g] of pts.slice(1)) env.gain.linearRampToValueAtTime(g, t0 + lead + t);
    for (const piece of b.pieces) {
      if (piece.at + piece.duration <= pos) continue;
      void this.sampleBuffer(piece.sampleId, piece.version).then(
        (buf) => {
          if (!this.playing || this.ctx !== ctx) return;
          const src = ctx.createBufferSource();
          src.buffer = buf;
          const fade = ctx.createGain();
          src.connect(fade).connect(env);
          const when = t0 + Math.max(0, piece.at - pos);
          const into = Math.max(0, pos - piece.at);
          if (piece.fadeIn > 0 && into === 0) fade.gain.setValueCurveAtTime(FADE_IN, when, piece.fadeIn);
          const outAt = when + piece.duration - into - piece.fadeOut;
          if (piece.fadeOut > 0 && outAt >= when) fade.gain.setValueCurveAtTime(FADE_OUT, outAt, piece.fadeOut);
          src.start(Math.max(ctx.currentTime, when), into, Math.max(0, piece.duration - into));
          this.sources.push(src);
        },
        () => {},
      );
    }
  }

  private stopSources(): void {
    for (const v of this.voices) v.stop();
    this.voices = [];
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
