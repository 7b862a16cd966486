// The native grid: empty cells that register their frames and roles with the wall controller
// (the desktop program's wall draws the pictures above the page), with the page's furniture.
import { useEffect, useRef, useState } from 'react';
import type { CellRole } from '../desktop/video';
import type { VideoCellStats } from '../desktop/video';
import { audioConforming } from './cellTexts';
import { CellOverlay } from './CellOverlay';
import { shortNames } from './gridGeometry';
import { onAirDevice, placeCells, useBoxSize, type GridCamera, type GridProps } from './gridModel';
import { clipIndexAt } from './pool';
import { standbyDevice } from './standby';
import './grids.css';

function clipAt(cam: GridCamera, t: number): string | null {
  const i = clipIndexAt(cam.clips, t);
  return i >= 0 ? cam.clips[i].name : null;
}

export function NativeGrid(p: GridProps) {
  const box = useRef<HTMLDivElement>(null);
  const size = useBoxSize(box);
  const [hovered, setHovered] = useState<string | null>(null);
  const onAir = onAirDevice(p.cuts, p.time);
  const stack = p.layout === 'stack';
  const shown = stack ? [p.cameras.find((c) => c.deviceId === onAir) ?? p.cameras[0]].filter(Boolean) : p.cameras;
  const place = placeCells(shown.length, size);
  const shorts = shortNames(p.cameras.map((c) => c.name));
  const stats = new Map<string, VideoCellStats>((p.wall.stats?.cells ?? []).map((c) => [c.id, c]));
  const standby = stack && p.playing && p.active ? standbyDevice(p.cuts, p.time) : null;
  return (
    <div ref={box} id={p.id} className="cam-grid" data-mode="native">
      {place && (
        <div className="cam-grid-cells" style={{ gridTemplateColumns: `repeat(${place.columns}, ${place.width}px)`, gridAutoRows: `${place.height}px` }}>
          {shown.map((cam) => {
            const order = p.cameras.indexOf(cam);
            const id = stack ? p.id : `${p.id}:${cam.deviceId}`;
            const role: CellRole = stack ? 'program' : cam.deviceId === onAir ? 'on_air' : cam.deviceId === hovered ? 'hover' : 'idle';
            const clip = clipAt(cam, p.time);
            const input = {
              clip: clip ?? cam.clips[0]?.name ?? '',
              stats: stats.get(id),
              wallNote: p.wall.note,
              note: cam.note,
              proxyOutdated: cam.proxyOutdated,
              conforming: !!clip && audioConforming(p.jobs ?? [], clip),
            };
            return (
              <NativeCell
                key={cam.deviceId}
                id={id}
                cam={cam}
                role={role}
                standby={stack && standby && standby !== cam.deviceId ? p.cameras.find((c) => c.deviceId === standby) ?? null : null}
                register={p.wall.registerFrame}
                onHover={(h) => setHovered((cur) => (h ? cam.deviceId : cur === cam.deviceId ? null : cur))}
              >
                {!clip && <div className="cam-empty">No coverage here</div>}
                <CellOverlay
                  grid={p}
                  cam={cam}
                  native={true}
                  stack={stack}
                  order={order}
                  shortName={shorts[order]}
                  size={place.size}
                  onAir={cam.deviceId === onAir}
                  clip={clip}
                  badge={input}
                />
              </NativeCell>
            );
          })}
        </div>
      )}
    </div>
  );
}

interface CellProps {
  id: string;
  cam: GridCamera;
  role: CellRole;
  /** the camera going on air next, registered on the program cell's frame */
  standby: GridCamera | null;
  register: GridProps['wall']['registerFrame'];
  onHover: (inside: boolean) => void;
  children: React.ReactNode;
}

function NativeCell({ id, cam, role, standby, register, onHover, children }: CellProps) {
  const frame = useRef<HTMLDivElement>(null);
  useEffect(() => {
    register(id, frame.current, { deviceId: cam.deviceId, role });
  }, [register, id, cam.deviceId, role]);
  useEffect(() => () => register(id, null), [register, id]);
  const standbyId = standby ? `${id}:standby` : null;
  useEffect(() => {
    if (!standbyId || !standby) return;
    register(standbyId, frame.current, { deviceId: standby.deviceId, role: 'standby' });
    return () => register(standbyId, null);
  }, [register, standbyId, standby]);
  return (
    <div className={`cam-cell native${role === 'on_air' ? ' on-air' : ''}`} data-cell={id} data-role={role} onPointerEnter={() => onHover(true)} onPointerLeave={() => onHover(false)}>
      <div ref={frame} className="cam-frame" />
      {children}
    </div>
  );
}
