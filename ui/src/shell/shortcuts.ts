// The keyboard shortcuts table shown by the shortcuts panel.

export type ShortcutPage = 'General' | 'Sync' | 'Audio' | 'Cuts' | 'Export';
export const SHORTCUT_PAGES: readonly ShortcutPage[] = ['General', 'Sync', 'Audio', 'Cuts', 'Export'];

export type Feature = 'crowd';

export interface ShortcutRow {
  label: string;
  /** key chords, each a list of key glyphs or words */
  keys: string[][];
  gestures: string[];
  note?: string;
  /** the note is shown only with this feature */
  noteFeature?: Feature;
  /** two chords written "first to last" */
  range?: boolean;
}

export interface ShortcutGroup {
  label: string;
  note?: string;
  feature?: Feature;
  rows: ShortcutRow[];
}

const WORD_KEYS = ['Page Up', 'Page Down'];

/** Chords written as texts, their keys separated by blanks: k('Ctrl Z', 'Ctrl Shift Z'). */
function k(...chords: string[]): string[][] {
  return chords.map((c) => (WORD_KEYS.includes(c) ? [c] : c.split(' ')));
}

function row(label: string, keys: string[][], extra: Partial<ShortcutRow> = {}): ShortcutRow {
  return { label, keys, gestures: [], ...extra };
}

const ARROWS = k('←', '→', '↑', '↓');
const LR = k('←', '→');
const SHIFT_LR = k('Shift ←', 'Shift →');
const UNDO_REDO = k('Ctrl Z', 'Ctrl Shift Z');

export const SHORTCUTS: Record<ShortcutPage, ShortcutGroup[]> = {
  General: [
    {
      label: 'Everywhere',
      rows: [
        row('Show keyboard shortcuts', k('?')),
        row('Previous or next clip', LR, { note: 'With the X-ray open' }),
        row('Previous or next tutorial step', k('←', '→', 'Enter'), { note: 'With the tutorial open' }),
        row('Close a window or menu', k('Esc'), { note: 'Where Esc is supported' }),
        row('Cancel a reorder', k('Esc'), { note: 'While reordering sources or looks' }),
        row('Play or pause', k('Space'), { note: 'Audio, Cuts and clip review' }),
        row('Play or pause from the media keys', [], { gestures: ['Play/Pause key'], note: 'Also from headphones, with a timeline active' }),
      ],
    },
    { label: 'Text fields', rows: [row('Undo or redo in a text field', UNDO_REDO)] },
  ],
  Sync: [
    {
      label: 'Timeline',
      rows: [
        row('Next or previous clip to review', k('→', '←'), { note: 'Click the manual review count on the timeline' }),
        row('Stop cycling clips to review', k('Esc')),
        row('Zoom', [], { gestures: ['Ctrl Scroll'] }),
      ],
    },
    {
      label: 'Clip review',
      rows: [
        row('Nudge one frame', LR),
        row('Jump to the previous or next beat', SHIFT_LR),
        row('Play or pause', k('Space')),
        row('Show the beat grid', k('B')),
        row('Back to the start of the clip', k('F', 'Home')),
        row('Reset to the automatic sync', k('R')),
        row('Undo the last nudge', k('Ctrl Z')),
        row('Pan the review overview', ARROWS, { note: 'With the overview focused' }),
        row('Move the overview by a tenth of the session', k('Page Up', 'Page Down'), { note: 'With the overview focused' }),
        row('Go to an overview limit', k('Home', 'End'), { note: 'With the overview focused' }),
      ],
    },
  ],
  Audio: [
    {
      label: 'Playback',
      rows: [
        row('Play or pause', k('Space'), { note: 'In Trim and Boost, plays the editor preview', noteFeature: 'crowd' }),
        row('Move 5 seconds', ARROWS, { note: 'On the Audio timeline, with the playback position bar focused' }),
        row('Go to the start or the end', k('Home', 'End'), { note: 'On the Audio timeline, with the playback position bar focused' }),
      ],
    },
    {
      label: 'Mix',
      rows: [
        row('Undo or redo', UNDO_REDO, { note: 'With the pointer or focus over the mix' }),
        row('Reset a fader', [], { gestures: ['Double-click'] }),
      ],
    },
    {
      label: 'Track markers',
      note: 'with a track marker focused',
      rows: [
        row('Move a track start by 1 second', LR),
        row('Move it by 0.1 seconds', SHIFT_LR),
        row('Drag without snapping to the beat', [], { gestures: ['Shift Drag'] }),
      ],
    },
    {
      label: 'Channel EQ',
      note: 'with an EQ pin focused',
      rows: [
        row('Change an EQ frequency', LR),
        row('Change an EQ gain', k('↑', '↓'), { note: 'On a band with gain' }),
        row('Change an EQ width', k('Shift ↑', 'Shift ↓'), { gestures: ['Scroll'], note: 'On a band with Q' }),
        row('Remove an EQ band', k('Backspace', 'Delete')),
      ],
    },
    {
      label: 'Boost editor',
      feature: 'crowd',
      rows: [
        row('Move a boost or edge by 1 second', LR, { note: 'With the boost or edge focused' }),
        row('Move a boost or edge by 0.1 seconds', SHIFT_LR, { note: 'With the boost or edge focused' }),
        row('Move the Boost audition position', LR, { note: 'By 0.1 seconds, with its playback position focused' }),
      ],
    },
    {
      label: 'Trim sample',
      note: 'with a trim handle focused',
      feature: 'crowd',
      rows: [
        row('Move a trim edge by 0.1 seconds', ARROWS),
        row('Move a trim edge by 0.01 seconds', k('Shift ←', 'Shift →', 'Shift ↑', 'Shift ↓')),
        row('Move a trim edge by 1 second', k('Page Up', 'Page Down')),
        row('Move to a trim limit', k('Home', 'End')),
      ],
    },
  ],
  Cuts: [
    {
      label: 'Playback',
      rows: [
        row('Play or pause', k('Space')),
        row('Full screen program', k('F', 'Esc'), { note: 'Outside Reframe' }),
        row('Compare without the LUT', k('L'), { note: 'Press again to turn it back on' }),
        row('Switch camera', k('1', '9'), { range: true, note: 'Live while playing, on the selected cut when stopped' }),
      ],
    },
    {
      label: 'Editing',
      rows: [
        row('Set In or Out', k('I', 'O')),
        row('Clear In and Out', k('Alt X')),
        row('Undo or redo', UNDO_REDO),
        row('Remove the selected cut', k('Backspace', 'Delete'), { note: 'When stopped, except the first cut' }),
        row('Slow zoom in or out on a cut', k('Z', 'X'), { note: 'Press again to remove it' }),
        row('More or less zoom', k('+', '=', '−'), { note: 'On a cut with zoom' }),
        row('Blade or select tool', k('C', 'V', 'Esc'), { note: 'Esc returns to select' }),
      ],
    },
    {
      label: 'Timeline',
      rows: [
        row('Previous or next cut', LR, { note: 'With a cut focused' }),
        row('Select or clear a cut', k('Enter'), { note: 'With a cut focused' }),
        row('Zoom', [], { gestures: ['Scroll'] }),
        row('Pan', [], { gestures: ['Shift Scroll'] }),
        row('Move a cut edge without snapping', [], { gestures: ['Shift Drag'] }),
        row('Add a cut on a camera lane', [], { gestures: ['Double-click'], note: 'With the select tool' }),
      ],
    },
    {
      label: 'Layout and color',
      rows: [
        row('Reorder a look', k('Alt ↑', 'Alt ↓'), { note: 'With its reorder handle focused' }),
        row('Resize the inspector', LR, { note: 'With its edge focused; Shift uses larger steps' }),
        row('Move to an inspector width limit', k('Home', 'End'), { note: 'With its edge focused' }),
        row('Toggle the inspector width', k('Enter'), { gestures: ['Double-click'], note: 'With its edge focused' }),
        row('Resize the wall and Program', LR, { note: 'With the divider focused; Shift uses larger steps' }),
        row('Move to a split limit', k('Home', 'End'), { note: 'With the divider focused' }),
        row('Reset the split', k('Enter'), { gestures: ['Double-click'], note: 'With the divider focused' }),
      ],
    },
    {
      label: 'Reframe',
      note: 'while it is open on the Program',
      rows: [
        row('Open or close Reframe', k('R', 'Esc'), { note: 'R opens, Esc leaves Level first' }),
        row('Move the image', ARROWS, { note: 'Hold Shift for bigger steps' }),
        row('Rotate', k('[', ']'), { note: 'AltGr is supported on Italian keyboards' }),
        row('Previous or next reframe', [[','], ['.']]),
        row('Show before', k('B'), { note: 'Press again to return' }),
        row('Camera or this cut', k('T'), { note: 'When a cut can be reframed' }),
        row('Level the horizon', k('G'), { note: 'With a still image, when stopped' }),
        row('Adjust a Reframe value', ARROWS, { note: 'With its value focused; Shift uses larger steps' }),
        row('Type a Reframe value', k('Enter'), { note: 'With its value focused' }),
        row('Rotate with the pointer', [], { gestures: ['Alt Drag'] }),
        row('Scale', [], { gestures: ['Scroll'] }),
      ],
    },
  ],
  Export: [
    {
      label: 'Framing',
      rows: [
        row('Move the fixed frame', ARROWS, { note: 'With the frame focused, along its movable axis' }),
        row('Undo the last framing change', k('Ctrl Z')),
      ],
    },
  ],
};

/** The page's groups as shown: without a feature, its groups are left out and its notes dropped. */
export function shortcutGroups(page: ShortcutPage, features: { crowd: boolean }): ShortcutGroup[] {
  return SHORTCUTS[page]
    .filter((g) => !g.feature || features[g.feature])
    .map((g) => ({
      ...g,
      rows: g.rows.map((r) => (r.noteFeature && !features[r.noteFeature] ? { ...r, note: undefined } : r)),
    }));
}

/** Glyphs drawn as symbols; the other keys are words or letters. */
export const KEY_GLYPHS = ['←', '→', '↑', '↓'];

/** The panel's page for the active tab: the tab when it is one of the pages, else General. */
export function shortcutPageFor(tab: string | null): ShortcutPage {
  return SHORTCUT_PAGES.includes(tab as ShortcutPage) ? (tab as ShortcutPage) : 'General';
}
