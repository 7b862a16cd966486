// Every tour target id that an element may carry in `data-tour`: screens mark their elements
// through `tourTarget` so that a misspelt id does not compile.
export type TourTarget =
  | 'start.report' | 'start.create' | 'start.library' | 'start.tutorial'
  | 'ingest.dropzones' | 'ingest.listen' | 'ingest.drives' | 'ingest.manual' | 'topbar.media'
  | 'ingest.camera-row' | 'ingest.camera-name' | 'ingest.camera-xray' | 'ingest.destination' | 'ingest.eject'
  | 'audio.deckline' | 'setlist.timeline' | 'mix.sections' | 'mix.auto' | 'mix.console' | 'mix.channel'
  | 'mix.advanced' | 'mix.primary' | 'mix.render' | 'mix.render-reveal'
  | 'mix.crowd' | 'crowd.strip-layers' | 'crowd.timeline' | 'crowd.find' | 'crowd.moments' | 'crowd.library' | 'crowd.trim' | 'crowd.generate'
  | 'bangers.detect' | 'bangers.library' | 'bangers.results' | 'bangers.drops'
  | 'cuts.grid' | 'cuts.color' | 'cuts.generate' | 'cuts.timeline' | 'cuts.header' | 'cuts.zoom' | 'cuts.sequences' | 'cuts.proxies'
  | 'setlist.match-row' | 'setlist.pin' | 'setlist.player'
  | 'sync.fps' | 'sync.run' | 'sync.timeline' | 'sync.outofset' | 'sync.status' | 'sync.review-clip' | 'sync.lanes-audio'
  | 'export.run' | 'export.render';

/** The attribute that marks an element as a tour target. */
export const tourTarget = (id: TourTarget) => ({ 'data-tour': id });
