import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PROGRESS_MS_ACTIVE, PROGRESS_MS_INACTIVE, drawingPace } from "./drawingPace";

// Events are strings; a held event merged with a later one reads "a+b".
function paced() {
  const drawn: [string, number][] = [];
  const t0 = Date.now();
  const pace = drawingPace<string>((e, now) => drawn.push([e, now - t0]), (a, b) => `${a}+${b}`);
  const at = () => Date.now() - t0;
  const until = (ms: number) => vi.advanceTimersByTime(ms - at());
  return { pace, drawn, at, until };
}

beforeEach(() => {
  vi.useFakeTimers();
  // On a drawing beat.
  vi.setSystemTime(Date.UTC(2026, 0, 1, 12));
});
afterEach(() => vi.useRealTimers());

describe("drawing pace", () => {
  // When an event that follows a drawing is drawn, in ms from a drawing beat: the interval, when the
  // last drawing was, when the event came, whether it is more than progress, when it is drawn.
  it.each([
    ["progress after a drawing on the beat", 1000, 0, 250, false, 1000],
    ["a change after a drawing between beats: the beat before a second later", 1000, 130, 430, true, 1000],
    ["a change past that beat: the next beat", 1000, 430, 1250, true, 1500],
    ["an event an interval after the last drawing: drawn as it comes", 1000, 0, 1130, true, 1130],
    ["progress at the slow pace: every 4 s", 4000, 0, 250, false, 4000],
    ["a change at the slow pace: every 2 s", 4000, 0, 250, true, 2000],
    ["no interval: every event drawn as it comes", 0, 0, 10, false, 10],
  ] as const)("%s", (_, interval, drawnAt, came, change, expected) => {
    const { pace, drawn, until } = paced();
    pace.setInterval(interval);
    until(drawnAt);
    pace.offer("first", true);
    until(came);
    pace.offer("next", change);
    until(5000);
    expect(drawn).toEqual([
      ["first", drawnAt],
      ["next", expected],
    ]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("events held back are drawn once, merged in order, and every acknowledgement runs after the drawing", () => {
    const { pace, drawn, until } = paced();
    const order: string[] = [];
    pace.offer("a", true, () => order.push("ack a"));
    until(100);
    pace.offer("b", false, () => order.push(`ack b after ${drawn.length} drawings`));
    until(200);
    pace.offer("c", true, () => order.push(`ack c after ${drawn.length} drawings`));
    expect(order).toEqual(["ack a"]);
    until(1000);
    expect(drawn).toEqual([
      ["a", 0],
      ["b+c", 1000],
    ]);
    expect(order).toEqual(["ack a", "ack b after 2 drawings", "ack c after 2 drawings"]);
  });

  it("acknowledgements run even when the drawing throws", () => {
    const ack = vi.fn();
    const pace = drawingPace<string>(() => {
      throw new Error("draw");
    }, (a, b) => a + b);
    expect(() => pace.offer("a", true, ack)).toThrow("draw");
    expect(ack).toHaveBeenCalledTimes(1);
  });

  it("after a user's action what is held is drawn at once, and so is the next event", () => {
    const { pace, drawn, until } = paced();
    pace.offer("a", true);
    until(200);
    const ack = vi.fn();
    pace.offer("b", false, ack);
    pace.drawNextAtOnce();
    expect(drawn).toEqual([["a", 0], ["b", 200]]);
    expect(ack).toHaveBeenCalledTimes(1);
    expect(vi.getTimerCount()).toBe(0);
    until(300);
    pace.offer("c", true);
    expect(drawn.at(-1)).toEqual(["c", 300]);
    // Then the usual pace again.
    until(400);
    pace.offer("d", false);
    expect(drawn).toHaveLength(3);
  });

  // The window's activity, one step after another: the interval progress is held to afterwards.
  it.each([
    ["a window that was never slowed keeps its pace", [true], 0],
    ["a window not active is slowed", [false], PROGRESS_MS_INACTIVE],
    ["active again: the usual pace", [false, true], PROGRESS_MS_ACTIVE],
    ["active twice: the usual pace", [false, true, true], PROGRESS_MS_ACTIVE],
  ] as const)("%s", (_, steps, interval) => {
    const { pace, drawn, until } = paced();
    pace.setInterval(0);
    for (const active of steps) pace.windowActive(active);
    pace.offer("a", true);
    until(10);
    pace.offer("b", false);
    until(5000);
    expect(drawn[1]).toEqual(["b", interval === 0 ? 10 : interval]);
  });
});
