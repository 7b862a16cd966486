import { defineConfig } from 'vitest/config';
import { PATIENCE_MS } from './test/e2e/patience';

// End-to-end suite: runs on the built bundle (dist/), one browser per worker.
export default defineConfig({
  test: {
    include: ['test/e2e/**/*.test.ts'],
    environment: 'node',
    pool: 'forks',
    maxWorkers: 2,
    // Timeouts only bound how long a case, a fixture or a poll may wait for its condition
    // before it fails; a loaded machine stretches every step, so they are generous.
    testTimeout: 180_000,
    hookTimeout: 300_000,
    // expect.poll waits as long as the harness's until and holds
    expect: { poll: { timeout: PATIENCE_MS } },
  },
});
