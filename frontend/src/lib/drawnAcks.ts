// Acknowledgements of pushed updates: the back end sends the next update of a stream once the
// page acknowledged the last one by its number, so the page is never more than one update behind.
// `afterDrawing(seq)` acknowledges after the frame that draws what the page just took in, or after
// ACK_FALLBACK_MS when no frame comes (a hidden window draws none); calls before that acknowledge
// once, naming the latest update (the one the back end awaits). `now` acknowledges at once: the
// latest update taken in, or none when none came yet. The fallback's timer is cleared once the
// frame came, so a drawn update wakes the page no more.
export const ACK_FALLBACK_MS = 1000;

export function drawnAcks(ack: (seq?: number) => Promise<unknown>) {
  let waiting = false;
  let latest: number | undefined;
  let stopped = false;
  let fallback: ReturnType<typeof setTimeout> | null = null;
  const now = () => {
    waiting = false;
    if (fallback !== null) clearTimeout(fallback);
    fallback = null;
    if (!stopped) void ack(latest).catch(() => {});
  };
  const send = () => waiting && now();
  return {
    now,
    afterDrawing(seq?: number) {
      latest = seq;
      if (waiting) return;
      waiting = true;
      requestAnimationFrame(() => setTimeout(send, 0));
      fallback = setTimeout(send, ACK_FALLBACK_MS);
    },
    stop() {
      stopped = true;
    },
  };
}
