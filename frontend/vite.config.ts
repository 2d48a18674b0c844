import { defineConfig } from "vite";
import tailwindcss from "@tailwindcss/vite";

// One script module and one stylesheet under /assets/, no other files.
export default defineConfig({
  plugins: [tailwindcss()],
  esbuild: { jsx: "automatic" },
  server: { port: 1433, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    cssCodeSplit: false,
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
  test: { environment: "happy-dom" },
});
