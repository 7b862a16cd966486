// The tour's chapters and moments. Steps whose texts depend on settings are functions of them,
// resolved when the step shows.
import type { TourTarget } from './targets';

export interface TourSettings {
  crowd: boolean;
  reframe: boolean;
}

export interface Step {
  target: TourTarget | null;
  title: string;
  body: string;
  special?: 'folder-tree';
  revealSection?: boolean;
}

export type StepSource = Step | ((s: TourSettings) => Step);

export interface Chapter {
  id: string;
  kind: 'chapter' | 'moment';
  pose: string;
  steps: readonly StepSource[];
}

const s = (target: TourTarget | null, title: string, body: string, extra: Partial<Step> = {}): Step => ({ target, title, body, ...extra });

const colorStep = ({ reframe }: TourSettings): Step =>
  reframe
    ? s('cuts.color', 'Reframe and Color', 'This opens Reframe and Color. Convert cameras to Rec.709, add looks for the project. Press L to compare.')
    : s('cuts.color', 'Color', 'Color opens a side panel. Pick a camera, convert it to Rec.709, add looks for the project. Press L to compare.');
const headerStep = ({ reframe }: TourSettings): Step =>
  s(
    'cuts.header',
    'The selected cut',
    reframe
      ? 'Select a shot to change its camera or zoom, Reframe it or Remove it. The slider zooms the timeline.'
      : 'Select a shot to change its camera or zoom, or Remove it. The slider zooms the timeline.',
  );
const mixAuto = s('mix.auto', 'Auto mix', "I fit each camera and room mic to the DJ feed and its preset reads Fitted to this mic. Your tweaks stay.", { revealSection: true });

export const CHAPTERS: readonly Chapter[] = [
  {
    id: 'start', kind: 'chapter', pose: 'wave', steps: [
      s(null, "Hey. I'm Ruxo.", "I turn a multicamera DJ set into a synced edit for Premiere or Resolve. I'll guide you through each page once."),
      s(null, "You're a beta tester", "Officially. I'm fresh out of a private beta, tested on real shows, but I'm not perfect yet."),
      s('start.report', 'Report a bug', "If something breaks, press Report a bug. I'll attach the logs and the context."),
      s('start.create', 'Create or open', 'New project makes a folder for this show with its .qn file inside; Open project opens one you already have.'),
      s(null, 'Recent projects', "Your recent projects live here. If a .qn file has moved, use Locate and I'll pick it up again."),
      s('start.library', 'Reference library', 'Import your albums once. I use them in Banger detection to name the tracks in every set.'),
      s('start.tutorial', 'This tour', 'Press Tutorial whenever you want me to show you around again.'),
    ],
  },
  {
    id: 'ingest', kind: 'chapter', pose: 'peek', steps: [
      s(null, 'Import', 'Bring in camera cards or link folders. I never change your original clips.'),
      s('ingest.dropzones', 'Cards detected', 'I spot the cards you plug in. Preview the clips, check the size and choose Import when one belongs here.'),
      s('ingest.listen', 'Listen for cards', 'I import the newest session on recognized cards; mixed cards with two devices wait for your choice.'),
      s('ingest.drives', 'External drives', "Import… lists a drive's folders and I flag those already in the project. Then Link selected or Copy selected."),
      s('ingest.manual', 'Choose files', 'Choose a camera folder to link, or choose clips to copy into a new camera folder.'),
      s('topbar.media', 'Media', 'Open Media, use Locate or Locate all offline on any folder, then review name and size matches before Relink.'),
      s(null, 'Your project on disk', 'Copied cards go to raw/ beside the .qn file; folders you link stay where they are and are never written to.', { special: 'folder-tree' }),
      s(null, 'Next step', "Once your sources are in, open Sync and I'll line them up to the DJ feed."),
    ],
  },
  {
    id: 'ingest.first-camera', kind: 'moment', pose: 'peek', steps: [
      s('ingest.camera-row', 'Your first camera', 'This card is now a camera lane. Reorder the lanes the way you want them in Sync and Export.'),
      s('ingest.camera-name', 'Rename', 'Click the name or model to give this camera the label you want in the edit.'),
      s('ingest.camera-xray', 'Preview', 'Click the thumbnail to check a clip from this camera.'),
      s('ingest.destination', 'Import destination', 'I copy cards here, to raw/ by default. Change picks another folder for the next cards.'),
      s('ingest.eject', 'Safe eject', "Eject the card once I've verified its copy. You can also pause a copy, eject the card and Resume later."),
    ],
  },
  {
    id: 'setlist', kind: 'chapter', pose: 'phones', steps: [
      ({ crowd }) =>
        s(null, 'Audio', crowd
          ? 'One mix engine, one waveform and one Play control, with Mix, Bangers and Crowd below.'
          : 'One mix engine, one waveform and one Play control, with Mix and Bangers below.'),
      s('audio.deckline', 'DJ feed', 'Choose the DJ feed here. Auto means I recognized it; I only ask when the choice is uncertain.'),
      s('setlist.timeline', 'The strip', 'Play or seek on the single waveform; the title beside Play follows the track under the playhead.'),
      ({ crowd }) =>
        crowd
          ? s('mix.sections', 'Three sections', 'Switch between Mix, Bangers and Crowd while the same waveform and playback stay in view.')
          : s('mix.sections', 'Two sections', 'Switch between Mix and Bangers while the same waveform and playback stay in view.'),
      mixAuto,
      s('mix.console', 'The Mix console', 'Shape the channels that feed your mix and enable a quiet camera mic when you need it.'),
      s('mix.channel', 'Shape a channel', 'Set its role, gain and preset; a recorder can become the DJ feed here.'),
      s('mix.advanced', 'Advanced controls', "Open a channel's curve to set mute, trim, limiter and EQ bands."),
      s('mix.primary', 'Primary feed', 'Use the star to choose which channel I build the mix around.'),
      s('mix.render', 'Render the mix', 'I render the enabled channels as separate stems, plus a mixed file for Export.'),
    ],
  },
  {
    id: 'crowd', kind: 'chapter', pose: 'phones', steps: [
      s('mix.crowd', 'Crowd', 'Set the intensity. Auto boost lets me place boosts on strong drops; Shuffle all varies the untouched ones.'),
      s('crowd.strip-layers', 'Crowd on the strip', 'Light blue marks real crowd moments, orange marks boosts, and a drop tick lets you place a boost with a click.'),
      s('crowd.timeline', 'Edit a boost', 'Click an orange boost to shape its timing and level, audition it or change its sample.'),
      s('crowd.find', 'Find crowd', 'Choose a Crowd mic and press Scan. I look for real cheers in the recording.'),
      s('crowd.moments', 'Moments found', 'Filter Cheer, Singing and Applause, then Save a moment once to share it through the library.'),
      s('crowd.library', 'Library', 'Reuse samples across shows; adjust Music removal or press Remove music when needed.'),
      s('crowd.trim', 'Trim a sample', 'Choose Trim on a sample to open Trim sample and set its window on the waveform.'),
      s('crowd.generate', 'Generate a crowd clip', 'Generate a crowd clip and I build it from your library, ready for your edit.'),
    ],
  },
  {
    id: 'bangers', kind: 'chapter', pose: 'phones', steps: [
      s('bangers.detect', 'Banger detection', 'Choose reference albums, then Detect bangers or Rescan. I name the tracks and find their drops.'),
      s('bangers.library', 'Reference library', 'Choose which albums I compare with this set in the narrow Reference library panel.'),
      s('bangers.results', 'Tracklist', 'Review the tracklist in two columns. Remove a wrong match from its row; restore it from Removed.'),
      s('bangers.drops', 'Drops on the strip', 'Dashed lines on the waveform mark each drop I found in the set.'),
    ],
  },
  {
    id: 'cuts', kind: 'chapter', pose: 'chef', steps: [
      s(null, 'Cuts', 'Let Ruxo cook. I cut an edit on the beat; review my camera choices before it goes to your editor.'),
      s('cuts.grid', 'Camera views', "Watch cameras in sync. Link cameras with the same framing from each camera's menu so zooms never clash."),
      colorStep,
      s('cuts.generate', 'Let Ruxo cook', 'I cut right away with your settings. Press again for a new take. The gear beside it opens the settings.'),
      s('cuts.timeline', 'The cut timeline', 'Select a shot, move a boundary or cut with 1 to 9. Z and X zoom, I and O set In and Out, Alt+X clears them.'),
      headerStep,
      s('cuts.zoom', 'Views', 'Switch between Multicam, Program and Split. Drag the Split divider. Press F for a full screen program.'),
      s('cuts.sequences', 'Sequences', 'Create a full set, work area or sequence named by track and Drop number; each goes to Premiere or Resolve.'),
      s('cuts.proxies', 'Proxies', 'This count says how many cameras have a proxy. I prepare the rest, or find yours and the ones Premiere made.'),
    ],
  },
  { id: 'cuts.new-033', kind: 'moment', pose: 'chef', steps: [colorStep, headerStep] },
  { id: 'setlist.new-033', kind: 'moment', pose: 'phones', steps: [mixAuto] },
  {
    id: 'setlist.first-matches', kind: 'moment', pose: 'phones', steps: [
      s('setlist.match-row', 'A match', 'I found this one. Check the track, artist and confidence.'),
      s('setlist.pin', 'Fix a position', "Move a track's pin if I started it at the wrong point in the set."),
      s('setlist.player', 'Listen', 'Use the shared Play control to compare the match with the live mix.'),
    ],
  },
  {
    id: 'setlist.first-render', kind: 'moment', pose: 'phones', steps: [
      s('mix.render', 'Mix rendered', 'Done. The mix and the enabled channel stems are ready for Export.'),
      s('mix.render-reveal', 'Find the files', 'Reveal the rendered files in the file manager or continue to Export to bring them into your edit.'),
    ],
  },
  {
    id: 'sync', kind: 'chapter', pose: 'lineup', steps: [
      s(null, 'Sync', "I line up every camera and recording to the DJ feed. No timecode, even when a camera's clock is wrong."),
      s('sync.fps', 'Timeline fps', 'Check the frame rate I picked from your footage before I place the clips.'),
      s('sync.run', 'Sync cameras', 'Press Sync cameras and follow me through decoding, matching and placement.'),
      s('sync.timeline', 'The timeline', 'Lanes form as clips arrive. Each clip shows how I placed it; an eye and a moving trace mark those to review.'),
      s('sync.outofset', 'Out of set', 'I park the clips that do not belong to the set. Place them later if you want them.'),
      s(null, 'Cameras with no sound', 'For a camera with no sound, film a running stopwatch first. I read it and ask which recording it is.'),
      s(null, 'Next step', "Review the clips I wasn't sure about, then open Audio to identify tracks and build your mix."),
    ],
  },
  {
    id: 'sync.first-results', kind: 'moment', pose: 'lineup', steps: [
      s('sync.status', 'The verdict', 'Here is how many clips I accepted, how many need review and how many I parked.'),
      s('sync.review-clip', 'Review a clip', 'Open a clip marked with the eye. L·R plays the reference left, the clip right. Nudge it by frames.'),
      s('sync.lanes-audio', 'Audio lanes', 'Audio lanes align like video lanes. Review each recording against the reference.'),
      s('sync.run', 'Sync again', "Sync cameras keeps what's placed and works only on what's new. Full sync, in the menu, starts over."),
    ],
  },
  {
    id: 'export', kind: 'chapter', pose: 'run', steps: [
      s(null, 'Export', 'I turn your synced edit into a project for Premiere or DaVinci Resolve.'),
      s('export.run', 'Export for Premiere', 'I build a real multicam with your cuts on V1, zoom, camera color, mix levels and track markers.'),
      s('export.render', 'Render videos', "Choose sequences, formats and quality. For formats other than 16:9, drag each camera's frame in Framing."),
      s(null, 'Your delivery', 'When I finish, reveal the files in the file manager and open them in Premiere or Resolve.'),
      s(null, "That's the whole flow", 'Follow Import, Sync, Audio, Cuts and Export and the show is delivered. Press Tutorial to see me again.'),
    ],
  },
];

/** Chapter ↔ its paired moment. */
export const PAIRS: Readonly<Record<string, string>> = { cuts: 'cuts.new-033', setlist: 'setlist.new-033' };
export const pairedChapter = (moment: string): string | undefined => Object.keys(PAIRS).find((c) => PAIRS[c] === moment);

export const chapterById = (id: string): Chapter | undefined => CHAPTERS.find((c) => c.id === id);

export const resolveStep = (src: StepSource, settings: TourSettings): Step => (typeof src === 'function' ? src(settings) : src);

/** The tab → chapter map of the frame's triggers. */
export const TAB_CHAPTERS: Readonly<Record<string, string>> = { Import: 'ingest', Audio: 'setlist', Sync: 'sync', Cuts: 'cuts', Export: 'export' };

export const FOLDER_TREE_ROWS = (project: string): readonly { name: string; note: string; indent?: boolean }[] => [
  { name: `${project}.qn`, note: 'the project file: double-click it in the file manager to open the project' },
  { name: 'raw/', note: 'where Import copies your cards (Import destination)' },
  { name: '<CAMERA>/', note: 'one folder per camera copied from a card', indent: true },
  { name: 'Proxies/', note: 'light preview copies for smooth playback, one folder per camera' },
  { name: 'audio-mix/', note: 'the rendered mix and its stems' },
  { name: 'premiere/', note: 'the XML and project files for Premiere: your delivery' },
  { name: 'davinci/', note: 'the timelines and camera LUTs for DaVinci Resolve' },
  { name: 'renders/', note: 'the videos from Render videos' },
  { name: '.qn-cache/', note: 'hidden cache: waveforms, sync, thumbnails (safe to delete, rebuilt when needed)' },
];
