// The channel editor: the EQ graph with its exact values, trim and limiter. Opening it makes
// the channel the meter focus, so its spectrum is drawn behind the curve while playing.
import { useEffect, useState, type ReactNode } from 'react';
import { busyControl } from '../../../../kit/busy';
import { Dialog } from '../../../../kit/Dialog';
import type { EqBand, MixChannel } from '../../../../mixplay/wire';
import { fmtDb, limiterTooltip, LIMITER_ON_DB, snap, TRIM } from '../format';
import { useGesture } from '../gesture';
import { addBand, BAND_TYPES, changeType, clampBand, hasGain, hasQ, MAX_BANDS } from './bands';
import { EqGraph, EqThumb } from './EqGraph';

export const MEASURE_LOCK = 'Auto mix is running';

function NumberField({ label, value, onCommit, busy }: { label: string; value: number; onCommit: (v: number) => void; busy: boolean }) {
  // the field shows the value anew whenever it changes, until then what is being typed
  const [text, setText] = useState(() => String(Math.round(value * 100) / 100));
  const [shown, setShown] = useState(value);
  if (!Object.is(shown, value)) {
    setShown(value);
    setText(String(Math.round(value * 100) / 100));
  }
  return (
    <input
      aria-label={label}
      className="eq-field"
      value={text}
      readOnly={busy}
      {...busyControl(busy)}
      onChange={(e) => setText(e.target.value)}
      onBlur={() => {
        const v = Number(text);
        if (Number.isFinite(v)) onCommit(v);
        else setText(String(value));
      }}
    />
  );
}

export function EqEditor({
  name,
  channel,
  locked,
  playing,
  spectrum,
  onChange,
  onGesture,
  onClose,
  presets,
}: {
  presets?: ReactNode;
  name: string;
  channel: MixChannel;
  locked: boolean;
  playing: boolean;
  spectrum: () => number[] | null;
  onChange: (patch: Partial<MixChannel>, phase?: 'start' | 'move' | 'end') => void;
  onGesture: (phase: 'start' | 'end') => void;
  onClose: () => void;
}) {
  const [spec, setSpec] = useState<number[] | null>(null);
  const [wasPlaying, setWasPlaying] = useState(playing);
  if (wasPlaying !== playing) {
    // stopped, the graph drops its spectrum
    setWasPlaying(playing);
    if (!playing) setSpec(null);
  }
  useEffect(() => {
    if (!playing) return;
    const t = setInterval(() => setSpec(spectrum()), 100);
    return () => clearInterval(t);
  }, [playing, spectrum]);
  const bands = channel.eq ?? [];
  const setBands = (eq: EqBand[], phase?: 'start' | 'move' | 'end') => onChange({ eq, preset: 'modified' }, phase);
  const setBand = (i: number, b: EqBand) => setBands(bands.map((x, j) => (j === i ? clampBand(b) : x)));
  const lockTip = locked ? MEASURE_LOCK : undefined;
  const trim = useGesture(onGesture);
  return (
    <Dialog title={`${name} · EQ`} onClose={onClose} className="eq-editor">
      <div className="eq-top" title={lockTip}>
        <EqGraph bands={bands} locked={locked} spectrum={spec} onChange={(eq, phase) => setBands(eq, phase)} onGesture={onGesture} />
      </div>
      <div className="eq-side">
        <EqThumb bands={bands} width={128} height={52} />
        <label className="eq-trim" title={lockTip}>
          Trim
          <input
            type="range"
            min={TRIM.min}
            max={TRIM.max}
            step={TRIM.step}
            value={channel.trim_db ?? 0}
            {...busyControl(locked)}
            {...trim.handlers}
            onChange={(e) => onChange({ trim_db: snap(Number(e.target.value), TRIM) }, trim.running() ? 'move' : undefined)}
          />
          <span>{fmtDb(channel.trim_db ?? 0)}</span>
        </label>
        <label className="eq-limiter" title={limiterTooltip(channel.limiter_db)}>
          <input
            type="checkbox"
            checked={typeof channel.limiter_db === 'number'}
            {...busyControl(locked)}
            onChange={(e) => onChange({ limiter_db: e.target.checked ? LIMITER_ON_DB : null })}
          />
          Limiter
        </label>
        {presets}
      </div>
      <details className="eq-exact" open>
        <summary>Exact values</summary>
        <table>
          <tbody>
            {bands.map((b, i) => (
              <tr key={i}>
                <td>
                  <select aria-label="Band type" value={b.type} {...busyControl(locked)} onChange={(e) => setBand(i, changeType(b, e.target.value as EqBand['type']))}>
                    {BAND_TYPES.map((t) => (
                      <option key={t.type} value={t.type}>
                        {t.label}
                      </option>
                    ))}
                  </select>
                </td>
                <td>
                  <NumberField label="Frequency" value={b.freq} busy={locked} onCommit={(v) => setBand(i, { ...b, freq: v })} /> Hz
                </td>
                <td>{hasQ(b.type) && <NumberField label="Q" value={b.q ?? 0.7} busy={locked} onCommit={(v) => setBand(i, { ...b, q: v })} />}</td>
                <td>
                  {hasGain(b.type) && <NumberField label="Gain" value={b.gain_db ?? 0} busy={locked} onCommit={(v) => setBand(i, { ...b, gain_db: v })} />}
                </td>
                <td>
                  <button type="button" aria-label="Remove band" {...busyControl(locked)} onClick={() => setBands(bands.filter((_, j) => j !== i))}>
                    ×
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        <button type="button" {...busyControl(locked, !locked && bands.length >= MAX_BANDS)} onClick={() => setBands(addBand(bands) ?? bands)}>
          Add band
        </button>
      </details>
    </Dialog>
  );
}
