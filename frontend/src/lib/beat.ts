// The page's beat: what moves on its own (the transfer panel's held drawings, the turning status
// icons' steps) happens on a grid of BEAT_MS of the clock, so that changes due at about the same
// time are drawn in one frame: every frame the page draws costs it a fixed share of CPU, however
// little changed.
export const BEAT_MS = 250;

// The beat nearest to `at`.
export const onBeat = (at: number) => Math.round(at / BEAT_MS) * BEAT_MS;

// Milliseconds from `now` to the next beat after it.
export const untilNextBeat = (now: number) => BEAT_MS - (((now % BEAT_MS) + BEAT_MS) % BEAT_MS);
