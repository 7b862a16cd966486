// "Render videos": sequences, formats and quality, the estimate with its folder and space, and
// the start; formats other than 16:9 go through the framing step first.
import { useEffect, useRef, useState } from 'react';
import { renderEstimate, renderSequences, startRenders, type Reply } from '../../api/client';
import { errorText } from '../../api/errors';
import { pickRenderFolder } from '../../api/pickers';
import type { ProjectDocument } from '../../shell/types';
import { busyControl, unavailableControl } from '../../kit/busy';
import { tourTarget } from '../../tour/targets';
import { FramingView } from './FramingView';
import {
  audioText, BUSY_TOOLTIP, ESTIMATE_FAILED, estimateProblem, FOLDER_FAILED, FORMATS, jobsText, needsFraming, orderedFormats, PRESETS, readSequences,
  renderButtonLabel, renderCountLabel, sequenceDuration, SEQUENCES_FAILED, spaceText, formatLine, START_FAILED, type Estimate, type Preset, type RenderSequence,
} from './render';
import type { ExportSummary } from './summary';

interface Props {
  name: string;
  doc: ProjectDocument;
  summary: ExportSummary | null;
  busy: boolean;
  crowd: boolean;
  autoReframe: boolean;
  /** grows when the estimate should be asked again */
  tick: number;
  /** grows when the sequences should be read again */
  sequencesTick: number;
  onStarted: () => void;
}

/** The frame shape of an aspect, for the format toggles. */
function Shape({ format }: { format: string }) {
  const [w, h] = format.split(':').map(Number);
  const s = 14 / Math.max(w, h);
  return <span className="format-shape" style={{ width: w * s, height: h * s }} aria-hidden="true" />;
}

export function RenderSection({ name, doc, summary, busy, crowd, autoReframe, tick, sequencesTick, onStarted }: Props) {
  const [sequences, setSequences] = useState<RenderSequence[]>([]);
  const [seqError, setSeqError] = useState<string | null>(null);
  const [ticked, setTicked] = useState<string[]>([]);
  const [formats, setFormats] = useState<string[]>(['16:9']);
  const [preset, setPreset] = useState<Preset>('social');
  const [estimate, setEstimate] = useState<Estimate | null>(null);
  const [estimateError, setEstimateError] = useState<string | null>(null);
  const [folder, setFolder] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const [choosing, setChoosing] = useState(false);
  const [startError, setStartError] = useState<string | null>(null);
  const [folderError, setFolderError] = useState<string | null>(null);
  const [started, setStarted] = useState<number | null>(null);
  const [framing, setFraming] = useState(false);
  const [localTick, setLocalTick] = useState(0);
  const estimateSeq = useRef(0);

  useEffect(() => {
    let live = true;
    renderSequences(name).then(
      (r) => {
        if (!live) return;
        const list = readSequences(r);
        setSequences(list);
        setSeqError(null);
        // ticks of sequences that lost their cuts go
        setTicked((t) => t.filter((id) => list.some((s) => s.id === id && s.has_cuts)));
      },
      () => live && setSeqError(SEQUENCES_FAILED),
    );
    return () => {
      live = false;
    };
  }, [name, sequencesTick]);

  const chosenSeqs = sequences.filter((s) => ticked.includes(s.id)).map((s) => s.id);
  const chosenFormats = orderedFormats(formats);
  const selected = chosenSeqs.length > 0 && chosenFormats.length > 0;
  const requestKey = JSON.stringify([chosenSeqs, chosenFormats, preset]);

  // the estimate: the latest request wins
  useEffect(() => {
    const seq = ++estimateSeq.current;
    renderEstimate(name, chosenSeqs, chosenFormats, preset).then(
      (r) => {
        if (seq !== estimateSeq.current) return;
        setEstimate(r as Estimate);
        setEstimateError(null);
        if (typeof r?.folder === 'string') setFolder(r.folder);
      },
      (e) => seq === estimateSeq.current && setEstimateError(errorText(e, ESTIMATE_FAILED)),
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps -- requestKey stands for the chosen sequences, formats and preset (arrays new at each render)
  }, [name, requestKey, tick, localTick]);

  const request = { sequences: chosenSeqs, formats: chosenFormats, preset };
  const problem = estimateProblem(estimate);
  const errors = [problem, estimateError, seqError, startError, folderError].filter((e): e is string => !!e);
  const count = chosenSeqs.length * chosenFormats.length;
  // nothing to render yet, or an action under way (a render, its start, the folder's choice)
  const startDisabled = !selected || !estimate || errors.length > 0;
  const startBusy = busy || starting || choosing;

  const start = async () => {
    setStarting(true);
    setStartError(null);
    try {
      const r = (await startRenders(name, request, summary?.project_instance != null ? { project_instance: summary.project_instance as never } : undefined)) as Reply;
      const jobs = Array.isArray(r?.jobs) ? r.jobs.length : Array.isArray(r?.job_ids) ? r.job_ids.length : typeof r?.count === 'number' ? r.count : count;
      setStarted(jobs);
      setFraming(false);
      setLocalTick((x) => x + 1);
      onStarted();
    } catch (e) {
      setStartError(errorText(e, START_FAILED));
    } finally {
      setStarting(false);
    }
  };

  const footer = (
    <div className="render-footer">
      {spaceText(estimate, selected) && <span className="render-space">{spaceText(estimate, selected)}</span>}
      <span className="render-audio">{audioText(estimate?.audio === 'mix', crowd && estimate?.audio === 'mix')}</span>
      {errors.map((e) => (
        <p key={e} className="export-error" role="alert">
          {e}
        </p>
      ))}
      {started !== null && <p className="render-started">{jobsText(started)}</p>}
    </div>
  );

  if (framing && needsFraming(chosenFormats) && chosenSeqs.length) {
    return (
      <FramingView
        name={name}
        doc={doc}
        sequence={chosenSeqs[0]}
        aspects={chosenFormats.filter((f) => f !== '16:9')}
        autoFeature={autoReframe}
        footer={footer}
        renderLabel={renderCountLabel(count)}
        renderDisabled={startDisabled}
        renderBusy={startBusy}
        busyTooltip={busy ? BUSY_TOOLTIP : undefined}
        onBack={() => setFraming(false)}
        onRender={() => void start()}
      />
    );
  }

  return (
    <section className="render-section" aria-labelledby="render-title" {...tourTarget('export.render')}>
      <h3 id="render-title">Render videos</h3>
      <p className="hint">Finished files with cuts, zooms, color and the mix. Saved to the folder below.</p>
      <div className="render-grid">
        <fieldset>
          <legend>Sequences</legend>
          {sequences.map((s) => (
            <label key={s.id} className={`render-seq${s.has_cuts ? '' : ' off'}`}>
              <input
                type="checkbox"
                {...unavailableControl(!s.has_cuts)}
                checked={ticked.includes(s.id)}
                onChange={(e) => setTicked((t) => (e.target.checked ? [...t, s.id] : t.filter((x) => x !== s.id)))}
              />
              <span>{s.label}</span>
              <span className={s.has_cuts ? 'mono render-duration' : 'render-duration'}>{s.has_cuts ? sequenceDuration(s.duration) : 'Let Ruxo cook first'}</span>
            </label>
          ))}
        </fieldset>
        <fieldset>
          <legend>Formats</legend>
          <div className="render-formats">
            {FORMATS.map((f) => (
              <button
                key={f}
                type="button"
                aria-pressed={formats.includes(f)}
                onClick={() => setFormats((x) => (x.includes(f) ? x.filter((y) => y !== f) : [...x, f]))}
              >
                <Shape format={f} /> {f}
              </button>
            ))}
          </div>
        </fieldset>
        <fieldset>
          <legend>Quality</legend>
          {PRESETS.map((p) => (
            <label key={p.id} className="export-choice">
              <input type="radio" name="render-preset" checked={preset === p.id} onChange={() => setPreset(p.id)} /> {p.label}
            </label>
          ))}
        </fieldset>
      </div>
      {formatLine(estimate) && <p className="render-format mono">{formatLine(estimate)}</p>}
      <div className="render-folder">
        <span>Save to</span> <span className="mono">{folder ?? ''}</span>
        <button
          type="button"
          {...busyControl(choosing)}
          onClick={async () => {
            setChoosing(true);
            setFolderError(null);
            try {
              const r = await pickRenderFolder(name);
              if (typeof r?.folder === 'string') setFolder(r.folder);
              setLocalTick((x) => x + 1);
            } catch (e) {
              setFolderError(errorText(e, FOLDER_FAILED));
            } finally {
              setChoosing(false);
            }
          }}
        >
          Change…
        </button>
      </div>
      {footer}
      <button
        type="button"
        className="primary render-go"
        {...busyControl(startBusy, startDisabled)}
        title={busy ? BUSY_TOOLTIP : undefined}
        onClick={() => (needsFraming(chosenFormats) ? setFraming(true) : void start())}
      >
        {renderButtonLabel(chosenSeqs.length, chosenFormats)}
      </button>
    </section>
  );
}
