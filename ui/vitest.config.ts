import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx', 'test/unit/**/*.test.ts', 'lint/**/*.test.js'],
    environment: 'node',
    pool: 'threads',
    maxWorkers: 2,
    // A timeout only ends a case that hangs; it judges nothing. Some cases do real work (reading
    // and parsing every source file takes seconds), and a loaded two-core machine stretches it
    // many times over, so the bound is generous.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
