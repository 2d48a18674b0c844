// The module worker that parses and draws a previewed PDF (see pdfDrawing.ts).
import { PARSER, serveDrawing, type DrawScope } from "./pdfDrawing";

serveDrawing(self as unknown as DrawScope, () => import(/* @vite-ignore */ PARSER));
