// The Audio tab ("Mix engine"): the DJ feed, the sticky strip with the transport and master
// meter, the section tabs and the sections. The project's one mix player lives outside the
// page, so native playback goes on while another tab shows the mini player.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import * as client from '../../api/client';
import { useFeatureFlags } from '../../api/flags';
import { SegmentedControl } from '../../kit/Dialog';
import { undoKey, useSpaceToggle } from '../../kit/focus';
import { JOBS_DONE, PCM_AVAILABLE } from '../../live/events';
import { MixDocStore } from '../../mixdoc/store';
import { mixPlaybackFor, nowPlaying, nowPlayingPlayer } from '../../mixplay/select';
import { useTour } from '../../shell/tour';
import { prepText } from '../../waveform/prepTexts';
import { SESSION } from '../../waveform/beatgridStore';
import { beatgridStore } from '../../waveform/grids';
import { clearSessionBands, useBeatgrid, useSessionBands } from '../../waveform/hooks';
import { gridNotReadyText } from '../../waveform/tempoLane';
import { watchWarmup, type PrepState } from '../../waveform/warmupWatch';
import type { LiveState } from '../../live/liveMessages';
import type { ScreenProps } from '../Placeholder';
import { Bangers } from './bangers/Bangers';
import { beatGridSource, shownModel } from './djfeed/djfeed';
import { DjFeed } from './djfeed/DjFeed';
import { Console } from './mixer/Console';
import { healthBadge } from './health';
import type { LevelReader } from './mixer/meters/Meters';
import { gridBeats, sessionDrops, sessionLength } from './strip/geometry';
import { StickyStrip } from './strip/StickyStrip';
import { TrackMoves } from './strip/trackMoves';
import { useSessionPeaks } from './strip/useSessionPeaks';
import { boostTransport } from './crowd/audition';
import { CrowdSection } from './crowd/CrowdSection';
import { CrowdStripLayers } from './crowd/StripLayers';
import './audio.css';
import { useWindowListener } from '../../kit/listen';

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

export const MOVE_FAILED = "Couldn't move this track. Try again.";
const PEAKS_TEXT: Record<string, string> = { idle: 'Preparing waveform…', loading: 'Preparing waveform…', pending: 'Preparing waveform…', 'no-audio': 'No audio' };


export function AudioPage({ doc, refresh, live }: ScreenProps & { live?: LiveState }) {
  const project = doc.name;
  const flags = useFeatureFlags();
  const tour = useTour();
  const [store] = useState(() => new MixDocStore(project));
  const ds = useSyncExternalStore(store.subscribe, store.get);
  const playback = mixPlaybackFor(project);
  const pv = useSyncExternalStore(playback.subscribe, playback.getSnapshot);
  // the loaded timeline (its drops and length) comes with the controller's snapshot
  useSyncExternalStore(playback.controller.subscribe, playback.controller.getSnapshot);
  // a review's segment plays up to its end; a track played after it runs on without that stop
  const segment = useMemo(() => boostTransport(playback), [playback]);
  const stopping = useRef(false);
  const playFromBangers = useCallback(
    (t: number, end?: number) => {
      if (end !== undefined) {
        stopping.current = true;
        void segment.play(t).then(() => segment.stopAt(end));
        return;
      }
      playback.play(t);
      if (stopping.current) {
        stopping.current = false;
        void segment.stopAt(null);
      }
    },
    [playback, segment],
  );
  // the flags may arrive after the page: a stored crowd section waits for them and shows Mix meanwhile
  const [section, setSection] = useState<Section>(() => storedSection(project, true));
  const [hover, setHover] = useState(false);
  const grid = beatGridSource(doc);
  const session = useBeatgrid(project, grid ? SESSION : null, SESSION);
  const peaks = useSessionPeaks(project, grid?.source.device_id ?? null);
  const [points, setPoints] = useState(0);
  const [bandEpoch, setBandEpoch] = useState(0);
  const bands = useSessionBands(project, points, bandEpoch);
  // the preparation's state, and when it was read (its waits count down from then)
  const [prep, setPrep] = useState<PrepState | null>(null);
  const [prepAt, setPrepAt] = useState(0);
  useEffect(
    () =>
      watchWarmup(client, project, (s) => {
        setPrep(s);
        setPrepAt(Date.now() / 1_000);
      }),
    [project],
  );
  const [moveError, setMoveError] = useState<string | null>(null);
  const [moves] = useState(
    () =>
      new TrackMoves(
        (from, to) => client.moveTrack(project, from, to),
        (failed) => {
          setMoveError(failed ? MOVE_FAILED : null);
          refresh();
        },
      ),
  );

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
  useSpaceToggle(
    () => true,
    () => nowPlaying.toggle(),
  );
  // undo and redo with the pointer or focus over the mix
  useWindowListener('keydown', (e) => {
    const k = undoKey(e, { element: () => document.querySelector('.audio-page'), active: () => hover });
    if (!k) return;
    e.preventDefault();
    if (k === 'undo') store.undo();
    else store.redo();
  });

  const chooseSection = (s: Section) => {
    setSection(s);
    try {
      localStorage.setItem(SECTION_KEY + project, s);
    } catch {
      // storage refused
    }
    // each chapter shows once: a seen one stays away until the tour is reset
    if (s === 'crowd' || s === 'bangers') tour.autoStartChapter(s);
  };

  const meter: LevelReader = useCallback(() => {
    const m = playback.controller.meters;
    const l = m.masterAnalyser('left').readMeter();
    const r = m.masterAnalyser('right').readMeter();
    return { l: l.peakDb, r: r.peakDb, clip: l.peakDb >= 0 || r.peakDb >= 0 };
  }, [playback]);

  const tracks = useMemo(() => (Array.isArray(doc.tracks) ? doc.tracks : []), [doc.tracks]);
  useEffect(() => moves.sync(tracks), [moves, tracks]);
  // the session grid's drops, else the timeline's, else the document's
  const timeline = (playback.controller as unknown as { timeline: Record<string, any> | null }).timeline;
  const sessionGrid = session.status === 'ready' ? session.grid : null;
  const drops = sessionDrops(sessionGrid?.drops ?? timeline?.drops ?? doc.drops);
  const length = sessionLength({ audioSec: peaks.levels?.durationSec, timeline, tracks, drops });
  const deferred = prep?.deferred_reason ? prepText(prep, prepAt) : null;
  const prepIdle = prep !== null && !prep.running && prep.queued === 0 && !prep.deferred_reason;
  const peaksText = peaks.snapshot.status === 'error' ? `Waveform failed: ${peaks.snapshot.error ?? ''}` : (PEAKS_TEXT[peaks.snapshot.status] ?? null);
  const wave = {
    levels: peaks.levels,
    bands,
    grid: sessionGrid,
    prepText: deferred ?? peaksText,
    gridText: sessionGrid ? null : gridNotReadyText({ deferral: prep, running: prep?.running }, prepAt),
  };
  const onWidth = useCallback((w: number) => setPoints(Math.round(w * (window.devicePixelRatio || 1))), []);
  const cleared = () => {
    beatgridStore.clear(project);
    clearSessionBands(project);
    setBandEpoch((n) => n + 1);
  };
  const model = grid ? shownModel(grid.source.recorder_model ?? grid.source.model) : null;
  const badge = healthBadge(pv.health);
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
        <DjFeed doc={doc} store={store} detecting={!!live?.trackProgress && (live?.completedScans ?? 0) === 0} refresh={refresh} onCleared={cleared} />
      </header>
      <StickyStrip
        title={title}
        playback={playback}
        playing={pv.playing}
        tracks={tracks}
        drops={drops}
        beats={gridBeats(sessionGrid)}
        length={length}
        meter={meter}
        wave={wave}
        moves={moves}
        onWidth={onWidth}
        layers={flags.crowd ? (g) => <CrowdStripLayers project={project} mix={ds.doc} store={store} playback={playback} drops={drops} geometry={g} /> : undefined}
      />
      <div className="audio-notes">
        {model && <span className="audio-model">{model}</span>}
        {prepIdle && !sessionGrid && <span>No audio prepared yet.</span>}
        {deferred && <span>{deferred}</span>}
        {moveError && (
          <span className="audio-error" role="alert">
            {moveError}
          </span>
        )}
        {badge && (
          <span className="audio-health" role="status">
            <strong>{badge}</strong> {pv.text}
          </span>
        )}
      </div>
      {/* the tour's card on the sections points at the tabs that switch them */}
      <div className="audio-sections" data-tour="mix.sections">
        <SegmentedControl options={sections} value={shown} onChange={chooseSection} label="Mix section" kind="tabs" />
      </div>
      <div className="audio-section">
        {shown === 'mix' &&
          (ds.doc ? (
            <Console project={doc} mix={ds.doc} store={store} playback={playback} crowd={flags.crowd} />
          ) : (
            <p className="audio-loading">{ds.error ?? 'Loading the mix…'}</p>
          ))}
        {shown === 'crowd' &&
          (ds.doc ? (
            <CrowdSection doc={doc} mix={ds.doc} store={store} playback={playback} drops={drops} sessionSec={length} hasGrid={!!sessionGrid || Array.isArray(timeline?.drops)} levels={peaks.levels} />
          ) : (
            <p className="audio-loading">{ds.error ?? 'Loading the mix…'}</p>
          ))}
        {shown === 'bangers' && (
          <Bangers doc={doc} grid={grid} live={live} drops={drops.map((d) => d.t)} play={playFromBangers} pause={() => playback.pause()} refresh={refresh} onFirstMatches={() => tour.queueMoment('setlist.first-matches')} />
        )}
      </div>
    </section>
  );
}
