import { DRAW_BEAT_MS, gridAtOrBefore, untilNextBeat } from "../lib/beat";

// Progress alone (bytes, speed, time left) is drawn at most once per interval: the back end reports
// running jobs four times a second, and every drawing costs the window a frame. A job that starts,
// ends or fails, or a count that changes, is drawn at most once per CHANGE_MS while the interval is
// the focused window's (and once per half interval when it is longer), with the progress held
// back: a folder of small files starts and ends jobs on every report, and drawing each report
// would cost the page per file what it costs per drawing. Held drawings fall on the page's drawing
// grid (lib/beat.ts), where the running spinner steps too, so that both share a frame.
export const CHANGE_MS = 1000;
// The interval while the window is focused, and while it is not focused or not shown.
export const PROGRESS_MS_ACTIVE = 1000;
export const PROGRESS_MS_INACTIVE = 4000;

export interface DrawingPace<E> {
  // Takes an event (`change`: more than progress): drawn now, or held back to its time merged
  // with what is held already. `applied` runs once the event is drawn.
  offer(event: E, change: boolean, applied?: () => void): void;
  // A new pace starts with the next event, which is drawn as it comes.
  setInterval(ms: number): void;
  // After the user acted: what is held back is drawn (and acknowledged) now, and the next event is
  // drawn as it comes.
  drawNextAtOnce(): void;
  // Slows the pace while the window is not active, and restores the usual one once it is again
  // (a window that was never slowed keeps the pace it was given).
  windowActive(active: boolean): void;
}

// `draw` puts an event into the store; `merge` joins a held event with a later one.
export function drawingPace<E>(draw: (event: E, now: number) => void, merge: (a: E, b: E) => E): DrawingPace<E> {
  let interval = PROGRESS_MS_ACTIVE;
  let slowed = false;
  let held: E | null = null;
  let heldApplied: (() => void)[] = [];
  let timer: ReturnType<typeof setTimeout> | null = null;
  let heldUntil = Infinity;
  // Whether what is held back is more than progress (drawn after the change's wait, never longer
  // than progress's).
  let heldChange = false;
  let drawnAt = -Infinity;

  const changeGap = () => Math.min(interval, Math.max(CHANGE_MS, interval / 2));

  // Draws what is held back with `incoming` (if any) merged after it; every acknowledgement held
  // runs once the store has it.
  const drawHeld = (incoming: E | null, applied: (() => void) | undefined, now: number) => {
    const event = held !== null && incoming !== null ? merge(held, incoming) : (incoming ?? held);
    held = null;
    heldChange = false;
    if (timer) clearTimeout(timer);
    timer = null;
    heldUntil = Infinity;
    drawnAt = now;
    const done = heldApplied;
    heldApplied = [];
    if (applied) done.push(applied);
    try {
      if (event !== null) draw(event, now);
    } finally {
      for (const f of done) f();
    }
  };

  const setInterval = (ms: number) => {
    interval = ms;
    drawnAt = -Infinity;
  };

  return {
    offer(incoming, change, applied) {
      const now = Date.now();
      if (change) heldChange = true;
      const gap = heldChange ? changeGap() : interval;
      if (gap <= 0 || now - drawnAt >= gap) return drawHeld(incoming, applied, now);
      held = held !== null ? merge(held, incoming) : incoming;
      if (applied) heldApplied.push(applied);
      // On the drawing grid at or before the gap's end, or the next beat if that has passed.
      const due = Math.max(gridAtOrBefore(drawnAt + gap, DRAW_BEAT_MS), now + untilNextBeat(now));
      if (due >= heldUntil) return;
      if (timer) clearTimeout(timer);
      heldUntil = due;
      timer = setTimeout(() => drawHeld(null, undefined, Date.now()), Math.max(0, due - now));
    },
    setInterval,
    drawNextAtOnce() {
      if (held !== null || heldApplied.length) drawHeld(null, undefined, Date.now());
      drawnAt = -Infinity;
    },
    windowActive(active) {
      if (!active) {
        setInterval(PROGRESS_MS_INACTIVE);
        slowed = true;
      } else if (slowed) {
        setInterval(PROGRESS_MS_ACTIVE);
        slowed = false;
      }
    },
  };
}
