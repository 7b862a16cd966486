// The room: the sky of the hour, the mascot on its stage and its line.
import { LINE_POSES } from './slots';
import { fillHour } from './roomLine';
import { activityById } from './roomLine';
import { Mascot } from './Mascot';
import { useRoomLine } from './useRoomLine';

export function Room() {
  const { slot, hour, line, swapping } = useRoomLine();
  const activity = activityById(line.activity);
  const pose = LINE_POSES[line.line] ?? activity?.pose ?? slot.pose;
  return (
    <aside className={`room sky-${slot.sky}`} data-slot={slot.id} data-activity={line.activity ?? undefined}>
      <p className={`room-line${swapping ? ' swapping' : ''}`} aria-live="polite">
        {fillHour(line.line, hour)}
      </p>
      <div className="room-stage">
        {activity && <span className={`prop prop-${activity.id}`} aria-hidden="true" />}
        <Mascot pose={pose} size={200} nod={pose === 'nod' || pose === 'phones'} />
      </div>
    </aside>
  );
}
