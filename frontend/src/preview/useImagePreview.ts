import { useEffect, useLayoutEffect, useState } from "react";
import type { ImagePicture } from "../lib/imagePicture";

// The box the picture is drawn for: the preview's width (at least 120 CSS pixels) and its
// 288-pixel height, in device pixels.
const IMAGE_BOX_HEIGHT = 288;

export function useImageBox(box: React.RefObject<HTMLDivElement | null>, active: boolean): { width: number; height: number } | null {
  const [size, setSize] = useState<{ width: number; height: number } | null>(null);
  useLayoutEffect(() => {
    if (!active) return;
    const ratio = Math.min(4, Math.max(1, globalThis.devicePixelRatio || 1));
    const width = Math.round(Math.max(120, box.current?.clientWidth || 296) * ratio);
    const height = Math.round(IMAGE_BOX_HEIGHT * ratio);
    setSize((s) => (s && s.width === width && s.height === height ? s : { width, height }));
  }, [box, active]);
  return active ? size : null;
}

// A temporary object URL for the drawn picture, released when the picture changes or the
// preview closes.
export function usePictureUrl(picture: ImagePicture | undefined): string | null {
  const [url, setUrl] = useState<{ png: Blob; url: string } | null>(null);
  useEffect(() => {
    if (!picture) return setUrl(null);
    const made = URL.createObjectURL(picture.png);
    setUrl({ png: picture.png, url: made });
    return () => URL.revokeObjectURL(made);
  }, [picture]);
  return url && picture && url.png === picture.png ? url.url : null;
}
