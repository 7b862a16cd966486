// Ruxo the cat, drawn in SVG. The pose tilts the head and closes the eyes; `look` moves the
// eyes (each in -1..1, y down); `hunt` crouches it, raises a paw for a swipe, widens the eyes
// for a stare and tilts the head under a pointer out of reach.
import type { HuntMode } from './hunt';

export interface MascotHunt {
  mode: HuntMode;
  facing: 1 | -1;
  tilt: boolean;
}

const CROUCHED: readonly HuntMode[] = ['stalk', 'watch', 'bat'];

export function Mascot({ pose, look = { x: 0, y: 0 }, size = 160, nod = false, hunt }: { pose: string; look?: { x: number; y: number }; size?: number; nod?: boolean; hunt?: MascotHunt }) {
  const mode = hunt?.mode ?? 'idle';
  const hunting = mode !== 'idle';
  const asleep = !hunting && (pose === 'sleep' || pose === 'tired');
  const crouched = CROUCHED.includes(mode);
  const turn = hunting ? 0 : Math.max(-1, Math.min(1, look.x)) * 6;
  const tilt = hunt?.tilt ? -18 : hunting ? 0 : pose === 'peek' ? -12 : pose === 'wave' ? 6 : 0;
  const ex = Math.max(-1, Math.min(1, look.x)) * 3;
  const ey = Math.max(-1, Math.min(1, look.y)) * 2;
  const eye = mode === 'stare' ? 6 : mode === 'alert' ? 5.2 : 4.5;
  const flip = hunt?.facing === -1 ? 'translate(120 0) scale(-1 1)' : undefined;
  return (
    <svg
      className={`mascot pose-${pose}${nod && !hunting ? ' nodding' : ''}${hunting ? ` hunt-${mode}` : ''}`}
      data-mode={mode}
      viewBox="0 0 120 120"
      overflow="visible"
      width={size}
      height={size}
      aria-hidden="true"
    >
      <g transform={flip}>
        <g className="mascot-body" transform={crouched ? 'translate(0 116) scale(1 0.8) translate(0 -116)' : undefined}>
          <ellipse cx="60" cy="97" rx="30" ry="19" fill="#dd8f4c" />
          <path d="M86 104 q20 -4 16 -26" stroke="#dd8f4c" strokeWidth="6" fill="none" strokeLinecap="round" className="mascot-tail" />
        </g>
        <g transform={crouched ? 'translate(0 14)' : undefined}>
          <g className="mascot-head" transform={`rotate(${tilt + turn} 60 58)`}>
            <path d="M30 40 L36 14 L50 32 Z M90 40 L84 14 L70 32 Z" fill="#f2a65a" />
            <ellipse cx="60" cy="56" rx="32" ry="28" fill="#f2a65a" />
            <ellipse cx="60" cy="66" rx="16" ry="11" fill="#fbe3c8" />
            {asleep ? (
              <path d="M40 52 q6 5 12 0 M68 52 q6 5 12 0" stroke="#1c1f2e" strokeWidth="2.5" fill="none" strokeLinecap="round" />
            ) : (
              <>
                <circle cx={46 + ex} cy={52 + ey} r={eye} fill="#1c1f2e" />
                <circle cx={74 + ex} cy={52 + ey} r={eye} fill="#1c1f2e" />
              </>
            )}
            <path d="M56 62 L64 62 L60 66 Z" fill="#d9655b" />
            {!hunting && (pose === 'phones' || pose === 'nod') ? <path d="M26 50 q34 -44 68 0" stroke="#4aa3ff" strokeWidth="5" fill="none" /> : null}
          </g>
        </g>
        {mode === 'bat' && (
          <g className="mascot-paw">
            <path d="M72 98 Q92 92 104 72" stroke="#e29a55" strokeWidth="10" fill="none" strokeLinecap="round" />
            <circle cx="105" cy="70" r="7.5" fill="#f2a65a" />
            <path d="M101 64 l-1 -4 M105 63 l0 -4 M109 64 l1 -4" stroke="#1c1f2e" strokeWidth="1.5" strokeLinecap="round" />
          </g>
        )}
        {!hunting && (pose === 'coffee' || pose === 'sit') ? <rect x="84" y="86" width="14" height="16" rx="3" fill="#e8e8f0" /> : null}
      </g>
    </svg>
  );
}
