// The module worker that checks, decodes and scales down a previewed image (see imageDrawing.ts).
import { serveImages, type ImageScope } from "./imageDrawing";

serveImages(self as unknown as ImageScope);
