// What a camera cell draws over its picture: the identity chip, the badge, the zoom link and
// the cell's menu, and the program view's tag. In native mode every piece is a hole while it
// is shown, so the wall above the page leaves it uncovered.
import { useEffect, useRef, useState, type ReactNode, type RefObject } from 'react';
import { ArrowClockwise, ArrowCounterClockwise, ArrowsOut, DotsThree, Info, Warning } from '../kit/icons';
import { cutsProxyAttach, revealCutsClip, rotateCutsClip } from '../api/client';
import { errorText } from '../api/errors';
import { pickVideoFile } from '../api/pickers';
import { FitText } from '../kit/FitText';
import { useMenuButton } from '../kit/menu';
import { useWallHole } from '../wall/holes';
import type { Badge, CellNote, Tone } from './cellTexts';
import { unsupportedFormat } from './cellTexts';
import { cameraColour, digitOnPhase, type SizeClass } from './gridGeometry';
import { busyControl, unavailableControl } from '../kit/busy';

export type ZoomLetter = 'A' | 'B' | 'C' | 'D';
export type Framing = 'Wide' | 'Mid' | 'Tight';
export interface ZoomLink {
  letter: ZoomLetter;
  framing: Framing | null;
}

export const OPENING_BADGE_DELAY_MS = 600;

/** An element the native wall leaves uncovered while it is shown; `elRef` names it to its owner. */
function Hole({ native, className, children, as = 'div', elRef, ...rest }: { native: boolean; className: string; children?: ReactNode; as?: 'div' | 'span'; elRef?: RefObject<HTMLElement | null> } & Record<string, unknown>) {
  const own = useRef<HTMLElement>(null);
  const ref = elRef ?? own;
  useWallHole(ref, native);
  const Tag = as;
  return (
    <Tag ref={ref as never} className={className} {...rest}>
      {children}
    </Tag>
  );
}

export function ColourKey({ order }: { order: number }) {
  const colour = cameraColour(order);
  if (order >= 9) return <span className="cam-key swatch" style={{ background: colour }} aria-hidden="true" />;
  return (
    <span className={`cam-key ${digitOnPhase(colour) ? 'on-phase' : 'primary'}`} style={{ background: colour }} aria-hidden="true">
      {order + 1}
    </span>
  );
}

export function zoomChipText(z: ZoomLink): string {
  return z.framing ? `${z.letter} · ${z.framing}` : z.letter;
}

function ZoomChip({ link }: { link: ZoomLink | null | undefined }) {
  if (!link) return null;
  return (
    <span className="cam-zoomchip" title={`Zoom link ${link.letter}${link.framing ? `, ${link.framing}` : ''}`}>
      {zoomChipText(link)}
    </span>
  );
}

/** What a click on a cell does: cut to it while playing, give it the selected cut, or pick it for grading. */
export type ClickMeaning = 'cut' | 'give' | 'grade' | null;
export const GRADE_HINT = 'Click a camera to grade it';

export interface ChipProps {
  native: boolean;
  order: number;
  name: string;
  shortName: string;
  size: SizeClass;
  onAir: boolean;
  zoomLink?: ZoomLink | null;
  /** what a click on the cell means; null when cells are not clickable */
  clickMeaning?: ClickMeaning;
  onClick?: () => void;
}

export function IdentityChip(p: ChipProps) {
  const hasKey = p.order < 9;
  const name = p.size === 'l' && hasKey ? p.name : p.size === 's' ? null : p.shortName;
  const content = (
    <>
      <ColourKey order={p.order} />
      {name && <FitText text={name} title={null} />}
      <ZoomChip link={p.zoomLink} />
      {p.onAir && p.size === 'l' && <span className="cam-onair">On air</span>}
    </>
  );
  const ref = useRef<HTMLElement>(null);
  useWallHole(ref, p.native);
  if (p.clickMeaning) {
    const label = p.clickMeaning === 'grade' ? p.name : `${p.clickMeaning === 'give' ? 'Give the selected cut to' : 'Cut to'} ${p.name}${p.onAir ? ' (on air)' : ''}`;
    const title = p.clickMeaning === 'grade' ? GRADE_HINT : hasKey ? `${label} (key ${p.order + 1})` : label;
    return (
      <button ref={ref as never} type="button" className="cam-chip" aria-label={label} title={title} onClick={p.onClick}>
        {content}
      </button>
    );
  }
  return (
    <span ref={ref as never} className="cam-chip" title={p.name}>
      {content}
    </span>
  );
}

/** The cell's badge: icon and (size "l") label; "Opening" only after 600 ms. */
export function CellBadge({ badge, size, native }: { badge: Badge | null; size: SizeClass; native: boolean }) {
  const [late, setLate] = useState(false);
  const delayed = !!badge?.delayed;
  // each delayed badge waits its own 600 ms: an earlier one's lateness is dropped while rendering
  const [lateFor, setLateFor] = useState(delayed);
  if (lateFor !== delayed) {
    setLateFor(delayed);
    setLate(false);
  }
  useEffect(() => {
    if (!delayed) return;
    const t = setTimeout(() => setLate(true), OPENING_BADGE_DELAY_MS);
    return () => clearTimeout(t);
  }, [delayed]);
  if (!badge || (badge.delayed && !late)) return null;
  // drawn icons: no font of the window may have ⓘ or ⚠
  const icon = badge.tone === 'error' ? <Warning aria-hidden="true" weight="bold" /> : badge.tone === 'warning' ? <span aria-hidden="true">!</span> : <Info aria-hidden="true" weight="bold" />;
  return (
    <Hole native={native} className={`cam-badge ${badge.tone}`} title={badge.tooltip} role="status" aria-label={badge.label}>
      {icon}
      {size === 'l' && <span>{badge.label}</span>}
    </Hole>
  );
}

export const ZOOM_LINK_HELP = 'Cameras with the same letter never zoom in opposite directions back to back.';
export const FRAMING_HELP = 'Wider to tighter zooms in across the cut. Tighter to wider zooms out.';

export interface ProxyState {
  /** "Queued", "Generating proxy…", or null */
  status: string | null;
  /** the camera's volume is disconnected */
  offline?: boolean;
  jobInLane?: boolean;
  readingProxy?: boolean;
}

/** Why "Generate proxy" is off, null when it can run. */
export function generateProxyBlock(clip: string, s: ProxyState): string | null {
  if (unsupportedFormat(clip)) return 'no encoder reads .braw/.r3d: attach a proxy you already have';
  if (s.offline) return 'the volume is disconnected: reconnect it first';
  if (s.jobInLane) return 'a proxy job is already in the lane for this camera';
  if (s.readingProxy) return 'this cell is already reading a proxy';
  return null;
}

export interface MenuProps {
  native: boolean;
  project: string;
  deviceId: string;
  name: string;
  clip: string | null;
  zoomLink?: ZoomLink | null;
  onZoomLink?: (link: ZoomLink | null) => void;
  proxy?: ProxyState;
  onGenerateProxy?: () => void;
  /** what the last command has to say changed (null: nothing) */
  onNote?: (n: CellNote | null) => void;
  /** the clip turned: the rotation the backend answered */
  onRotated?: (rotation: number) => void;
}

const ROTATING: CellNote = { tone: 'info', label: 'Rotating', text: 'rotating…', busy: true };

/** The cell's menu ("Commands for <name>"): rotate, reveal, proxies and the zoom link. */
export function CellMenu(p: MenuProps) {
  const menu = useMenuButton();
  // a turn runs: the menu, opened again, offers none
  const [busy, setBusy] = useState(false);
  useWallHole(menu.buttonRef, p.native);
  const clip = p.clip;
  const rotate = async (degrees: number) => {
    if (!clip) return;
    setBusy(true);
    p.onNote?.(ROTATING);
    try {
      const r = (await rotateCutsClip(p.project, p.deviceId, clip, degrees)) as { rotation?: unknown } | null;
      p.onNote?.(null);
      if (typeof r?.rotation === 'number' && Number.isFinite(r.rotation)) p.onRotated?.(r.rotation);
    } catch (e) {
      p.onNote?.({ tone: 'error', label: 'Rotate failed', text: errorText(e, 'could not rotate this clip') });
    } finally {
      setBusy(false);
    }
  };
  // the picker's failure is the attach's failure: both show as the cell's error note
  const attach = async () => {
    if (!clip) return;
    try {
      const { path } = await pickVideoFile(`Choose the proxy for ${clip}`);
      if (!path) return;
      const r = (await cutsProxyAttach(p.project, p.deviceId, clip, path)) as { warning?: string } | null;
      p.onNote?.(r?.warning ? { tone: 'warning', label: 'Proxy note', text: r.warning } : null);
    } catch (e) {
      p.onNote?.({ tone: 'error', label: 'Attach failed', text: errorText(e, 'could not attach that file') });
    }
  };
  const block = clip ? generateProxyBlock(clip, p.proxy ?? { status: null }) : null;
  const link = p.zoomLink ?? null;
  return (
    <>
      {/* no tooltip: the wall's, which it would inherit, showed over the menu it opens */}
      <button type="button" className="cam-menu-button" aria-label={`Commands for ${p.name}`} title="" {...menu.buttonProps}>
        <DotsThree aria-hidden="true" weight="bold" />
      </button>
      {menu.open && (
        <Hole native={p.native} className="cam-menu" aria-label={`Commands for ${p.name}`} title="" elRef={menu.menuRef} role={menu.menuProps.role} onKeyDown={menu.menuProps.onKeyDown} onClick={menu.menuProps.onClick}>
          <div className="row">
            <span>{busy ? 'rotating…' : 'Rotate'}</span>
            <button type="button" role="menuitem" aria-label="Rotate counter-clockwise" {...busyControl(busy, !clip)} onClick={() => void rotate(-90)}>
              <ArrowCounterClockwise aria-hidden="true" weight="bold" />
            </button>
            <button type="button" role="menuitem" aria-label="Rotate clockwise" {...busyControl(busy, !clip)} onClick={() => void rotate(90)}>
              <ArrowClockwise aria-hidden="true" weight="bold" />
            </button>
          </div>
          <button type="button" role="menuitem" {...unavailableControl(!clip)} onClick={() => clip && void revealCutsClip(p.project, p.deviceId, clip).catch(() => {})}>
            Reveal in file manager
          </button>
          <button type="button" role="menuitem" aria-haspopup="dialog" {...unavailableControl(!clip || !!block || !!p.proxy?.status)} title={block ?? undefined} onClick={p.onGenerateProxy}>
            {p.proxy?.status ?? 'Generate proxy'}
          </button>
          <button type="button" role="menuitem" {...unavailableControl(!clip)} onClick={() => void attach()}>
            Attach proxy…
          </button>
          {p.onZoomLink && (
            <>
              <div className="heading">Zoom link</div>
              <div className="row" role="group" aria-label="Zoom link" title={ZOOM_LINK_HELP}>
                <button type="button" aria-pressed={link === null} onClick={() => p.onZoomLink?.(null)}>
                  Off
                </button>
                {(['A', 'B', 'C', 'D'] as const).map((l) => (
                  <button key={l} type="button" aria-pressed={link?.letter === l} onClick={() => p.onZoomLink?.({ letter: l, framing: link?.letter === l ? link.framing : null })}>
                    {l}
                  </button>
                ))}
              </div>
              {link && (
                <>
                  <div className="heading">Framing</div>
                  <div className="row" role="group" aria-label="Framing" title={FRAMING_HELP}>
                    {(['Wide', 'Mid', 'Tight'] as const).map((f) => (
                      <button key={f} type="button" aria-pressed={link.framing === f} onClick={() => p.onZoomLink?.({ letter: link.letter, framing: link.framing === f ? null : f })}>
                        {f}
                      </button>
                    ))}
                  </div>
                </>
              )}
            </>
          )}
        </Hole>
      )}
    </>
  );
}

export interface ProgramTagProps {
  native: boolean;
  order: number;
  name: string;
  zoomLink?: ZoomLink | null;
  notes: { text: string; tone: Tone }[];
  /** the full-screen button's action; without it the button is not shown */
  onFullScreen?: () => void;
  colourLabel?: string;
}

export function ProgramTag(p: ProgramTagProps) {
  return (
    <>
      <Hole native={p.native} className="program-tag">
        <ColourKey order={p.order} />
        <span>{p.name}</span>
        <ZoomChip link={p.zoomLink} />
        {p.notes.map((n, i) => (
          <span key={i}>
            <span className="sep">·</span> <span className={`note ${n.tone}`}>{n.text}</span>
          </span>
        ))}
      </Hole>
      {/* an empty hole would blind the native wall: the actions are there only with something in them */}
      {(p.colourLabel || p.onFullScreen) && (
        <Hole native={p.native} className="program-actions">
          {p.colourLabel && <span title="Conversion and look on the program">{p.colourLabel}</span>}
          {p.onFullScreen && (
            <button type="button" aria-label="Full screen program (F)" title="Full screen program (F)" onClick={p.onFullScreen}>
              <ArrowsOut aria-hidden="true" weight="bold" />
            </button>
          )}
        </Hole>
      )}
    </>
  );
}
