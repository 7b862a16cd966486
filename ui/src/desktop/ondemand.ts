// The three on-demand modules, each its own chunk of the build.
export const loadApp = () => import('./app');
export const loadUpdater = () => import('./updater/index');
export const loadProcess = () => import('./process/index');
