import { afterEach, describe, expect, it, vi } from "vitest";
import { ACK_FALLBACK_MS, drawnAcks } from "./drawnAcks";

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("acknowledgements of drawn updates", () => {
  // calls: how many updates (numbered 1, 2, ...) are taken in before anything is drawn; frame:
  // whether the window draws. The acknowledgement names the latest; whichever comes first, no timer
  // is left behind.
  it.each([
    ["an update the next frame draws: one acknowledgement after it", 1, true, 1],
    ["two updates before the frame: one acknowledgement", 2, true, 1],
    ["an update no frame draws (a hidden window): acknowledged after the fallback", 1, false, 1],
  ])("%s", (_, calls, frame, acks) => {
    vi.useFakeTimers();
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (f: FrameRequestCallback) => frames.push(f));
    const ack = vi.fn((_seq?: number) => Promise.resolve());
    const a = drawnAcks(ack);
    for (let i = 1; i <= calls; i++) a.afterDrawing(i);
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
    expect(ack).toHaveBeenLastCalledWith(calls);
    expect(vi.getTimerCount()).toBe(0);
    // A late frame after the fallback acknowledges nothing more.
    for (const f of frames.splice(0)) f(0);
    vi.advanceTimersByTime(2 * ACK_FALLBACK_MS);
    expect(ack).toHaveBeenCalledTimes(acks);
  });

  it("acknowledges at once the latest update taken in, or none before any came", () => {
    const ack = vi.fn((_seq?: number) => Promise.resolve());
    vi.stubGlobal("requestAnimationFrame", () => 0);
    const a = drawnAcks(ack);
    a.now();
    expect(ack).toHaveBeenLastCalledWith(undefined);
    a.afterDrawing(5);
    a.now();
    expect(ack).toHaveBeenLastCalledWith(5);
    a.stop();
    a.now();
    expect(ack).toHaveBeenCalledTimes(2);
  });
});
