// The "Crowd" section of the Audio page: intensity, the real-mic swell and the crowd mic, the
// boosts (Auto boost, Shuffle all, the list and its editor), Find crowd, the library and the
// 30 s crowd clip. Every change goes into the mix document's crowd part through the page's
// document store (save queue and undo); a crowd part from a newer build is shown locked.
import { useState } from 'react';
import { errorText } from '../../../api/errors';
import type { ProjectDocument } from '../../../api/client';
import { BED_DEVICE_KEY } from '../../../engine/types';
import { SegmentedControl } from '../../../kit/Dialog';
import { formatTime } from '../../../lib/format';
import type { MixDocStore } from '../../../mixdoc/store';
import type { MixDocument } from '../../../mixplay/controller';
import type { MixPlayback } from '../../../mixplay/select';
import { apiUrl } from '../../../api/http';
import { autoBoost, INTENSITY, type Intensity } from './autoboost';
import { BoostEditor } from './BoostEditor';
import { FindPanel } from './FindPanel';
import { LibraryPanel } from './LibraryPanel';
import { boostsNotInLibrary, busNote, dropsNote, NEWER_CROWD_TEXT, NOT_IN_LIBRARY_TEXT, PRIMARY_MIC_TEXT } from './notes';
import { shuffleAll } from './shuffle';
import type { Levels } from '../../../waveform/columns';
import { libraryId, type Drop } from './types';
import { useCrowd } from './useCrowd';
import { busyControl, unavailableControl } from '../../../kit/busy';
import './crowd.css';

const INTENSITY_OPTIONS: { value: Intensity; label: string }[] = [
  { value: 'subtle', label: 'Subtle' },
  { value: 'normal', label: 'Normal' },
  { value: 'hype', label: 'Hype' },
];

export const GENERATE_FAILED_TEXT = 'Generation failed. Check the backend log, then try again.';

export function CrowdSection(props: {
  doc: ProjectDocument;
  mix: MixDocument;
  store: MixDocStore;
  playback: MixPlayback;
  /** the session's drops and length, as the strip shows them */
  drops: readonly Drop[];
  sessionSec: number;
  /** whether the session has a beat grid (drops or none) */
  hasGrid: boolean;
  /** the session waveform's levels, drawn under the boost editor */
  levels?: Levels | null;
}) {
  const { doc, mix, store, playback, sessionSec, hasGrid } = props;
  const project = doc.name;
  const c = useCrowd(project, mix, store, playback, props.drops);
  const { crowd, state, model, beds, spans, drops } = c;
  const locked = crowd === null;
  const library = state.library;
  const names = new Map(library.map((s) => [s.id, s.name]));
  const gone = new Set(state.libraryLoaded ? boostsNotInLibrary(beds, library) : []);
  const missing = new Set(c.ctl.missingSamples);
  const bus = busNote(c.ctl.laneStates[BED_DEVICE_KEY]);
  const primaryMic = !!crowd?.source_device && !!mix.channels[crowd.source_device]?.primary;
  const note = dropsNote(hasGrid, drops);
  const [busy, setBusy] = useState<string | null>(null);
  const [generated, setGenerated] = useState<{ url: string | null; error: string | null } | null>(null);

  const place = () => {
    if (!crowd) return;
    const r = autoBoost({ boosts: crowd.beds, library, drops, intensity: crowd.intensity, sessionSec, windows: state.windows, attempt: model.attempt });
    if (r.ok) c.setBeds(r.boosts);
    model.set({ summary: r.ok ? r.summary : r.text });
  };
  const shuffle = () => {
    if (!crowd) return;
    const r = shuffleAll(crowd.beds, library, model.attempt);
    model.dealt(r.attempt);
    if (r.changed) c.setBeds(r.boosts);
    model.set({ summary: r.text });
  };

  return (
    <div className="crowd-section" data-tour="mix.crowd" title={locked ? NEWER_CROWD_TEXT : undefined}>
      {locked && (
        <p className="crowd-locked" role="note">
          {NEWER_CROWD_TEXT}
        </p>
      )}
      <section className="crowd-card crowd-boosts" aria-label="Crowd boosts">
        <header className="crowd-card-head">
          <h2>Crowd boosts</h2>
          <SegmentedControl options={INTENSITY_OPTIONS.map((o) => ({ ...o, disabled: locked }))} value={crowd?.intensity ?? 'normal'} onChange={(v) => c.edit({ intensity: v })} label="Intensity" />
          <label className="crowd-switch" title={`The crowd mic is lifted by ${INTENSITY[crowd?.intensity ?? 'normal'].swellDb} dB around each drop.`}>
            <input type="checkbox" {...unavailableControl(locked)} checked={!!crowd?.swells.enabled} onChange={(e) => c.edit({ swells: { ...(crowd?.swells ?? {}), enabled: e.target.checked } })} />
            Real-mic swell
          </label>
          <span className="spacer" />
          <button type="button" {...unavailableControl(locked)} title="Place boosts on the drops, keeping the ones you edited" onClick={place}>
            Auto boost
          </button>
          <button type="button" {...unavailableControl(locked)} title="Swap the samples on the boosts you haven't edited" onClick={shuffle}>
            Shuffle all
          </button>
        </header>
        <div className="crowd-notes">
          {state.summary && (
            <p className="crowd-summary" role="status">
              {state.summary}
            </p>
          )}
          {note && <p>{note}</p>}
          {primaryMic && crowd?.swells.enabled && <p>{PRIMARY_MIC_TEXT}</p>}
          {bus && (
            <p className="crowd-warn" role="alert">
              {bus}
            </p>
          )}
        </div>
        <ol className="crowd-boost-list">
          {beds.map((b, i) => (
            <li key={`${b.t_drop_sec}-${i}`} className={spans[i].cut ? 'cut' : ''}>
              <span className="crowd-time">{formatTime(b.t_drop_sec)}</span>
              <span className="crowd-name">{names.get(libraryId(b.sample_id)) ?? libraryId(b.sample_id)}</span>
              <span className="crowd-peak">{b.peak_gain_db > 0 ? '+' : ''}{b.peak_gain_db} dB</span>
              {b.user_touched && <span className="badge">yours</span>}
              {missing.has(b.sample_id) && <span className="badge warn">missing</span>}
              {gone.has(b) && <span className="crowd-warn">{NOT_IN_LIBRARY_TEXT}</span>}
              {spans[i].text && <span className="crowd-cut">{spans[i].text}</span>}
              <span className="spacer" />
              <button type="button" {...unavailableControl(locked)} aria-label={`Edit boost at ${formatTime(b.t_drop_sec)}`} aria-haspopup="dialog" onClick={() => model.set({ editing: b.t_drop_sec })}>
                Edit
              </button>
            </li>
          ))}
        </ol>
      </section>
      <FindPanel doc={doc} mix={mix} store={store} crowd={c} />
      <LibraryPanel doc={doc} crowd={c} />
      <section className="crowd-card crowd-generate" data-tour="crowd.generate" aria-label="Crowd clip">
        <button
          type="button"
          {...busyControl(busy !== null)}
          onClick={async () => {
            setBusy('generate');
            try {
              const r: Record<string, unknown> = await c.api.generateCrowdClip(project, 30, model.nextGenerateAttempt(), { project_instance: doc.project_instance ?? undefined }).then((x) => (x ?? {}) as Record<string, unknown>);
              const url = String(r?.url ?? r?.file_url ?? '');
              model.set({ summary: null });
              setGenerated({ url: url.startsWith('/') ? apiUrl(url) : url, error: null });
            } catch (e) {
              setGenerated({ url: null, error: errorText(e, GENERATE_FAILED_TEXT) });
            } finally {
              setBusy(null);
            }
          }}
        >
          {busy === 'generate' ? 'Generating…' : 'Generate a 30 s crowd clip'}
        </button>
        {generated?.url && (
          <button type="button" onClick={() => void c.playFile(generated.url!)}>
            Play the crowd clip
          </button>
        )}
        {generated?.error && <span className="crowd-warn">{generated.error}</span>}
      </section>
      {state.editing !== null && crowd && <BoostEditor crowd={c} store={store} at={state.editing} levels={props.levels ?? null} onClose={() => model.set({ editing: null })} />}
    </div>
  );
}
