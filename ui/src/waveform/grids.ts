// The page's one beat grid store: every view that draws a grid (the review dialog, the Audio
// page's strip) takes its grids here, so a grid is asked once and a warm-up's end refreshes all.
import { corvaneBeatgrid, corvaneWarmupStatus, getSessionBeatgrid } from '../api/client';
import { BeatgridStore } from './beatgridStore';
import { peaksStore } from './peaksStore';

export const beatgridStore = new BeatgridStore({ corvaneBeatgrid, getSessionBeatgrid, corvaneWarmupStatus }, (project) => peaksStore.clearProject(project));
