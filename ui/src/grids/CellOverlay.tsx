// The furniture of one grid cell, the same in both grids: the program view's tag, or the
// identity chip and the badge of a mosaic cell; and the cell's menu.
import { programNotes, cellBadge, type BadgeInput } from './cellTexts';
import { CellBadge, CellMenu, IdentityChip, ProgramTag } from './CellFurniture';
import type { GridCamera, GridProps } from './gridModel';
import type { SizeClass } from './gridGeometry';

export interface OverlayProps {
  grid: GridProps;
  cam: GridCamera;
  native: boolean;
  stack: boolean;
  order: number;
  shortName: string;
  size: SizeClass;
  onAir: boolean;
  /** the clip at the time, null without coverage */
  clip: string | null;
  badge: BadgeInput;
}

export function CellOverlay({ grid: p, cam, native, stack, order, shortName, size, onAir, clip, badge }: OverlayProps) {
  return (
    <>
      {stack ? (
        <ProgramTag native={native} order={order} name={cam.name} zoomLink={cam.zoomLink} notes={programNotes(badge)} onFullScreen={p.onFullScreen} />
      ) : (
        // the chip and the badge share the cell's top line, and the chip's name gives way to the badge
        <div className="cam-top">
          <IdentityChip
            native={native}
            order={order}
            name={cam.name}
            shortName={shortName}
            size={size}
            onAir={onAir}
            zoomLink={cam.zoomLink}
            clickMeaning={p.clickMeaning}
            onClick={() => p.onCellClick?.(cam.deviceId)}
          />
          <CellBadge native={native} badge={cellBadge(badge)} size={size} />
        </div>
      )}
      <CellMenu
        native={native}
        project={p.project}
        deviceId={cam.deviceId}
        name={cam.name}
        clip={clip ?? cam.clips[0]?.name ?? null}
        zoomLink={cam.zoomLink}
        onZoomLink={p.onZoomLink && ((l) => p.onZoomLink?.(cam.deviceId, l))}
        proxy={cam.proxy}
        onGenerateProxy={p.onGenerateProxy && (() => p.onGenerateProxy?.(cam.deviceId))}
        onNote={p.onNote && ((n) => p.onNote?.(cam.deviceId, n))}
        onRotated={p.onClipRotated && ((r) => p.onClipRotated?.(cam.deviceId, clip ?? cam.clips[0]?.name ?? '', r))}
      />
    </>
  );
}
