import { afterEach, describe, expect, it, vi } from "vitest";
import { TURN_STEP_MS, turnWhileMounted } from "./turning";

const icon = (steps: number) => {
  const el = document.createElement("span");
  el.setAttribute("data-steps", String(steps));
  return el;
};
const stepOf = (el: Element) => Number(el.getAttribute("data-step"));

afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("turning status icons", () => {
  it.each([
    ["focused and shown", true, "visible", false, 1],
    ["not focused", false, "visible", false, 0],
    ["hidden", true, "hidden", false, 0],
    ["focused and shown, with reduced motion asked for", true, "visible", true, 0],
  ])("one step per tick, or none, while the window is %s", (_, focus, visibility, reduced, moves) => {
    vi.useFakeTimers();
    vi.spyOn(document, "hasFocus").mockReturnValue(focus);
    vi.spyOn(document, "visibilityState", "get").mockReturnValue(visibility as DocumentVisibilityState);
    vi.stubGlobal("matchMedia", (q: string) => ({ matches: reduced && q.includes("reduce") }));
    const spinner = icon(4);
    const stop = turnWhileMounted(spinner);
    try {
      const first = stepOf(spinner);
      vi.advanceTimersByTime(TURN_STEP_MS);
      expect(stepOf(spinner)).toBe((first + moves) % 4);
    } finally {
      stop();
      vi.unstubAllGlobals();
    }
  });

  it("every icon shows its own step of one clock, and the clock stops with the last icon", () => {
    vi.useFakeTimers();
    vi.spyOn(document, "hasFocus").mockReturnValue(true);
    vi.spyOn(document, "visibilityState", "get").mockReturnValue("visible");
    const cleared = vi.spyOn(globalThis, "clearTimeout");
    const spinner = icon(4);
    const arrows = icon(8);
    const stopSpinner = turnWhileMounted(spinner);
    vi.advanceTimersByTime(5 * TURN_STEP_MS);
    const stopArrows = turnWhileMounted(arrows);
    // A new icon joins at the clock's step.
    expect(stepOf(arrows) % 4).toBe(stepOf(spinner));
    for (let i = 0; i < 9; i++) {
      vi.advanceTimersByTime(TURN_STEP_MS);
      expect(stepOf(arrows) % 4).toBe(stepOf(spinner));
      expect(stepOf(spinner)).toBeLessThan(4);
      expect(stepOf(arrows)).toBeLessThan(8);
    }
    stopSpinner();
    expect(cleared).not.toHaveBeenCalled();
    const before = stepOf(spinner);
    vi.advanceTimersByTime(TURN_STEP_MS);
    expect(stepOf(spinner)).toBe(before);
    stopArrows();
    expect(cleared).toHaveBeenCalledTimes(1);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("steps on the page's beat, where held transfer updates are drawn", () => {
    vi.useFakeTimers();
    vi.setSystemTime(Date.UTC(2026, 0, 1, 12) + 130);
    vi.spyOn(document, "hasFocus").mockReturnValue(true);
    vi.spyOn(document, "visibilityState", "get").mockReturnValue("visible");
    const spinner = icon(4);
    const stop = turnWhileMounted(spinner);
    try {
      const first = stepOf(spinner);
      vi.advanceTimersByTime(TURN_STEP_MS - 131);
      expect(stepOf(spinner)).toBe(first);
      vi.advanceTimersByTime(1);
      expect(stepOf(spinner)).toBe((first + 1) % 4);
      expect(Date.now() % TURN_STEP_MS).toBe(0);
    } finally {
      stop();
    }
  });
});
