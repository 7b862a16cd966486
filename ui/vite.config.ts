import { createHmac, randomBytes } from 'node:crypto';
import { defineConfig, type ProxyOptions } from 'vite';
import react from '@vitejs/plugin-react';

// The build output is embedded in the desktop program file by file: its layout is fixed
// (entry page, one main script, one style sheet, three on-demand modules, five sounds, the
// fonts with their licences, two icons). Nothing else may appear in dist/.
const standin = process.env.RUXO_STANDIN ?? 'http://127.0.0.1:8765';
// The stand-in answers only requests with a credential of its run's key: the proxy makes a fresh
// one for each request with QUARN_BACKEND_KEY, the key a stand-in started with the same variable
// takes (a nonce and its HMAC-SHA256 digest, "<nonce>.<digest of 'quarn-page:<nonce>'>").
const key = process.env.QUARN_BACKEND_KEY;
const auth = (k: string) => {
  const nonce = randomBytes(16).toString('hex');
  return `${nonce}.${createHmac('sha256', k).update(`quarn-page:${nonce}`).digest('hex')}`;
};
const keyed: Partial<ProxyOptions> = key
  ? {
      configure: (proxy) => {
        proxy.on('proxyReq', (req) => req.setHeader('X-Quarn-Auth', auth(key)));
        proxy.on('proxyReqWs', (req) => req.setHeader('Sec-WebSocket-Protocol', `quarn, quarn-auth.${auth(key)}`));
      },
    }
  : {};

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
