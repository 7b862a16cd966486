import { defineConfig } from 'vitest/config';

// End-to-end suite: runs on the built bundle (dist/), one browser per worker.
export default defineConfig({
  test: {
    include: ['test/e2e/**/*.test.ts'],
    environment: 'node',
    pool: 'forks',
    maxWorkers: 2,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
