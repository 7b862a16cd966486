// The tour card: dims the page except its target, and explains one step.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { revealProject } from '../api/client';
import { holdModal } from '../kit/focus';
import { ownsArrows, topMostDialog } from '../kit/dom';
import { Mascot } from '../screens/home/room/Mascot';
import { FOLDER_TREE_ROWS, type Chapter, type Step } from './chapters';
import { placeCard, holeClipPath, CARD_WIDTH, type Box } from './placement';
import { findTarget } from './findTarget';
import type { ScrollMemory } from './scrollMemory';
import './tour.css';
import { useWindowListener } from '../kit/listen';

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

export function TourCard(props: {
  chapter: Chapter;
  step: Step;
  index: number;
  project: string | null;
  /** scrolls the target into view and keeps what it moved */
  scrolls: ScrollMemory;
  onNext: () => void;
  onBack: () => void;
  onExit: () => void;
  onMissing: () => void;
}) {
  const { chapter, step, index, project, scrolls, onNext, onBack, onExit, onMissing } = props;
  const cardRef = useRef<HTMLDivElement>(null);
  const [target, setTarget] = useState<HTMLElement | null>(null);
  const [box, setBox] = useState<Box | null>(null);
  const [height, setHeight] = useState<number | null>(null);
  const [viewport, setViewport] = useState({ width: window.innerWidth, height: window.innerHeight });
  const count = chapter.steps.length;
  const last = index + 1 >= count;

  useEffect(() => holdModal('tour'), []);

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
    setTarget(el);
    // onMissing is stable for a step
    // eslint-disable-next-line react-hooks/exhaustive-deps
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
  }, [target]);

  useEffect(() => {
    cardRef.current?.querySelector<HTMLButtonElement>('.tour-next')?.focus();
  }, []);

  // capture: the page's own key handlers stop some keys before they bubble up
  useWindowListener(
    'keydown',
    (e) => {
      if (!cardRef.current || topMostDialog() !== cardRef.current) return;
      const focus = document.activeElement;
      // the card's own buttons leave the arrows to the tour
      const owned = ownsArrows(focus) && !(focus instanceof HTMLButtonElement && cardRef.current.contains(focus));
      if (e.key === 'Escape') onExit();
      else if (e.key === 'ArrowRight' && !owned) onNext();
      else if (e.key === 'ArrowLeft' && !owned) onBack();
      else if (e.key === 'Enter' && !(focus instanceof HTMLButtonElement)) onNext();
      else return;
      e.preventDefault();
      e.stopPropagation();
    },
    true,
  );

  if (step.target !== null && !target) return null;
  const place = placeCard(step.target === null ? null : box, viewport, height);
  return (
    <div className="tour-layer">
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
        role="dialog"
        aria-modal="true"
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
          <button type="button" className="primary tour-next" onClick={onNext}>
            {last ? 'Done' : 'Next'}
          </button>
        </div>
      </div>
    </div>
  );
}
