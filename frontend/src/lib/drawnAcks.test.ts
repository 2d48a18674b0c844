import { afterEach, describe, expect, it, vi } from "vitest";
import { ACK_FALLBACK_MS, drawnAcks } from "./drawnAcks";

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("acknowledgements of drawn updates", () => {
  // calls: how many updates are taken in before anything is drawn; frame: whether the window draws.
  // Whichever comes first, no timer is left behind.
  it.each([
    ["an update the next frame draws: one acknowledgement after it", 1, true, 1],
    ["two updates before the frame: one acknowledgement", 2, true, 1],
    ["an update no frame draws (a hidden window): acknowledged after the fallback", 1, false, 1],
  ])("%s", (_, calls, frame, acks) => {
    vi.useFakeTimers();
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (f: FrameRequestCallback) => frames.push(f));
    const ack = vi.fn(() => Promise.resolve());
    const a = drawnAcks(ack);
    for (let i = 0; i < calls; i++) a.afterDrawing();
    expect(ack).not.toHaveBeenCalled();
    if (frame) {
      for (const f of frames.splice(0)) f(0);
      vi.advanceTimersByTime(0);
    } else {
      vi.advanceTimersByTime(ACK_FALLBACK_MS - 1);
      expect(ack).not.toHaveBeenCalled();
      vi.advanceTimersByTime(1);
    }
    expect(ack).toHaveBeenCalledTimes(acks);
    expect(vi.getTimerCount()).toBe(0);
    // A late frame after the fallback acknowledges nothing more.
    for (const f of frames.splice(0)) f(0);
    vi.advanceTimersByTime(2 * ACK_FALLBACK_MS);
    expect(ack).toHaveBeenCalledTimes(acks);
  });
});
