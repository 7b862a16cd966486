// The Audio tab ("Mix engine"): the DJ feed, the sticky strip with the transport and master
// meter, the section tabs and the sections. The project's one mix player lives outside the
// page, so native playback goes on while another tab shows the mini player.
import { useCallback, useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import { useFeatureFlags } from '../../api/flags';
import { SegmentedControl } from '../../kit/Dialog';
import { undoKey, listenSpaceToggle } from '../../kit/focus';
import { isTextField } from '../../kit/dom';
import { JOBS_DONE, PCM_AVAILABLE } from '../../live/events';
import { MixDocStore } from '../../mixdoc/store';
import { mixPlaybackFor, nowPlaying, nowPlayingPlayer } from '../../mixplay/select';
import { useTour } from '../../shell/tour';
import { peaksStore } from '../../waveform/peaksStore';
import type { LiveState } from '../../live/liveMessages';
import type { ScreenProps } from '../Placeholder';
import { Bangers } from './bangers/Bangers';
import { beatGridSource, shownModel } from './djfeed/djfeed';
import { DjFeed } from './djfeed/DjFeed';
import { Console } from './mixer/Console';
import type { LevelReader } from './mixer/meters/Meters';
import { StickyStrip } from './strip/StickyStrip';
import './audio.css';

type Section = 'mix' | 'bangers' | 'crowd';
export const SECTION_KEY = 'quarn.mix.section.';

export function storedSection(project: string, crowd: boolean): Section {
  let v: string | null = null;
  try {
    v = localStorage.getItem(SECTION_KEY + project);
  } catch {
    // storage refused
  }
  if (v === 'bangers') return 'bangers';
  if (v === 'crowd' && crowd) return 'crowd';
  return 'mix';
}

const HEALTH_BADGE: Record<string, string> = { broken: 'Audio engine failed', degraded: 'Audio engine degraded', unavailable: 'Audio engine unavailable' };

export function AudioPage({ doc, refresh, live }: ScreenProps & { live?: LiveState }) {
  const project = doc.name;
  const flags = useFeatureFlags();
  const tour = useTour();
  const [store] = useState(() => new MixDocStore(project));
  const ds = useSyncExternalStore(store.subscribe, store.get);
  const playback = mixPlaybackFor(project);
  const pv = useSyncExternalStore(playback.subscribe, playback.getSnapshot);
  const ctl = useSyncExternalStore(playback.controller.subscribe, playback.controller.getSnapshot);
  const [section, setSection] = useState<Section>(() => storedSection(project, flags.crowd));
  const [hover, setHover] = useState(false);
  const grid = beatGridSource(doc);

  useEffect(() => {
    void store.open();
    return () => {
      void store.queue?.flushLeaving();
    };
  }, [store]);
  useEffect(() => {
    if (ds.doc) playback.setDocument(ds.doc);
  }, [ds.doc, playback]);
  useEffect(() => {
    playback.controller.setActive(true);
    // the web-view player's audio lives in this page: leaving pauses it
    return () => {
      if (playback.getSnapshot().kind === 'legacy') playback.pause();
    };
  }, [playback]);

  // reloads on this project's finished jobs and new audio
  useEffect(() => {
    const on = (e: Event) => playback.controller.projectEvent((e as CustomEvent).detail?.project ?? (e as CustomEvent).detail);
    window.addEventListener(JOBS_DONE, on);
    window.addEventListener(PCM_AVAILABLE, on);
    return () => {
      window.removeEventListener(JOBS_DONE, on);
      window.removeEventListener(PCM_AVAILABLE, on);
    };
  }, [playback]);

  // Now Playing and Space
  const title = grid ? `${grid.kind === 'audio' ? 'DJ feed' : 'Camera'} · ${grid.source.name ?? grid.source.device_id}` : project;
  useEffect(() => nowPlaying.register(nowPlayingPlayer(playback, () => project)), [playback, project]);
  useEffect(() => {
    nowPlaying.changed();
  }, [pv.playing]);
  useEffect(
    () =>
      listenSpaceToggle(
        window,
        (e) => !isTextField(e.target instanceof Element ? e.target : null) && !(e.target instanceof HTMLButtonElement) && !(e.target instanceof HTMLInputElement),
        () => nowPlaying.toggle(),
      ),
    [],
  );
  // undo and redo with the pointer or focus over the mix
  useEffect(() => {
    const on = (e: KeyboardEvent) => {
      const k = undoKey(e, { element: () => document.querySelector('.audio-page'), active: () => hover });
      if (!k) return;
      e.preventDefault();
      if (k === 'undo') store.undo();
      else store.redo();
    };
    window.addEventListener('keydown', on);
    return () => window.removeEventListener('keydown', on);
  }, [store, hover]);

  const chooseSection = (s: Section) => {
    setSection(s);
    try {
      localStorage.setItem(SECTION_KEY + project, s);
    } catch {
      // storage refused
    }
    if (s === 'crowd' || s === 'bangers') tour.startChapter(s);
  };

  const meter: LevelReader = useCallback(() => {
    const m = playback.controller.meters;
    const l = m.masterAnalyser('left').readMeter();
    const r = m.masterAnalyser('right').readMeter();
    return { l: l.peakDb, r: r.peakDb, clip: l.peakDb >= 0 || r.peakDb >= 0 };
  }, [playback]);

  const tracks = Array.isArray(doc.tracks) ? doc.tracks : [];
  const drops: number[] = Array.isArray((playback.controller as unknown as { timeline: { drops?: number[] } | null }).timeline?.drops)
    ? ((playback.controller as unknown as { timeline: { drops: number[] } }).timeline.drops as number[])
    : Array.isArray(doc.drops)
      ? doc.drops
      : [];
  const length = Math.max(1, ...tracks.map((t: { end_time: number }) => Number(t.end_time) || 0), ...drops);
  const model = grid ? shownModel(grid.source.recorder_model ?? grid.source.model) : null;
  const badge = HEALTH_BADGE[pv.health];
  const sections = useMemo(
    () => [
      { value: 'mix' as Section, label: 'Mix' },
      { value: 'bangers' as Section, label: 'Bangers' },
      ...(flags.crowd ? [{ value: 'crowd' as Section, label: 'Crowd' }] : []),
    ],
    [flags.crowd],
  );
  const shown = section === 'crowd' && !flags.crowd ? 'mix' : section;

  return (
    <section className="screen audio-page" data-screen="audio" onPointerEnter={() => setHover(true)} onPointerLeave={() => setHover(false)}>
      <header className="audio-head">
        <div>
          <h1>Mix engine</h1>
          <p className="audio-sub">Waveforms, beat grid and drops. Track detection on demand.</p>
        </div>
        <span className="spacer" />
        <DjFeed doc={doc} store={store} detecting={!!live?.trackProgress && (live?.completedScans ?? 0) === 0} refresh={refresh} onCleared={() => peaksStore.clearProject(project)} />
      </header>
      <StickyStrip title={title} playback={playback} playing={pv.playing} tracks={tracks} drops={drops} length={length} meter={meter} />
      <div className="audio-notes">
        {model && <span className="audio-model">{model}</span>}
        {!ctl.loaded && pv.kind === 'native' && ctl.state === 'idle' && !ds.doc && <span>No audio prepared yet.</span>}
        {badge && (
          <span className="audio-health" role="status">
            <strong>{badge}</strong> {pv.text}
          </span>
        )}
      </div>
      <SegmentedControl options={sections} value={shown} onChange={chooseSection} label="Mix section" kind="tabs" className="audio-sections" />
      <div className="audio-section" data-tour="mix.sections">
        {shown === 'mix' &&
          (ds.doc ? (
            <Console project={doc} mix={ds.doc} store={store} playback={playback} crowd={flags.crowd} />
          ) : (
            <p className="audio-loading">{ds.error ?? 'Loading the mix…'}</p>
          ))}
        {shown === 'bangers' && (
          <Bangers doc={doc} grid={grid} live={live} play={(t) => playback.play(t)} pause={() => playback.pause()} refresh={refresh} onFirstMatches={() => tour.queueMoment('setlist.first-matches')} />
        )}
      </div>
    </section>
  );
}
