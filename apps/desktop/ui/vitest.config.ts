import { defineConfig } from "vitest/config";

// Unit tests live beside the code (src/**) or under tests/ (except the
// browser tests, which drive the built pages in Chromium and run separately).
export default defineConfig({
  esbuild: {
    jsx: "automatic",
  },
  test: {
    include: ["src/**/*.test.{ts,tsx}", "tests/**/*.test.{ts,tsx}"],
    exclude: ["tests/browser/**", "node_modules/**", "dist/**"],
    environment: "jsdom",
    restoreMocks: true,
    watch: false,
    // Other builds share the machine.
    maxWorkers: 3,
    minWorkers: 1,
    // A first import under a loaded (or two-core) machine can take seconds; the limit is a
    // guard against hangs, not a measure of speed.
    testTimeout: 30000,
    hookTimeout: 30000,
  },
});
