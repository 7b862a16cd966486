// "Night" with its Cuts screen, seeded as the desktop window's test seeds it (standin/nightCuts.mjs).
export { seedNightWithCuts } from '../standin/nightCuts.mjs';
