// Ruxo the cat, drawn in SVG. The pose tilts the head and closes the eyes; `look` moves the
// eyes (each in -1..1).
export function Mascot({ pose, look = { x: 0, y: 0 }, size = 160, nod = false }: { pose: string; look?: { x: number; y: number }; size?: number; nod?: boolean }) {
  const asleep = pose === 'sleep' || pose === 'tired';
  const tilt = pose === 'peek' ? -12 : pose === 'wave' ? 6 : 0;
  const ex = Math.max(-1, Math.min(1, look.x)) * 3;
  const ey = Math.max(-1, Math.min(1, look.y)) * 2;
  return (
    <svg className={`mascot pose-${pose}${nod ? ' nodding' : ''}`} viewBox="0 0 120 120" width={size} height={size} aria-hidden="true">
      <ellipse cx="60" cy="97" rx="30" ry="19" fill="#dd8f4c" />
      <path d="M86 104 q20 -4 16 -26" stroke="#dd8f4c" strokeWidth="6" fill="none" strokeLinecap="round" />
      <g className="mascot-head" transform={`rotate(${tilt} 60 58)`}>
        <path d="M30 40 L36 14 L50 32 Z M90 40 L84 14 L70 32 Z" fill="#f2a65a" />
        <ellipse cx="60" cy="56" rx="32" ry="28" fill="#f2a65a" />
        <ellipse cx="60" cy="66" rx="16" ry="11" fill="#fbe3c8" />
        {asleep ? (
          <path d="M40 52 q6 5 12 0 M68 52 q6 5 12 0" stroke="#1c1f2e" strokeWidth="2.5" fill="none" strokeLinecap="round" />
        ) : (
          <>
            <circle cx={46 + ex} cy={52 + ey} r="4.5" fill="#1c1f2e" />
            <circle cx={74 + ex} cy={52 + ey} r="4.5" fill="#1c1f2e" />
          </>
        )}
        <path d="M56 62 L64 62 L60 66 Z" fill="#d9655b" />
        {pose === 'phones' || pose === 'nod' ? <path d="M26 50 q34 -44 68 0" stroke="#4aa3ff" strokeWidth="5" fill="none" /> : null}
      </g>
      {pose === 'coffee' || pose === 'sit' ? <rect x="84" y="86" width="14" height="16" rx="3" fill="#e8e8f0" /> : null}
    </svg>
  );
}
