// The page's beat: what moves on its own (the transfer panel's held drawings, the turning status
// icons' steps) happens on a grid of BEAT_MS of the clock, so that changes due at about the same
// time are drawn in one frame: every frame the page draws costs it a fixed share of CPU, however
// little changed.
export const BEAT_MS = 250;
// Every second beat: where the transfer panel's held drawings fall and where the running spinner
// steps (the retrying arrows step on every beat), so that a drawing shares the spinner's frame.
export const DRAW_BEAT_MS = 2 * BEAT_MS;

// The last beat of a grid of `grid` ms at or before `at`.
export const gridAtOrBefore = (at: number, grid: number) => Math.floor(at / grid) * grid;

// Milliseconds from `now` to the next beat after it.
export const untilNextBeat = (now: number) => BEAT_MS - (((now % BEAT_MS) + BEAT_MS) % BEAT_MS);
