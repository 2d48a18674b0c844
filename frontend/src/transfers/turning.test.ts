import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BEAT_MS, DRAW_BEAT_MS } from "../lib/beat";
import { turnWhileMounted } from "./turning";

const icon = (steps: number, stepMs?: number) => {
  const el = document.createElement("span");
  el.setAttribute("data-steps", String(steps));
  if (stepMs) el.setAttribute("data-step-ms", String(stepMs));
  return el;
};
const stepOf = (el: Element) => Number(el.getAttribute("data-step"));
// Two seconds past the hour: on a beat of every grid.
const ON_BEAT = Date.UTC(2026, 0, 1, 12, 0, 2);

// The desktop's reduced-motion setting: one live answer, as a media query list gives.
const reducedMotion = { matches: false };
vi.stubGlobal("matchMedia", (q: string) => (q.includes("reduced-motion") ? reducedMotion : { matches: false }));

function windowState(focus: boolean, visibility: DocumentVisibilityState, reduced: boolean) {
  vi.spyOn(document, "hasFocus").mockReturnValue(focus);
  vi.spyOn(document, "visibilityState", "get").mockReturnValue(visibility);
  reducedMotion.matches = reduced;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(ON_BEAT);
});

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
  ] as const)("one step per step time, or none, while the window is %s", (_, focus, visibility, reduced, moves) => {
    windowState(focus, visibility, reduced);
    const spinner = icon(4, DRAW_BEAT_MS);
    const stop = turnWhileMounted(spinner);
    try {
      const first = stepOf(spinner);
      vi.advanceTimersByTime(DRAW_BEAT_MS);
      expect(stepOf(spinner)).toBe((first + moves) % 4);
    } finally {
      stop();
    }
  });

  // The steps an icon shows at each beat over 2 s, mounted on a beat.
  it.each([
    ["the spinner: four steps of two beats, one turn in 2 s", 4, DRAW_BEAT_MS, [0, 0, 1, 1, 2, 2, 3, 3, 0]],
    ["the arrows: eight steps of one beat, one turn in 2 s", 8, BEAT_MS, [0, 1, 2, 3, 4, 5, 6, 7, 0]],
    ["an icon without a step time: a step per beat", 4, undefined, [0, 1, 2, 3, 0, 1, 2, 3, 0]],
  ])("%s", (_, steps, stepMs, expected) => {
    windowState(true, "visible", false);
    const el = icon(steps, stepMs);
    const stop = turnWhileMounted(el);
    const first = stepOf(el);
    const seen = [0];
    for (let i = 0; i < 8; i++) {
      vi.advanceTimersByTime(BEAT_MS);
      seen.push((stepOf(el) - first + steps) % steps);
    }
    stop();
    expect(seen).toEqual(expected);
  });

  it("icons of one pace are in step, a step is written only when it changes, and the clock wakes only when one is due", () => {
    windowState(true, "visible", false);
    const writes: string[] = [];
    const watched = (steps: number, stepMs: number, name: string) => {
      const el = icon(steps, stepMs);
      const set = el.setAttribute.bind(el);
      el.setAttribute = (k: string, v: string) => {
        if (k === "data-step") writes.push(name);
        set(k, v);
      };
      return el;
    };
    const a = watched(4, DRAW_BEAT_MS, "a");
    const b = watched(4, DRAW_BEAT_MS, "b");
    const stopA = turnWhileMounted(a);
    vi.advanceTimersByTime(3 * BEAT_MS);
    const stopB = turnWhileMounted(b);
    expect(stepOf(b)).toBe(stepOf(a));
    writes.length = 0;
    const timeouts = vi.spyOn(globalThis, "setTimeout");
    for (let i = 0; i < 8; i++) {
      vi.advanceTimersByTime(BEAT_MS);
      expect(stepOf(b)).toBe(stepOf(a));
    }
    // Four steps each in 2 s, and the clock woke for those alone.
    expect(writes.filter((w) => w === "a")).toHaveLength(4);
    expect(writes.filter((w) => w === "b")).toHaveLength(4);
    expect(timeouts).toHaveBeenCalledTimes(4);
    // The arrows join: the clock wakes on every beat, the spinners still step every second beat.
    const arrows = watched(8, BEAT_MS, "arrows");
    const stopArrows = turnWhileMounted(arrows);
    writes.length = 0;
    vi.advanceTimersByTime(8 * BEAT_MS);
    expect(writes.filter((w) => w === "arrows")).toHaveLength(8);
    expect(writes.filter((w) => w === "a")).toHaveLength(4);
    stopArrows();
    stopA();
    const before = stepOf(a);
    vi.advanceTimersByTime(DRAW_BEAT_MS);
    expect(stepOf(a)).toBe(before);
    expect(stepOf(b)).not.toBe(before);
    stopB();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("the spinner steps on the drawing beats, where held transfer updates are drawn", () => {
    vi.setSystemTime(ON_BEAT + 130);
    windowState(true, "visible", false);
    const spinner = icon(4, DRAW_BEAT_MS);
    const stop = turnWhileMounted(spinner);
    try {
      const first = stepOf(spinner);
      vi.advanceTimersByTime(DRAW_BEAT_MS - 131);
      expect(stepOf(spinner)).toBe(first);
      vi.advanceTimersByTime(1);
      expect(stepOf(spinner)).toBe((first + 1) % 4);
      expect(Date.now() % DRAW_BEAT_MS).toBe(0);
    } finally {
      stop();
    }
  });
});
