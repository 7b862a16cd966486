// The crowd-bus strip: the boosts' bus with its fader, solo, meter and the reason when the bus
// cannot read its samples. A crowd part this build cannot read is shown and never written.
import { BED_DEVICE_KEY } from '../../../engine/types';
import { Fader } from './Fader';
import { FADER, fmtDb, snap } from './format';
import { useGesture } from './gesture';
import { StripMeter, type LevelReader } from './meters/Meters';
import { unavailableControl } from '../../../kit/busy';

export const KEPT_CROWD = 'This crowd setup comes from a newer Ruxo and is kept as it is.';

export interface BusStripProps {
  gainDb: number;
  solo: boolean;
  /** false when the crowd part is kept as stored */
  editable: boolean;
  /** why the bus plays nothing, or null */
  stalled: string | null;
  playing: boolean;
  meter: LevelReader;
  onChange(patch: { bus_gain_db?: number; bus_solo?: boolean }, gesture?: 'start' | 'move' | 'end'): void;
}

export function BusStrip(p: BusStripProps) {
  const lock = p.editable ? undefined : KEPT_CROWD;
  const fader = useGesture((phase) => p.onChange({}, phase));
  return (
    <div className="strip bus-strip" data-device={BED_DEVICE_KEY}>
      <div className="strip-head">
        <span className="strip-name">Crowd bus</span>
      </div>
      <span className="strip-preset">Boosts</span>
      {p.stalled && (
        <span className="strip-badge" role="status">
          {p.stalled}
        </span>
      )}
      <div className="strip-body">
        <Fader
          aria-label="Crowd bus fader"
          title={lock}
          unavailable={!p.editable}
          value={p.gainDb}
          {...(p.editable ? fader.handlers : {})}
          onDoubleClick={() => p.editable && p.onChange({ bus_gain_db: 0 })}
          onChange={(e) => p.editable && p.onChange({ bus_gain_db: snap(Number(e.target.value), FADER) }, fader.running() ? 'move' : undefined)}
        />
        <StripMeter read={p.meter} playing={p.playing} />
      </div>
      <span className="strip-gain">{fmtDb(p.gainDb)}</span>
      <div className="strip-ms">
        <button type="button" className={`strip-solo${p.solo ? ' on' : ''}`} aria-pressed={p.solo} aria-label="Crowd bus solo" title={lock} {...unavailableControl(!p.editable)} onClick={() => p.onChange({ bus_solo: !p.solo })}>
          S
        </button>
      </div>
    </div>
  );
}
