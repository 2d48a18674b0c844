import { windowActive } from "../components/windowActivity";
import { BEAT_MS, untilNextBeat } from "../lib/beat";

// The turning status icons' clock: every mounted icon shows its next step on every beat of the
// page (lib/beat.ts), all in step, while the window is shown and focused and the desktop does not
// ask for reduced motion. An icon's step is an attribute its style follows by colour alone
// (index.css), so a step repaints the icon and nothing else: a CSS animation or a turning
// transform had the page lay out and repaint the whole pane below the toolbar at every step.
export const TURN_STEP_MS = BEAT_MS;

const icons = new Set<Element>();
let timer: ReturnType<typeof setTimeout> | null = null;
let step = 0;

const reducedMotion = () => typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;

function show(el: Element) {
  el.setAttribute("data-step", String(step % Number(el.getAttribute("data-steps") || 1)));
}

function tick() {
  timer = setTimeout(tick, untilNextBeat(Date.now()));
  if (!windowActive() || reducedMotion()) return;
  step++;
  for (const el of icons) show(el);
}

// Turns `el` (an icon with data-steps) until the returned function is called.
export function turnWhileMounted(el: Element): () => void {
  icons.add(el);
  show(el);
  timer ??= setTimeout(tick, untilNextBeat(Date.now()));
  return () => {
    icons.delete(el);
    if (icons.size || !timer) return;
    clearTimeout(timer);
    timer = null;
  };
}
