import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    environment: "jsdom",
    setupFiles: ["src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // The tests run beside the native build and the end-to-end tests; a busy machine is no failure.
    testTimeout: 20_000,
  },
});
