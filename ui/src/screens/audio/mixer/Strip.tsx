// One channel strip: on/off, the primary star, role, preset label, EQ thumbnail, fader, pan,
// mute, solo, a thin meter and the conform badge.
import { Power, Star } from '../../../kit/icons';
import { busyControl } from '../../../kit/busy';
import { FitText } from '../../../kit/FitText';
import type { MixChannel } from '../../../mixplay/wire';
import { EqThumb } from './eq/EqGraph';
import { Fader } from './Fader';
import { MEASURE_LOCK } from './eq/EqEditor';
import { FADER, fmtDb, PAN, panText, ROLES, snap } from './format';
import { useGesture } from './gesture';
import { StripMeter, type LevelReader } from './meters/Meters';

const BADGES: Record<string, { text: string; tip: string }> = {
  conforming: { text: 'conforming…', tip: 'Conform in progress: this source joins the mix as its file grows.' },
  not_conformed: { text: 'not conformed', tip: 'No conformed audio for this source yet, so the mix plays without it. Use “Conform this project”.' },
  failed: { text: 'conform failed', tip: 'This source couldn’t be prepared, so the mix plays without it. Try “Conform this project” again.' },
};

export interface StripProps {
  device: string;
  name: string;
  channel: MixChannel;
  presetText: string;
  conform: string | null;
  /** the distance hint of a camera, when the backend gave one */
  hint?: { text: string; tip: string } | null;
  locked: boolean;
  playing: boolean;
  meter: LevelReader;
  onChange(patch: Partial<MixChannel>, opts?: { gesture?: 'start' | 'move' | 'end' }): void;
  onStar(): void;
  onRole(role: string): void;
  onEdit(): void;
}

export function Strip(p: StripProps) {
  const c = p.channel;
  const badge = p.conform ? BADGES[p.conform] : null;
  const lockTip = p.locked ? MEASURE_LOCK : undefined;
  // a drag or a held key is one gesture; a change outside one is a step of its own
  const fader = useGesture((phase) => p.onChange({}, { gesture: phase }));
  const pan = useGesture((phase) => p.onChange({}, { gesture: phase }));
  return (
    <div className={`strip${c.enabled ? '' : ' off'}`} data-device={p.device} data-tour="mix.channel">
      <div className="strip-head">
        <button
          type="button"
          className="strip-power"
          aria-pressed={c.enabled}
          aria-label={`${p.name} on`}
          onClick={() => p.onChange(c.enabled ? { enabled: false, solo: false } : { enabled: true })}
        >
          <Power size={12} weight="bold" />
        </button>
        <FitText className="strip-name" text={p.name} />
        <button type="button" className="strip-star" aria-pressed={!!c.primary} aria-label="Primary feed" data-tour="mix.primary" onClick={p.onStar}>
          <Star size={12} weight="fill" />
        </button>
      </div>
      <select className="strip-role" aria-label="Role" value={c.role ?? ''} {...busyControl(p.locked)} title={lockTip} onChange={(e) => p.onRole(e.target.value)}>
        {ROLES.map((r) => (
          <option key={r.value} value={r.value}>
            {r.label}
          </option>
        ))}
      </select>
      <button type="button" className="strip-eq" aria-label={`Edit ${p.name}`} aria-haspopup="dialog" data-tour="mix.advanced" onClick={p.onEdit} title={p.presetText}>
        <EqThumb bands={c.eq ?? []} />
        <FitText className="strip-preset" text={p.presetText} title={null} />
      </button>
      {badge && (
        <span className="strip-badge" title={badge.tip}>
          {badge.text}
        </span>
      )}
      <div className="strip-body">
        <Fader
          aria-label={`${p.name} fader`}
          value={c.gain_db}
          {...fader.handlers}
          onDoubleClick={() => p.onChange({ gain_db: 0, preset: 'modified' })}
          onChange={(e) => p.onChange({ gain_db: snap(Number(e.target.value), FADER), preset: 'modified' }, fader.running() ? { gesture: 'move' } : undefined)}
        />
        <StripMeter read={p.meter} playing={p.playing} />
      </div>
      <span className="strip-gain">{fmtDb(c.gain_db)}</span>
      <label className="strip-pan">
        <input
          type="range"
          aria-label={`${p.name} pan`}
          min={PAN.min}
          max={PAN.max}
          step={PAN.step}
          value={c.pan ?? 0}
          {...pan.handlers}
          onChange={(e) => p.onChange({ pan: snap(Number(e.target.value), PAN) }, pan.running() ? { gesture: 'move' } : undefined)}
        />
        <span>{panText(c.pan ?? 0)}</span>
      </label>
      <div className="strip-ms">
        <button type="button" className="strip-mute" aria-pressed={!!c.mute} onClick={() => p.onChange({ mute: !c.mute })}>
          M
        </button>
        <button type="button" className="strip-solo" aria-pressed={!!c.solo} onClick={() => p.onChange({ solo: !c.solo })}>
          S
        </button>
      </div>
      {p.hint && (
        <FitText className="strip-hint" text={p.hint.text} title={p.hint.tip} />
      )}
    </div>
  );
}
