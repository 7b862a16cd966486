// The frame's tour triggers: the chapter of the tab shown, its paired moment when the page's
// sections change, the first camera's moment, and the crowd chapter's end when the feature goes.
import { useEffect, useLayoutEffect, useRef } from 'react';
import { PAIRS, TAB_CHAPTERS } from './chapters';
import { useTour } from './TourProvider';

export function useFrameTour(opts: { project: string | null; tab: string | null; cameras: number; importing: boolean; crowd: boolean }) {
  const { project, tab, cameras, importing, crowd } = opts;
  const tour = useTour();
  const tourRef = useRef(tour);
  // the effects below run after this one in each commit and so read the tour of their render
  useLayoutEffect(() => {
    tourRef.current = tour;
  });

  useEffect(() => {
    tourRef.current.setProject(project);
  }, [project]);

  useEffect(() => {
    const chapter = project && tab ? TAB_CHAPTERS[tab] : undefined;
    if (!chapter) return;
    const t = tourRef.current;
    if (!t.hasSeen(chapter)) {
      t.autoStartChapter(chapter);
      return;
    }
    const moment = PAIRS[chapter];
    if (!moment) return;
    t.queueMoment(moment);
    // the page's sections change: try again, once per animation frame
    let frame = 0;
    const screen = document.querySelector('.screens') ?? document.body;
    const observer = new MutationObserver(() => {
      if (!frame) frame = requestAnimationFrame(() => ((frame = 0), tourRef.current.queueMoment(moment)));
    });
    observer.observe(screen, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-tour', 'data-section-hidden'] });
    return () => {
      observer.disconnect();
      if (frame) cancelAnimationFrame(frame);
    };
  }, [project, tab]);

  const last = useRef<{ project: string | null; n: number }>({ project: null, n: 0 });
  useEffect(() => {
    const seen = last.current;
    if (project && seen.project === project && seen.n === 0 && cameras > 0 && !importing) tourRef.current.queueMoment('ingest.first-camera');
    last.current = { project, n: cameras };
  }, [project, cameras, importing]);

  useEffect(() => {
    if (!crowd && tour.active === 'crowd') tour.exit();
  }, [crowd, tour]);
}
