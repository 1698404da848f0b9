import { defineConfig } from "vitest/config";
import { talixAssets } from "./build-plugins/talix-assets";

// The build lands in web/dist, which the native build turns into the
// program's asset table. The development server uses port 1420.
export default defineConfig({
  base: "/",
  plugins: [talixAssets()],
  esbuild: { jsx: "automatic" },
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "safari16",
    sourcemap: false,
    // Every file is compressed into the binary anyway; inlining small assets as
    // data: URLs would only make them escape the asset table's MIME types.
    assetsInlineLimit: 0,
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.{ts,tsx}", "build-plugins/**/*.test.ts"],
    // The suite runs as one entry among the native tests, often beside a
    // build: a view test that renders and clicks through several steps can
    // take seconds of CPU it does not get on a loaded machine. The limit
    // only catches a test that never finishes.
    testTimeout: 60000,
    // Test files share worker threads and their module graph instead of each
    // paying for a fresh process, environment and collection: on two cores
    // that cuts the suite from about 165 s to about 30 s. Every file leaves
    // the page and the bridge as it found them (cleanup after each test), so
    // the order of files does not matter; shuffling them passes.
    pool: "threads",
    isolate: false,
  },
});
