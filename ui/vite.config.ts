import { defineConfig } from "vite";

// The program serves the build output from its own scheme at the origin's
// root. JSX goes through esbuild; the React plugin would add Babel and a
// refresh runtime the embedded page has no use for.
export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic" },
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
  },
});
