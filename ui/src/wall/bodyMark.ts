// `data-wall="native"` on the body while any screen shows the native wall (counted per user).
let users = 0;

export function markNativeWall(): () => void {
  if (users++ === 0 && typeof document !== 'undefined') document.body.dataset.wall = 'native';
  let held = true;
  return () => {
    if (!held) return;
    held = false;
    if (--users === 0 && typeof document !== 'undefined') delete document.body.dataset.wall;
  };
}
