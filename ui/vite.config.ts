import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The build output is embedded in the desktop program file by file: its layout is fixed
// (entry page, one main script, one style sheet, three on-demand modules, five sounds, the
// fonts with their licences, two icons). Nothing else may appear in dist/.
const standin = process.env.RUXO_STANDIN ?? 'http://127.0.0.1:8765';
// The stand-in answers only requests with its run's key: the proxy sends QUARN_BACKEND_KEY, the
// key a stand-in started with the same variable takes.
const key = process.env.QUARN_BACKEND_KEY;
const keyed = key ? { headers: { 'X-Quarn-Key': key } } : {};

export default defineConfig({
  base: '/',
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: false,
    manifest: false,
    // sounds are fetched by path, never inlined as data URLs
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        // chunks are named after their file: the updater and restart modules are "index"
        chunkFileNames: (chunk) =>
          `assets/${chunk.facadeModuleId?.match(/([^/\\]+)\.[tj]sx?$/)?.[1] ?? chunk.name}-[hash].js`,
      },
    },
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  server: {
    host: '127.0.0.1',
    port: 5173,
    strictPort: true,
    proxy: {
      '/api': { target: standin, ...keyed },
      '/ws': { target: standin.replace(/^http/, 'ws'), ws: true, ...keyed },
    },
  },
});
