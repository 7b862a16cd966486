// The "Mix" section: header status and actions, the measure and render jobs, the strips, the
// master meter and the channel editor.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import * as client from '../../../api/client';
import { ConfirmButton } from '../../../kit/Dialog';
import { busyControl } from '../../../kit/busy';
import type { MixDocStore } from '../../../mixdoc/store';
import { mergeMeasured, measureChip } from '../../../mixdoc/merge';
import type { MixDocument } from '../../../mixplay/controller';
import type { MixPlayback } from '../../../mixplay/select';
import { readCrowd } from '../../../mixdoc/crowdpart';
import { BED_LANE_ID } from '../../../engine/types';
import { channelConform } from '../../../mixplay/status';
import type { MixChannel } from '../../../mixplay/wire';
import { useTour } from '../../../shell/tour';
import { ConformBanner } from './conform/ConformBanner';
import { EqEditor } from './eq/EqEditor';
import { PresetPanel } from './PresetPanel';
import type { Preset } from './presets';
import { presetLabel, rolePresetId, venueLabel, plural } from './format';
import { MeasureJob, START_FAILED, type MeasureKind } from './measure/measureJob';
import { MasterMeter, type LevelReader } from './meters/Meters';
import { Spectrum, type SpectrumReader } from './meters/Spectrum';
import { distanceHint } from './spectrum';
import { BusStrip } from './BusStrip';
import { OUTPUTS, RenderJob, resultLines, startLoudness } from './render/renderJob';
import { Strip } from './Strip';
import { healthBadge } from '../health';

type Doc = Record<string, any>;

const RESET_TIP = "Discards every channel's gain, EQ and level trim, then re-measures levels and re-applies this venue's stock presets.";
const STALE_TEXT = "Audio device isn't responding. Check that another app isn't using it.";

export function deviceNames(project: Doc): Record<string, string> {
  const out: Record<string, string> = {};
  for (const s of [...(project.audio_sources ?? []), ...(project.cameras ?? [])]) out[s.device_id] = s.name ?? s.device_id;
  return out;
}

export function Console({ project, mix, store, playback, crowd }: { project: Doc; mix: MixDocument; store: MixDocStore; playback: MixPlayback; crowd: boolean }) {
  const name = project.name as string;
  const tour = useTour();
  const names = useMemo(() => deviceNames(project), [project]);
  const cameras = new Set<string>((project.cameras ?? []).map((c: Doc) => c.device_id));
  const pv = useSyncExternalStore(playback.subscribe, playback.getSnapshot);
  const ctl = useSyncExternalStore(playback.controller.subscribe, playback.controller.getSnapshot);
  const [presets, setPresets] = useState<{ stock: Doc[]; user: Doc[] }>({ stock: [], user: [] });
  const [editing, setEditing] = useState<string | null>(null);
  const [chip, setChipState] = useState<{ text: string; undo?: () => void } | null>(null);
  const chipTimer = useRef<ReturnType<typeof setTimeout> | 0>(0);
  // a chip shows for 5 s; a newer one replaces it
  const setChip = (text: string, undo?: () => void) => {
    if (chipTimer.current) clearTimeout(chipTimer.current);
    setChipState({ text, undo });
    chipTimer.current = setTimeout(() => setChipState(null), 5_000);
  };
  useEffect(() => {
    const timer = chipTimer;
    return () => void (timer.current && clearTimeout(timer.current));
  }, []);
  const [hints, setHints] = useState<Record<string, { text: string; tip: string }>>({});
  const cameraIds = ((project.cameras ?? []) as Doc[]).map((c) => String(c.device_id)).join('\u0000');
  useEffect(() => {
    let live = true;
    for (const device of cameraIds ? cameraIds.split('\u0000') : []) {
      if (!(device in mix.channels)) continue;
      client.getMixDistance(name, device, { project_instance: project.project_instance ?? undefined }).then(
        (r) => {
          const h = distanceHint(r);
          if (live && h) setHints((m) => ({ ...m, [device]: h }));
        },
        () => undefined,
      );
    }
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- asked once per camera while the console is open
  }, [name, cameraIds]);
  const [outputs, setOutputs] = useState<string>('both');
  const [loudness, setLoudness] = useState(() => startLoudness(mix.master?.loudness_lufs));
  // the document as it stood when the measurement started
  const measureStart = useRef<MixDocument | null>(null);

  const [presetRead, setPresetRead] = useState(0);
  useEffect(() => {
    client.getMixPresets().then(
      (r) => setPresets({ stock: Array.isArray(r?.stock) ? r.stock : [], user: Array.isArray(r?.user) ? r.user : [] }),
      () => setPresets({ stock: [], user: [] }),
    );
  }, [presetRead]);

  const identity = () => ({ project_identity: mix.project_identity, project_instance: mix.project_instance });
  const [measure] = useState(
    // eslint-disable-next-line react-hooks/refs -- the job only keeps these callbacks; measureStart and the chip's timer are read when its answer comes, not while rendering
    () =>
      new MeasureJob(
        {
          start: (kind) => (kind === 'normalize' ? client.startNormalizeMix(name, identity() as never) : client.startAutoMix(name, mix.venue ?? 'club', identity())) as Promise<Doc>,
          status: (id) => client.mixMeasureStatus(name, id),
          cancel: (id) => client.mixMeasureCancel(name, id),
        },
        (kind, result) => {
          const before = store.get().doc;
          if (!before) return;
          const merged = mergeMeasured(measureStart.current ?? before, before, result as MixDocument);
          // fields changed by hand meanwhile are kept, and then the backend must hear of them
          store.replace(merged, JSON.stringify(merged) !== JSON.stringify(result));
          setChip(measureChip(kind, before, merged));
        },
      ),
  );
  const mv = useSyncExternalStore(measure.subscribe, measure.get);
  const [render] = useState(
    () =>
      new RenderJob(
        {
          project: name,
          projectId: (mix.project_identity as Doc | undefined)?.project_id ?? null,
          flush: () => store.flush(),
          start: (b) => client.startMixRender(name, b) as Promise<Doc>,
          status: (id) => client.mixRenderStatus(name, id),
          cancel: (id) => client.cancelMixRender(name, id),
        },
        () => tour.queueMoment?.('setlist.first-render'),
      ),
  );
  const rv = useSyncExternalStore(render.subscribe, render.get);
  useEffect(() => {
    render.resume();
    client.mixMeasureProgress(name).then(
      (r) => r?.running && r.job_id && measure.adopt(String(r.job_id), 'auto'),
      () => undefined,
    );
    return () => {
      render.dispose();
      measure.dispose();
    };
  }, [render, measure, name]);

  const runMeasure = async (kind: MeasureKind) => {
    try {
      if (kind === 'reset') {
        const channels = Object.fromEntries(Object.entries(mix.channels).map(([d, c]) => [d, { ...c, eq: [], gain_db: 0, preset: null, trim_db: 0 }]));
        store.change({ ...mix, channels }, { structural: true });
      }
      await store.flush();
    } catch {
      measure.fail(START_FAILED[kind]);
      return;
    }
    measureStart.current = store.get().doc;
    await measure.start(kind);
  };

  const edit = (device: string, patch: Partial<MixChannel>, gesture?: 'start' | 'move' | 'end') => {
    const cur = store.get().doc;
    if (!cur) return;
    if (gesture === 'start') return store.beginGesture();
    if (gesture === 'end') return store.endGesture();
    const next = { ...cur, channels: { ...cur.channels, [device]: { ...cur.channels[device], ...patch } } };
    if (gesture === 'move') {
      playback.controller.setChannelParams(device, patch);
      store.preview(next);
    } else store.change(next);
  };

  const allPresets = [...presets.stock, ...presets.user];
  const presetNames = Object.fromEntries(allPresets.map((p) => [p.id, p.name]));
  const venue = mix.venue ?? 'club';
  const onRole = (device: string, role: string) => {
    const c = mix.channels[device];
    const preset = allPresets.find((p) => p.id === rolePresetId(venue, role, !!c.primary)) ?? allPresets.find((p) => p.id === rolePresetId(venue, role, false));
    const next: MixChannel = { ...c, role, ...(preset ? { eq: preset.eq ?? [], gain_db: preset.gain_db ?? c.gain_db, preset: preset.id } : {}) };
    let crowdPart = mix.crowd;
    if (role === 'deckline' && mix.crowd?.source_device === device) {
      const amb = Object.entries(mix.channels).find(([d, x]) => d !== device && x.role === 'ambient' && !x.primary);
      crowdPart = { ...mix.crowd, source_device: amb ? amb[0] : null };
    }
    store.change({ ...mix, crowd: crowdPart, channels: { ...mix.channels, [device]: next } });
    if (c.preset === 'modified' && preset)
      setChip(`Preset set to ${preset.name}`, () => {
        // the hand-tuned EQ, gain and preset come back; the role stays as chosen
        const cur = store.get().doc;
        const now = cur?.channels[device];
        if (!cur || !now) return;
        store.change({ ...cur, channels: { ...cur.channels, [device]: { ...now, eq: c.eq, gain_db: c.gain_db, preset: c.preset } } });
        setChipState(null);
      });
  };
  const onStar = (device: string) =>
    store.change({ ...mix, channels: Object.fromEntries(Object.entries(mix.channels).map(([d, c]) => [d, { ...c, primary: d === device }])) });

  const meters = playback.controller.meters;
  const masterRead: LevelReader = () => {
    if (pv.kind === 'legacy') {
      const a = playback.web.masterAnalyser();
      if (!a) return null;
      const buf = new Float32Array(a.fftSize);
      a.getFloatTimeDomainData(buf);
      let peak = 0;
      for (const v of buf) peak = Math.max(peak, Math.abs(v));
      const db = peak <= 0 ? -60 : 20 * Math.log10(peak);
      return { l: db, r: db, clip: peak >= 1 };
    }
    const l = meters.masterAnalyser('left').readMeter();
    const r = meters.masterAnalyser('right').readMeter();
    return { l: l.peakDb, r: r.peakDb, clip: l.peakDb >= 0 || r.peakDb >= 0 };
  };
  const laneLevels = (lane: number | undefined) => {
    if (lane === undefined) return null;
    const l = meters.laneAnalyser(lane, 'left').readMeter();
    const r = meters.laneAnalyser(lane, 'right').readMeter();
    return { l: l.peakDb, r: r.peakDb, clip: l.peakDb >= 0 || r.peakDb >= 0 };
  };
  const laneRead = (device: string): LevelReader => () => laneLevels(playback.controller.laneOf(device));

  // header status
  const status: string[] = [];
  if (ctl.health.state === 'stale') status.push(STALE_TEXT);
  // a health the page's header shows with its badge says its text there, once
  else if (pv.text && healthBadge(pv.health) === null) status.push(pv.text);
  const soloOff = Object.entries(mix.channels).filter(([, c]) => c.solo && !c.enabled);
  if (soloOff.length === 1) status.push(`${names[soloOff[0][0]] ?? soloOff[0][0]} is on solo but off: turn its solo off`);
  else if (soloOff.length > 1) status.push(`${soloOff.length} channels are on solo but off: turn their solo off`);
  if (ctl.health.latencyMs >= 50) status.push(`${Math.round(ctl.health.latencyMs)} ms out`);
  if (ctl.excluded > 0) status.push(`${plural(ctl.excluded, 'clip')} can't preview`);
  const active = Object.values(mix.channels).filter((c) => c.enabled).length;
  const camsOff = Object.entries(mix.channels).filter(([d, c]) => cameras.has(d) && !c.enabled).length;
  const orphans = Array.isArray(mix.orphans) ? mix.orphans.length : 0;
  const timelineLanes = (playback.controller as unknown as { timeline: { lanes?: { device_id: string; mix_device_id?: string; kind?: string; clips?: Doc[] }[] } | null }).timeline?.lanes ?? [];
  const conformOf = (device: string) =>
    channelConform(timelineLanes.filter((l) => l.kind !== 'video' && (l.mix_device_id || l.device_id) === device).flatMap((l) => l.clips ?? []));
  const locked = mv.running;
  const crowdPart = readCrowd(mix.crowd);
  const busEdit = (patch: { bus_gain_db?: number; bus_solo?: boolean }, gesture?: 'start' | 'move' | 'end') => {
    if (gesture === 'start') return store.beginGesture();
    if (gesture === 'end') return store.endGesture();
    const cur = store.get().doc;
    if (!cur || !readCrowd(cur.crowd).typed) return;
    const next = { ...cur, crowd: { ...(cur.crowd as Doc), ...patch } };
    if (gesture === 'move') store.preview(next);
    else store.change(next);
  };
  const spectrumRead: SpectrumReader = () => {
    if (pv.kind === 'legacy') {
      const a = playback.web.masterAnalyser();
      if (!a) return null;
      const bins = new Uint8Array(a.frequencyBinCount);
      a.getByteFrequencyData(bins);
      return { bins, nyquist: a.context.sampleRate / 2 };
    }
    const a = meters.masterAnalyser();
    const bins = new Uint8Array(a.frequencyBinCount);
    a.getByteFrequencyData(bins);
    return { bins, nyquist: 24_000 };
  };

  return (
    <section className="mix-console" data-tour="mix.console">
      <header className="mix-head">
        <div className="mix-actions" data-tour="mix.auto">
          <button type="button" {...busyControl(mv.running)} onClick={() => void runMeasure('auto')}>
            Auto mix
          </button>
          <button type="button" {...busyControl(mv.running)} onClick={() => void runMeasure('normalize')}>
            Normalize levels
          </button>
          <span title={RESET_TIP}>
            <ConfirmButton label="Reset mix" confirmLabel="Reset the whole mix?" busy={mv.running} onConfirm={() => void runMeasure('reset')} />
          </span>
          <span className="mix-venue">
            Auto mix uses {venueLabel(venue)} for {crowd ? 'crowd and fallback EQ' : 'fallback EQ'}
          </span>
        </div>
        <div className="mix-status" role="status">
          {status.map((s) => (
            <span key={s} className="mix-status-item">
              {s}
            </span>
          ))}
          <span className="mix-status-item">
            {active} active · {plural(camsOff, 'camera')} off
          </span>
          {orphans > 0 && (
            <span className="mix-orphans">
              {orphans} saved channel {orphans === 1 ? 'setting no longer matches' : 'settings no longer match'} a source{' '}
              <ConfirmButton label="Discard" confirmLabel="Discard settings?" onConfirm={() => store.change({ ...mix, orphans: [] }, { structural: true })} />
            </span>
          )}
          {pv.playing && <Spectrum read={spectrumRead} />}
        </div>
        {mv.running && (
          <div className="mix-measure">
            <span>{mv.header ?? 'Measuring…'}</span>
            <progress max={1} value={mv.progress} />
            <button type="button" {...busyControl(mv.cancelling)} onClick={() => measure.cancel()}>
              {mv.cancelling ? 'Cancelling…' : 'Cancel'}
            </button>
          </div>
        )}
        {mv.error && (
          <p className="mix-error" role="alert">
            {mv.error}
          </p>
        )}
        {chip && (
          <span className="mix-chip" role="status">
            {chip.text}
            {chip.undo && (
              <button type="button" className="mix-chip-undo" onClick={chip.undo}>
                Undo
              </button>
            )}
          </span>
        )}
        <ConformBanner
          project={name}
          conformAuto={project.conform_auto !== false}
          notConformed={Object.entries(mix.channels).filter(([d, c]) => c.enabled && conformOf(d) !== null).length}
        />
      </header>
      <div className="mix-body">
        <div className="strips">
          {Object.entries(mix.channels).map(([device, c]) => (
            <Strip
              key={device}
              device={device}
              name={names[device] ?? device}
              channel={c}
              presetText={presetLabel(c.preset, presetNames)}
              conform={c.enabled ? conformOf(device) : null}
              hint={hints[device] ?? null}
              locked={locked}
              playing={pv.playing}
              meter={laneRead(device)}
              onChange={(patch, o) => edit(device, patch, o?.gesture)}
              onStar={() => onStar(device)}
              onRole={(r) => onRole(device, r)}
              onEdit={() => setEditing(device)}
            />
          ))}
          {crowd && (
            <BusStrip
              gainDb={crowdPart.typed ? Number(crowdPart.crowd.bus_gain_db ?? 0) : 0}
              solo={crowdPart.typed ? !!crowdPart.crowd.bus_solo : false}
              editable={crowdPart.typed}
              stalled={ctl.crowdBus}
              playing={pv.playing}
              meter={() => laneLevels(BED_LANE_ID)}
              onChange={busEdit}
            />
          )}
        </div>
        <div className="mix-master">
          <span className="mix-master-label">Master</span>
          <MasterMeter read={masterRead} playing={pv.playing} />
          <div className="mix-render" data-tour="mix.render">
            <select aria-label="Render outputs" value={outputs} onChange={(e) => setOutputs(e.target.value)}>
              {OUTPUTS.map((o) => (
                <option key={o.value} value={o.value}>
                  {o.label}
                </option>
              ))}
            </select>
            <select aria-label="Loudness" value={loudness} onChange={(e) => setLoudness(Number(e.target.value))}>
              {[-14, -16, -23].map((l) => (
                <option key={l} value={l}>
                  {l} LUFS
                </option>
              ))}
            </select>
            <button type="button" {...busyControl(rv.running)} onClick={() => void render.start(outputs, loudness, identity())}>
              Render
            </button>
            {rv.running && (
              <button type="button" {...busyControl(rv.cancelling)} onClick={() => void render.cancel()}>
                {rv.cancelling ? 'Cancelling…' : 'Cancel'}
              </button>
            )}
            {rv.line && <span className="render-line">{rv.line}</span>}
            {rv.error && (
              <span className="render-error" role="alert">
                {rv.error}
              </span>
            )}
            {rv.result && (
              <div className="render-result">
                {resultLines(rv.result).map((l) => (
                  <span key={l}>{l}</span>
                ))}
                <button
                  type="button"
                  data-tour="mix.render-reveal"
                  onClick={() => void client.revealPath(rv.result?.mix_path ?? `${String(project.project_path ?? '').replace(/\/[^/]*$/, '')}/audio-mix`)}
                >
                  Reveal in file manager
                </button>
              </div>
            )}
          </div>
        </div>
      </div>
      {editing && mix.channels[editing] && (
        <EqEditorFor
          device={editing}
          name={names[editing] ?? editing}
          channel={mix.channels[editing]}
          locked={locked}
          playing={pv.playing}
          playback={playback}
          onChange={(patch, phase) => edit(editing, patch, phase === 'move' ? 'move' : undefined)}
          onGesture={(phase) => edit(editing, {}, phase)}
          onClose={() => setEditing(null)}
          presets={
            <PresetPanel
              presets={allPresets as Preset[]}
              venue={venue}
              channel={mix.channels[editing]}
              locked={locked}
              onApply={(p) => edit(editing, { eq: (p.eq ?? []) as MixChannel['eq'], gain_db: p.gain_db ?? mix.channels[editing].gain_db, preset: p.id })}
              onImported={() => setPresetRead((n) => n + 1)}
            />
          }
        />
      )}
    </section>
  );
}

function EqEditorFor(p: {
  device: string;
  name: string;
  channel: MixChannel;
  locked: boolean;
  playing: boolean;
  playback: MixPlayback;
  onChange: (patch: Partial<MixChannel>, phase?: 'start' | 'move' | 'end') => void;
  onGesture: (phase: 'start' | 'end') => void;
  onClose: () => void;
  presets: ReactNode;
}) {
  useEffect(() => p.playback.controller.acquireMeter(p.device), [p.playback, p.device]);
  const spectrum = useMemo(
    () => () => {
      const lane = p.playback.controller.laneOf(p.device);
      if (lane === undefined) return null;
      const a = p.playback.controller.meters.laneAnalyser(lane);
      const out = new Uint8Array(96);
      a.getByteFrequencyData(out);
      return [...out];
    },
    [p.playback, p.device],
  );
  return <EqEditor name={p.name} channel={p.channel} locked={p.locked} playing={p.playing} spectrum={spectrum} onChange={p.onChange} onGesture={p.onGesture} onClose={p.onClose} presets={p.presets} />;
}
