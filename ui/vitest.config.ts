import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx', 'test/unit/**/*.test.ts', 'lint/**/*.test.js'],
    environment: 'node',
    pool: 'threads',
    maxWorkers: 2,
    // A timeout only ends a case that hangs; it judges nothing. Some cases do real work (reading
    // and parsing every source file takes seconds), and a loaded two-core machine stretches it
    // many times over (the rules' first case builds the type checker's program of the whole page), so
    // the bound is generous.
    testTimeout: 300_000,
    hookTimeout: 300_000,
  },
});
