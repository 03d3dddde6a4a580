// Builds the window tests' page (harness/index.html) into dist-harness/,
// with the same settings as the product's interface.
import { defineConfig, mergeConfig } from "vite";
import base from "./vite.config";

export default mergeConfig(
  base,
  defineConfig({
    build: {
      outDir: "dist-harness",
      emptyOutDir: true,
      rollupOptions: { input: "harness/index.html" },
    },
  }),
);
