// The room: the sky of the hour, the mascot on its stage (hunting the pointer) and its line.
import { useCallback, useEffect, useRef, useState } from 'react';
import { ALMOST_LINE, LINE_POSES } from './slots';
import { ALMOST_MS, activityById, fillHour } from './roomLine';
import { Mascot } from './Mascot';
import { useHunt } from './useHunt';
import { useRoomLine } from './useRoomLine';

const MASCOT_PX = 200;

export function Room() {
  const roomRef = useRef<HTMLElement>(null);
  const stageRef = useRef<HTMLDivElement>(null);
  const [almost, setAlmost] = useState(false);
  const almostTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const onAlmost = useCallback(() => {
    setAlmost(true);
    if (almostTimer.current) clearTimeout(almostTimer.current);
    almostTimer.current = setTimeout(() => setAlmost(false), ALMOST_MS);
  }, []);
  useEffect(() => () => void (almostTimer.current && clearTimeout(almostTimer.current)), []);
  const { view, busy } = useHunt(roomRef, stageRef, MASCOT_PX, onAlmost);
  const { slot, hour, line, swapping } = useRoomLine(busy);
  const activity = activityById(line.activity);
  const pose = LINE_POSES[line.line] ?? activity?.pose ?? slot.pose;
  const { hunt, look, offsetPx } = view;
  return (
    <aside ref={roomRef} className={`room sky-${slot.sky}`} data-slot={slot.id} data-activity={line.activity ?? undefined}>
      <p className={`room-line${swapping && !almost ? ' swapping' : ''}`} aria-live="polite">
        {almost ? ALMOST_LINE : fillHour(line.line, hour)}
      </p>
      <div ref={stageRef} className="room-stage">
        {activity && <span className={`prop prop-${activity.id}`} aria-hidden="true" />}
        <div className="mascot-spot" style={offsetPx ? { transform: `translateX(${offsetPx.toFixed(1)}px)` } : undefined}>
          <Mascot pose={pose} size={MASCOT_PX} nod={pose === 'nod' || pose === 'phones'} look={{ x: look.x, y: -look.y }} hunt={hunt} />
        </div>
      </div>
    </aside>
  );
}
