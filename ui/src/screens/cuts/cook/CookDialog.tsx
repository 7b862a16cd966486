// "Let Ruxo cook": rhythm, camera shares and zoom for the active sequence, a preview strip of a
// typical stretch, and the run with its stream.
import { useEffect, useMemo, useRef, useState } from 'react';
import { ConfirmButton, Dialog, SegmentedControl } from '../../../kit/Dialog';
import type { CameraInfo } from '../model/project';
import type { Sequence } from '../model/types';
import { CUSTOM, MOMENTS, MOMENT_LABELS, PRESETS, matchingPreset, presetRhythm, type Rhythm } from './rhythm';
import { moveShare, SHARES_HINT } from './shares';
import { COOK_TITLE, RESET_CONFIRM_MS, onlyZoomChanged, zoomSummary, type CookSettings } from './cookText';
import { previewPlan, PREVIEW_HINT, PREVIEW_TITLE, REDRAW_AFTER_MS } from './preview';
import { CAMERA_COLOURS } from '../timeline/timelineView';
import type { CookState } from './cookRun';
import { busyControl } from '../../../kit/busy';

export interface CookDialogProps {
  sequence: Sequence;
  cameras: CameraInfo[];
  initial: CookSettings;
  hasInOut: boolean;
  gridReady: boolean;
  run: CookState | null;
  onCook(settings: CookSettings, zoomOnly: boolean): void;
  onCancel(): void;
  onReset(): void;
  onClose(): void;
}

export function CookDialog(p: CookDialogProps) {
  const [s, setS] = useState<CookSettings>(p.initial);
  const [shown, setShown] = useState<CookSettings>(p.initial);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  // the preview redraws 150 ms after the last change
  useEffect(() => {
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setShown(s), REDRAW_AFTER_MS);
    return () => clearTimeout(timer.current);
  }, [s]);
  const preset = matchingPreset(s.rhythm as Rhythm);
  const plan = useMemo(
    () =>
      previewPlan({
        rhythm: shown.rhythm as Rhythm,
        followIntensity: shown.followIntensity,
        shares: shown.shares,
        dropShares: shown.dropShares,
        zoomEnabled: shown.zoomEnabled,
        zoomMax: shown.zoomMax,
        zoomOff: new Set(p.cameras.map((c, i) => (shown.zoomOff.includes(c.id) ? i : -1)).filter((i) => i >= 0)),
      }),
    [shown, p.cameras],
  );
  const zoomOnly = onlyZoomChanged(p.initial, s);
  const running = !!p.run?.running;
  const zooming = p.cameras.filter((c) => !s.zoomOff.includes(c.id)).length;
  const hasCuts = p.sequence.cuts.length > 0;
  return (
    <Dialog title={COOK_TITLE} onClose={p.onClose} className="cook-dialog">
      {/* the settings scroll between the title and the footer, which stay in the window */}
      <div className="cook-body">
        <p className="cook-sequence">Sequence: {p.sequence.label}</p>
        <section aria-label="Range">
          <h3>Range</h3>
          <SegmentedControl
            label="Range"
            value={s.range}
            onChange={(range) => setS({ ...s, range })}
            options={[
              { value: 'full', label: p.sequence.id === 'full' ? 'Full set' : p.sequence.label },
              { value: 'in_out', label: 'In–out', disabled: !p.hasInOut },
            ]}
          />
          <p className="hint">{s.range === 'full' ? 'Ruxo cuts the whole sequence' : 'Ruxo cuts only between your In and Out'}</p>
          {!p.hasInOut && <p className="hint">Set In and Out on the timeline first</p>}
        </section>
        <section aria-label="Rhythm">
          <h3>Rhythm</h3>
          {/* a rhythm that matches no preset has no choice here: "Custom" says so beside it */}
          <div className="cook-presets">
            <SegmentedControl
              label="Pace"
              value={preset?.id ?? ''}
              onChange={(id) => {
                const pr = PRESETS.find((x) => x.id === id);
                if (pr) setS({ ...s, rhythm: presetRhythm(pr) });
              }}
              options={PRESETS.map((pr) => ({ value: pr.id, label: pr.label, title: pr.hint }))}
            />
            <span className={preset ? 'custom' : 'custom selected'}>{preset ? '' : CUSTOM.label}</span>
          </div>
          <p className="mascot">{preset?.mascot ?? CUSTOM.mascot}</p>
          {MOMENTS.map((m) => (
            <label key={m} className="cook-slider">
              {MOMENT_LABELS[m]} <output>{s.rhythm[m]}</output>
              <input type="range" min={0} max={100} aria-label={MOMENT_LABELS[m]} value={s.rhythm[m]} onChange={(e) => setS({ ...s, rhythm: { ...s.rhythm, [m]: Number(e.target.value) } })} />
            </label>
          ))}
          <label className="cook-check">
            <input type="checkbox" checked={s.followIntensity} onChange={(e) => setS({ ...s, followIntensity: e.target.checked })} />
            {s.followIntensity ? 'Louder music gets the shorter shots' : 'Shot length ignores how loud it gets'}
          </label>
        </section>
        <section aria-label="Cameras">
          <h3>Cameras</h3>
          <p className="hint">{SHARES_HINT}</p>
          {p.cameras.map((c, i) => (
            <label key={c.id} className="cook-slider">
              {c.name} <output>{s.shares[i]}%</output>
              <input type="range" min={0} max={100} value={s.shares[i] ?? 0} aria-label={`${c.name} share`} onChange={(e) => setS({ ...s, shares: moveShare(s.shares, i, Number(e.target.value)) })} />
            </label>
          ))}
        </section>
        <section aria-label="Zoom">
          <h3>Zoom</h3>
          <label className="cook-check">
            <input type="checkbox" checked={s.zoomEnabled} onChange={(e) => setS({ ...s, zoomEnabled: e.target.checked })} />
            {zoomSummary(s.zoomEnabled, s.zoomMax, zooming, p.cameras.length)}
          </label>
          <label className="cook-slider">
            Max zoom <output>{s.zoomMax}%</output>
            <input type="range" min={10} max={30} value={s.zoomMax} onChange={(e) => setS({ ...s, zoomMax: Number(e.target.value) })} />
          </label>
          {zooming < p.cameras.length && <p className="hint">Ruxo leaves the other cameras still. You can still zoom a shot by hand.</p>}
        </section>
        <section aria-label={PREVIEW_TITLE} className="cook-preview">
          <h3>{PREVIEW_TITLE}</h3>
          <p className="hint">{PREVIEW_HINT}</p>
          <div className="cook-strip">
            {plan.map((shot) => (
              <span
                key={shot.startBar}
                className="cook-shot"
                style={{ flexGrow: shot.bars, background: CAMERA_COLOURS[Math.max(0, shot.camera) % CAMERA_COLOURS.length] }}
                title={`${MOMENT_LABELS[shot.moment]} · ${p.cameras[shot.camera]?.name ?? ''}`}
              >
                {shot.zoom ? (shot.zoom.dir === 'in' ? '+' : '−') : ''}
              </span>
            ))}
          </div>
          <div className="cook-moments">
            {MOMENTS.map((m) => (
              <span key={m}>{MOMENT_LABELS[m]}</span>
            ))}
          </div>
        </section>
        {!p.gridReady && <p className="note">{zoomOnly ? 'Zoom will follow a draft grid.' : 'Beat grid still being analyzed. Cuts will be a draft.'}</p>}
        <p className="note">{zoomOnly ? 'Only the zooms change. Your cuts stay as they are.' : 'Cuts you moved by hand stay where they are.'}</p>
        {!hasCuts && <p className="note">This sequence has no cuts yet</p>}
      </div>
      {p.run?.text && (
        <p className={p.run.error ? 'cook-result error' : 'cook-result'} role="status">
          {p.run.text}
        </p>
      )}
      {running && <p className="cook-live" role="status">{p.run?.placedLive ?? 0} cuts so far</p>}
      <footer className="modal-actions">
        <ConfirmButton label="Reset cuts" confirmLabel="Click again to reset" armMs={RESET_CONFIRM_MS} onConfirm={p.onReset} disabled={!hasCuts} busy={running} />
        <span className="hint">Removes every cut and manual zoom from this sequence. Ctrl+Z brings them back.</span>
        {running ? (
          <button type="button" onClick={p.onCancel} title="Stop this generate. The plan on disk stays as it was.">
            Cancel
          </button>
        ) : (
          <button type="button" onClick={p.onClose}>
            Close
          </button>
        )}
        <button type="button" className="primary" {...busyControl(running)} title={running ? 'Ruxo is already cooking' : undefined} onClick={() => p.onCook(s, zoomOnly)}>
          {running ? p.run?.label : zoomOnly ? 'Apply zoom' : COOK_TITLE}
        </button>
      </footer>
    </Dialog>
  );
}
