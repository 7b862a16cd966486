// The Cuts bar's master micro meter: two bars of the master RMS with peak-hold marks, the clip
// flag and the readout of the higher peak. Reads the master levels once per animation frame
// while playing and rests at −60 dB otherwise.
import { useEffect, useState } from 'react';
import { DrawnText } from '../kit/DrawnText';
import { barFraction, clipped, dbText, meterLabel, METER_TOOLTIP, restingMeter, stepMeter, TICKS_DB, zone, type MeterReading } from './meterModel';
import './grids.css';

export function MasterMicroMeter({ playing, readMaster }: { playing: boolean; readMaster: () => readonly number[] | undefined }) {
  const [r, setR] = useState<{ reading: MeterReading; at: number }>(() => ({ reading: restingMeter(), at: 0 }));
  // a stop rests the meter while rendering (a resting reading has nothing that ages)
  const [wasPlaying, setWasPlaying] = useState(playing);
  if (wasPlaying !== playing) {
    setWasPlaying(playing);
    if (!playing) setR({ reading: restingMeter(), at: 0 });
  }
  useEffect(() => {
    if (!playing) return;
    let h = 0;
    const frame = () => {
      const now = performance.now();
      setR((prev) => ({ reading: stepMeter(prev.reading, readMaster(), now, prev.at || now), at: now }));
      h = requestAnimationFrame(frame);
    };
    h = requestAnimationFrame(frame);
    return () => cancelAnimationFrame(h);
  }, [playing, readMaster]);
  const { reading, at } = r;
  const peak = Math.max(reading.left.peak, reading.right.peak);
  const bar = (side: MeterReading['left'], name: string) => (
    <div className="bar" data-side={name}>
      <div className={`fill ${zone(side.peak)}`} style={{ width: `${barFraction(side.rms) * 100}%` }} />
      <div className="hold" style={{ left: `calc(${barFraction(side.hold) * 100}% - 1px)` }} />
      {TICKS_DB.map((t) => (
        <div key={t} className="tick" style={{ left: `${barFraction(t) * 100}%` }} />
      ))}
    </div>
  );
  return (
    <div className="micro-meter" role="meter" aria-valuemin={-60} aria-valuemax={0} aria-valuenow={Math.round(peak)} aria-label={meterLabel(reading, at)} title={METER_TOOLTIP}>
      <div className="bars">
        {bar(reading.left, 'left')}
        {bar(reading.right, 'right')}
      </div>
      <span className="mono">
        <DrawnText text={dbText(peak)} />
      </span>
      {clipped(reading, at) && <span className="clip-flag">CLIP</span>}
    </div>
  );
}
