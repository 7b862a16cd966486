// The badge the Audio page's header shows for the player's health, beside the player's own text;
// the states without one say their text in the console's status line instead.
const HEALTH_BADGE: Readonly<Record<string, string>> = { broken: 'Audio engine failed', degraded: 'Audio engine degraded', unavailable: 'Audio engine unavailable' };

/** The header's badge for a health state, or null when the header shows none. */
export const healthBadge = (health: string): string | null => HEALTH_BADGE[health] ?? null;
