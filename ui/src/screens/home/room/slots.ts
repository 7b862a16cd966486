// The room's time-of-day slots and the mascot's activities, with their lines.

export type SlotId = 'dawn' | 'morning' | 'afternoon' | 'evening' | 'night' | 'deep';
export type ActivityId = 'computer' | 'console' | 'box' | 'mug';

export interface Slot {
  id: SlotId;
  /** [start, end) in hours; wraps past midnight when end < start */
  start: number;
  end: number;
  sky: 'ink' | 'light';
  pose: string;
  lines: readonly string[];
}

export const SLOTS: readonly Slot[] = [
  { id: 'dawn', start: 5, end: 8, sky: 'ink', pose: 'coffee', lines: ['Coffee first. Cards second.', '{hour}. Early, or still up?', 'The birds are loud. Your set was louder.', 'No one cuts well before coffee.'] },
  { id: 'morning', start: 8, end: 12, sky: 'ink', pose: 'sit', lines: ["Morning. Let's see what you shot.", 'Fresh eyes. Good time to sync.', "Last night happened. Let's prove it.", "Hey. I'm Ruxo. Still a cat."] },
  { id: 'afternoon', start: 12, end: 18, sky: 'ink', pose: 'sun', lines: ["Good light in here. I'm not moving.", 'Afternoon. I found the warm spot.', 'Lunch is a rumor. Open a project.', 'Golden hour soon. Finish this first.'] },
  { id: 'evening', start: 18, end: 22, sky: 'ink', pose: 'phones', lines: ['Doors soon. Batteries charged?', "Soundcheck. I'm listening.", "Tonight's set is tomorrow's project.", 'Pack two of everything. Especially cards.'] },
  { id: 'night', start: 22, end: 2, sky: 'light', pose: 'nod', lines: ["Set's on. I'll be here when the cards come in.", '128 BPM. I can feel it from here.', "Keep rolling. I'll sort it out later.", "Shoot now. Sync later. That's the deal."] },
  { id: 'deep', start: 2, end: 5, sky: 'light', pose: 'tired', lines: ["It's {hour}. Again?", "Looks like you're editing a set at {hour}.", "Ruxo doesn't sleep. You should.", 'Your turn to sleep.'] },
];

/** Lines that carry their own pose. */
export const LINE_POSES: Readonly<Record<string, string>> = { 'Your turn to sleep.': 'sleep' };

export interface Activity {
  id: ActivityId;
  slots: readonly SlotId[];
  pose: string;
  lines: readonly string[];
}

export const ACTIVITIES: readonly Activity[] = [
  { id: 'computer', slots: ['morning', 'afternoon', 'evening'], pose: 'sit', lines: ["Rendering. Don't touch anything.", "I'm in the timeline. Knock first."] },
  { id: 'console', slots: ['evening', 'night'], pose: 'phones', lines: ['One more track. I said that an hour ago.', '128 BPM. Talk to me later.'] },
  { id: 'box', slots: ['morning', 'afternoon'], pose: 'ambush', lines: ["It's my box now.", 'If it fits, I sit.'] },
  { id: 'mug', slots: ['dawn', 'morning'], pose: 'sit', lines: ['It was like that when I got here.'] },
];

export const ALMOST_LINE = 'I almost had it.';
