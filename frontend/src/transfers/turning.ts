import { windowActive } from "../components/windowActivity";
import { BEAT_MS, untilNextBeat } from "../lib/beat";

// The turning status icons' clock: every mounted icon shows the step of the page's clock that is
// due for it, on the page's beats (lib/beat.ts), while the window is shown and focused and the
// desktop does not ask for reduced motion. An icon's step is an attribute its style follows by
// colour alone (index.css), so a step repaints the icon and nothing else: a CSS animation or a
// turning transform had the page lay out and repaint the whole pane below the toolbar at every
// step. An icon steps every `data-step-ms` (a whole number of beats; one beat when absent), and the
// clock wakes only on beats where some icon's step changes: every frame the page draws costs it
// a fixed share, so a beat where nothing moves draws none.
export const TURN_STEP_MS = BEAT_MS;

const icons = new Set<Element>();
let timer: ReturnType<typeof setTimeout> | null = null;

// The query is made once: its answer follows the desktop's setting.
let motionQuery: MediaQueryList | null | undefined;
const reducedMotion = () => {
  if (motionQuery === undefined) motionQuery = typeof matchMedia === "function" ? matchMedia("(prefers-reduced-motion: reduce)") : null;
  return !!motionQuery?.matches;
};

const beatsPerStep = (el: Element) => Math.max(1, Math.round(Number(el.getAttribute("data-step-ms") || BEAT_MS) / BEAT_MS));

// The step of `el` at beat number `beat` of the clock: icons with the same pace are in step.
function stepAt(el: Element, beat: number): string {
  const steps = Number(el.getAttribute("data-steps") || 1);
  return String(Math.floor(beat / beatsPerStep(el)) % steps);
}

// Writes the attribute only when the step changes: an unchanged attribute still has the page
// check the icon's style.
function show(el: Element, beat: number) {
  const step = stepAt(el, beat);
  if (el.getAttribute("data-step") !== step) el.setAttribute("data-step", step);
}

// The number of the beat at or before `now` (timers never fire before their time).
const beatOf = (now: number) => Math.floor(now / BEAT_MS);

// Milliseconds from `now` to the next beat on which a mounted icon's step changes.
function untilNextStep(now: number): number {
  let beats = Infinity;
  for (const el of icons) beats = Math.min(beats, beatsPerStep(el));
  const next = Math.ceil(beatOf(now + untilNextBeat(now)) / beats) * beats;
  return Math.max(0, next * BEAT_MS - now);
}

function schedule() {
  timer = setTimeout(tick, untilNextStep(Date.now()));
}

function tick() {
  schedule();
  if (!windowActive() || reducedMotion()) return;
  const beat = beatOf(Date.now());
  for (const el of icons) show(el, beat);
}

// Turns `el` (an icon with data-steps and, if it is not one beat, data-step-ms) until the
// returned function is called.
export function turnWhileMounted(el: Element): () => void {
  icons.add(el);
  show(el, beatOf(Date.now()));
  if (timer) clearTimeout(timer);
  schedule();
  return () => {
    icons.delete(el);
    if (!timer) return;
    clearTimeout(timer);
    timer = null;
    if (icons.size) schedule();
  };
}
