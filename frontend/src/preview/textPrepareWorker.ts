// The module worker that prepares a text preview (see useTextPreview.ts): decoding, re-indenting
// and cutting into blocks run here, off the window's thread.
import { prepareText, type TextDetails } from "./previewModel";

type Scope = { onmessage: ((e: MessageEvent<{ bytes: ArrayBuffer; details: TextDetails }>) => void) | null; postMessage(v: unknown): void };
const scope = self as unknown as Scope;
scope.onmessage = (e) => scope.postMessage(prepareText(e.data.bytes, e.data.details));
