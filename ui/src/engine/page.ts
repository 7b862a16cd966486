// The page's one engine bridge, clock and ownership records.
import { isDesktop } from '../desktop/bridge';
import { pageEngineChoice, type EngineChoice } from './choice';
import { CalibrationService, TransportClock } from './clock';
import { NativeBridge } from './nativeBridge';
import { EngineOwnership, PlaybackClaims, PlaybackSignal } from './playback';
import { SimulatedEngine } from './simulated';
import type { EngineBridge } from './types';

let bridge: EngineBridge | null = null;
let clock: TransportClock | null = null;
let calibration: CalibrationService | null = null;

/** The native bridge inside the desktop program, else the simulated engine. */
export function engineBridge(): EngineBridge {
  bridge ??= isDesktop() ? new NativeBridge() : new SimulatedEngine();
  return bridge;
}

export function transportClock(): TransportClock {
  clock ??= new TransportClock();
  return clock;
}

/** A clock user: the first one starts the calibration, the last release stops it. */
export function acquireClock(): () => void {
  calibration ??= new CalibrationService(transportClock(), () => engineBridge().clockProbe());
  return calibration.acquire();
}

export const engineOwnership = new EngineOwnership();
export const playbackClaims = new PlaybackClaims();
export const playbackSignal = new PlaybackSignal();

export function engineChoice(): EngineChoice {
  return pageEngineChoice(isDesktop());
}
