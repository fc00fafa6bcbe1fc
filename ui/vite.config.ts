/// <reference types="vitest/config" />
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

const knowledgeBase = fileURLToPath(new URL("../engine/explain", import.meta.url));

// The program serves the build output from its own scheme at the origin's
// root. JSX goes through esbuild; the React plugin would add Babel and a
// refresh runtime the embedded page has no use for.
export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic" },
  // The preview's copy of the knowledge base becomes a module of its own
  // whose default export is JSON.parse of one text.
  json: { stringify: true },
  build: {
    outDir: process.env.BRUMLET_UI_OUT_DIR ?? "dist",
    emptyOutDir: true,
    target: "safari16",
    reportCompressedSize: false,
  },
  server: {
    host: "127.0.0.1",
    port: 1420,
    strictPort: true,
    fs: { allow: [fileURLToPath(new URL(".", import.meta.url)), knowledgeBase] },
  },
  preview: { host: "127.0.0.1", strictPort: false },
  test: {
    environment: "jsdom",
    include: ["test/**/*.test.{ts,tsx}"],
  },
});
