// The tour's layer and its card: one modal of the page's stack while a chapter runs, in which
// each step's card dims the page except its target and explains the step.
import { useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from 'react';
import { revealProject } from '../api/client';
import { ownsArrows } from '../kit/dom';
import { MODAL_PANEL, topLayer, useLayer } from '../kit/layers';
import { useWindowListener } from '../kit/listen';
import { Mascot } from '../screens/home/room/Mascot';
import { FOLDER_TREE_ROWS, type Chapter, type Step } from './chapters';
import { placeCard, holeClipPath, CARD_WIDTH, type Box } from './placement';
import { findTarget } from './findTarget';
import type { ScrollMemory } from './scrollMemory';
import './tour.css';

function FolderTree({ project }: { project: string }) {
  return (
    <div className="tour-folder-tree">
      <div className="tour-folder-head">{project} folder</div>
      <ul>
        {FOLDER_TREE_ROWS(project).map((r) => (
          <li key={r.name} className={r.indent ? 'indent' : undefined}>
            <code>{r.name}</code> <span>{r.note}</span>
          </li>
        ))}
      </ul>
      <button type="button" onClick={() => revealProject(project).catch((e) => console.error('[tour] reveal failed:', e))}>
        Open project folder
      </button>
    </div>
  );
}

/**
 * The tour's layer, from a chapter's first card to its last: Escape ends the chapter, the arrow
 * keys and Enter move between the steps, and once it ends the focus goes back to the control the
 * user was on. `card` and `next` are the card of the step shown and its Next button.
 */
export function TourLayer(props: {
  card: RefObject<HTMLDivElement | null>;
  next: RefObject<HTMLButtonElement | null>;
  onNext: () => void;
  onBack: () => void;
  onExit: () => void;
  children: ReactNode;
}) {
  const { card, next, onNext, onBack, onExit, children } = props;
  const root = useRef<HTMLDivElement>(null);
  const layer = useLayer(card, { modal: true, backdrop: root, initialFocus: next, onEscape: onExit });

  // capture: the page's own key handlers stop some keys before they bubble up
  useWindowListener(
    'keydown',
    (e) => {
      const panel = card.current;
      if (!panel || !layer.current || topLayer() !== layer.current) return;
      const focus = document.activeElement;
      // the card's own buttons leave the arrows to the tour
      const owned = ownsArrows(focus) && !(focus instanceof HTMLButtonElement && panel.contains(focus));
      if (e.key === 'ArrowRight' && !owned) onNext();
      else if (e.key === 'ArrowLeft' && !owned) onBack();
      else if (e.key === 'Enter' && !(focus instanceof HTMLButtonElement)) onNext();
      else return;
      e.preventDefault();
      e.stopPropagation();
    },
    true,
  );

  return (
    <div ref={root} className="tour-layer">
      {children}
    </div>
  );
}

/** One step's card, drawn in the tour's layer once its target is found; Next takes the focus. */
export function TourCard(props: {
  chapter: Chapter;
  step: Step;
  index: number;
  project: string | null;
  /** scrolls the target into view and keeps what it moved */
  scrolls: ScrollMemory;
  card: RefObject<HTMLDivElement | null>;
  next: RefObject<HTMLButtonElement | null>;
  onNext: () => void;
  onBack: () => void;
  onExit: () => void;
  onMissing: () => void;
}) {
  const { chapter, step, index, project, scrolls, card: cardRef, next, onNext, onBack, onExit, onMissing } = props;
  const [target, setTarget] = useState<HTMLElement | null>(null);
  const [box, setBox] = useState<Box | null>(null);
  const [height, setHeight] = useState<number | null>(null);
  const [viewport, setViewport] = useState({ width: window.innerWidth, height: window.innerHeight });
  const count = chapter.steps.length;
  const last = index + 1 >= count;
  const drawn = step.target === null || target !== null;

  // the target is resolved once per step; later passes only measure it again
  useLayoutEffect(() => {
    if (step.target === null) return;
    const el = findTarget(step.target, step.revealSection);
    if (!el) {
      console.warn(`[tour] Skipping ${chapter.id}: unresolved target ${step.target}`);
      onMissing();
      return;
    }
    scrolls.reveal(el);
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the target is an element of the committed page (often another screen's), found only once this step is committed
    setTarget(el);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- onMissing is stable for a step
  }, []);

  useLayoutEffect(() => {
    let frame = 0;
    const measure = () => {
      frame = 0;
      setViewport({ width: window.innerWidth, height: window.innerHeight });
      if (target) {
        const r = target.getBoundingClientRect();
        setBox({ x: r.left, y: r.top, width: r.width, height: r.height });
      }
      if (cardRef.current) setHeight(cardRef.current.getBoundingClientRect().height);
    };
    const request = () => {
      if (!frame) frame = requestAnimationFrame(measure);
    };
    measure();
    window.addEventListener('resize', request);
    window.addEventListener('scroll', request, { capture: true, passive: true });
    return () => {
      if (frame) cancelAnimationFrame(frame);
      window.removeEventListener('resize', request);
      window.removeEventListener('scroll', request, { capture: true });
    };
  }, [target, cardRef]);

  // every step's card, once drawn, has the focus on its Next, so Enter walks on
  useLayoutEffect(() => {
    if (drawn) next.current?.focus();
  }, [drawn, next]);

  if (!drawn) return null;
  const place = placeCard(step.target === null ? null : box, viewport, height);
  return (
    <>
      <div className="tour-dim" style={place.highlight ? { clipPath: holeClipPath(place.highlight, viewport) } : undefined} />
      {place.highlight && (
        <div
          className="tour-highlight"
          style={{ left: place.highlight.x, top: place.highlight.y, width: place.highlight.width, height: place.highlight.height }}
        />
      )}
      <div
        ref={cardRef}
        className="tour-card"
        {...MODAL_PANEL}
        aria-label="Tutorial"
        style={{ top: place.top, left: place.left, width: CARD_WIDTH }}
        data-chapter={chapter.id}
      >
        <div className="tour-bust">
          <Mascot pose={chapter.pose} size={56} />
        </div>
        <h2>{step.title}</h2>
        <p>{step.body}</p>
        {step.special === 'folder-tree' && project && <FolderTree project={project} />}
        <div className="tour-foot">
          <span className="tour-count">
            {index + 1} / {count}
          </span>
          <span className="spacer" />
          <button type="button" className="link" onClick={onExit}>
            Skip section
          </button>
          {index > 0 && (
            <button type="button" onClick={onBack}>
              Back
            </button>
          )}
          <button ref={next} type="button" className="primary tour-next" onClick={onNext}>
            {last ? 'Done' : 'Next'}
          </button>
        </div>
      </div>
    </>
  );
}
