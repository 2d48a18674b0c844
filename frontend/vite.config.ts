import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { defineConfig, type Plugin } from "vite";
import tailwindcss from "@tailwindcss/vite";

// The PDF engine's data files, under /assets/pdfjs/ with their own names (the engine asks for
// them by name): the CMaps, the standard fonts and the JavaScript image decoders, with their
// licences. Its scripting sandbox and wasm files are left out.
function pdfEngineFiles(): Plugin {
  const root = join(__dirname, "node_modules/pdfjs-dist");
  const pick: Record<string, (name: string) => boolean> = {
    cmaps: (n) => n.endsWith(".bcmap") || n === "LICENSE",
    standard_fonts: (n) => /\.(pfb|ttf)$/.test(n) || n.startsWith("LICENSE"),
    wasm: (n) => /^(openjpeg|jbig2)_nowasm_fallback\.js$/.test(n) || /^LICENSE_(PDFJS_)?(OPENJPEG|JBIG2)$/.test(n),
  };
  return {
    name: "pdf-engine-files",
    apply: "build",
    generateBundle() {
      for (const [dir, wanted] of Object.entries(pick))
        for (const name of readdirSync(join(root, dir)).filter(wanted).sort())
          this.emitFile({ type: "asset", fileName: `assets/pdfjs/${dir}/${name}`, source: readFileSync(join(root, dir, name)) });
    },
  };
}

// The page: one script module and one stylesheet under /assets/. A PDF preview adds the PDF
// engine: a lazily loaded module, its worker and its data files.
export default defineConfig({
  plugins: [tailwindcss(), pdfEngineFiles()],
  esbuild: { jsx: "automatic" },
  server: { port: 1433, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    cssCodeSplit: false,
  },
  test: { environment: "happy-dom" },
});
