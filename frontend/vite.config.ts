import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { defineConfig, type Plugin } from "vite";
import tailwindcss from "@tailwindcss/vite";

// The most bytes one stream of a previewed PDF may unpack to (a page's content, an image, a
// font): past it the engine's worker gives up on the file instead of filling the memory of the
// window's web process with a small file that unpacks to gigabytes.
const PDF_STREAM_LIMIT = 256 * 1024 * 1024;

// The engine's parser with the stream limit written into its decoders' growing buffer, and
// without the platform's DecompressionStream, which unpacks all of a stream at once whatever is
// read of it (a 2 MB file took the web process to 4 GB in 20 s); the engine then unpacks in its
// own decoders. The build fails when a new version of the engine no longer has the code these
// rules expect.
function limitedPdfWorker(source: string): string {
  const stop = `throw new Error("a stream unpacks to more than ${PDF_STREAM_LIMIT / 1024 / 1024} MB")`;
  const rules: [RegExp, (...m: string[]) => string][] = [
    [/ensureBuffer\((\w+)\)\{const (\w+)=this\.buffer;/g, (_, req, buf) => `ensureBuffer(${req}){if(${req}>${PDF_STREAM_LIMIT})${stop};const ${buf}=this.buffer;`],
    [
      /const (\w+)=(\w+)\.getReader\(\);for\(;;\)\{const\{value:(\w+),done:(\w+)\}=await \1\.read\(\);if\(\4\)break;(\w+)\.push\(\3\);(\w+)\+=\3\.byteLength\}/g,
      (_, reader, readable, chunk, done, chunks, total) =>
        `const ${reader}=${readable}.getReader();for(;;){const{value:${chunk},done:${done}}=await ${reader}.read();if(${done})break;${chunks}.push(${chunk});${total}+=${chunk}.byteLength;if(${total}>${PDF_STREAM_LIMIT}){${reader}.cancel().catch(()=>{});${stop}}}`,
    ],
  ];
  for (const [pattern, replace] of rules) {
    const found = source.match(pattern)?.length ?? 0;
    if (found !== 1) throw new Error(`the PDF worker has ${found} places for ${pattern}, not one`);
    source = source.replace(pattern, replace as (substring: string, ...args: string[]) => string);
  }
  return `delete globalThis.DecompressionStream;\n${source}`;
}

// The PDF engine's files under /assets/pdfjs/ with their own names (the engine asks for them by
// name): its parser (loaded by the preview's worker), the CMaps, the standard fonts and the
// JavaScript image decoders, with their licences. Its scripting sandbox and wasm files are left out.
function pdfEngineFiles(): Plugin {
  const root = join(__dirname, "node_modules/pdfjs-dist");
  const pick: Record<string, (name: string) => boolean> = {
    cmaps: (n) => n.endsWith(".bcmap") || n === "LICENSE",
    standard_fonts: (n) => /\.(pfb|ttf)$/.test(n) || n.startsWith("LICENSE"),
    wasm: (n) => /^(openjpeg|jbig2)_nowasm_fallback\.js$/.test(n) || /^LICENSE_(PDFJS_)?(OPENJPEG|JBIG2)$/.test(n),
  };
  const files = () => {
    const out = new Map<string, Buffer | string>();
    out.set("pdf.worker.min.mjs", limitedPdfWorker(readFileSync(join(root, "build/pdf.worker.min.mjs"), "utf8")));
    for (const [dir, wanted] of Object.entries(pick))
      for (const name of readdirSync(join(root, dir)).filter(wanted).sort()) out.set(`${dir}/${name}`, readFileSync(join(root, dir, name)));
    return out;
  };
  return {
    name: "pdf-engine-files",
    generateBundle() {
      for (const [name, source] of files()) this.emitFile({ type: "asset", fileName: `assets/pdfjs/${name}`, source });
    },
    configureServer(server) {
      const served = files();
      server.middlewares.use("/assets/pdfjs/", (req, res, next) => {
        const body = served.get(decodeURIComponent((req.url ?? "").split("?")[0].replace(/^\//, "")));
        if (body === undefined) return next();
        res.setHeader("Content-Type", req.url?.endsWith("js") ? "text/javascript" : "application/octet-stream");
        res.end(body);
      });
    },
  };
}

// The page: one script module and one stylesheet under /assets/. A PDF preview adds the PDF
// engine: a lazily loaded module, the worker that parses and draws, and its data files.
export default defineConfig({
  plugins: [tailwindcss(), pdfEngineFiles()],
  esbuild: { jsx: "automatic" },
  // The PDF engine's worker is a module: it loads the engine's parser beside itself.
  worker: { format: "es" },
  server: { port: 1433, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    cssCodeSplit: false,
  },
  // The unit run shares its cores with the program's build in the test run: a test that waits for
  // a render may take far longer than on a quiet machine, so only a hang reaches the limit.
  test: { environment: "happy-dom", testTimeout: 60_000, hookTimeout: 60_000 },
});
