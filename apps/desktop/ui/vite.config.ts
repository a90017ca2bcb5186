import { resolve } from "node:path";
import { defineConfig } from "vite";

const root = import.meta.dirname;

// Three pages, one per window. Their shared code (React, the runtime, state, and
// the string tables of the default language and English) ends up in one common
// chunk; the native adapter, the browser preview and the other ten string tables
// are loaded on demand, so each becomes its own chunk (the tables under
// assets/locales/).
export default defineConfig({
  root,
  base: "/",
  esbuild: {
    jsx: "automatic",
  },
  build: {
    outDir: resolve(root, "dist"),
    emptyOutDir: true,
    target: "es2022",
    rollupOptions: {
      input: {
        main: resolve(root, "index.html"),
        overlay: resolve(root, "overlay.html"),
        tray: resolve(root, "tray.html"),
      },
      output: {
        chunkFileNames: (chunk) =>
          chunk.facadeModuleId?.includes("/src/i18n/locales/") === true
            ? "assets/locales/[name]-[hash].js"
            : "assets/[name]-[hash].js",
      },
    },
  },
  server: {
    host: "127.0.0.1",
  },
});
