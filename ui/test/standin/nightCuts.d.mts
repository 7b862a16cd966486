import type { StandinState } from './server.mjs';
export function seedNightWithCuts(s: StandinState): void;
