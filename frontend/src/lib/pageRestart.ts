// The program loads the page again after the window's web process ended, with the reason in the
// address ("?restarted=crashed", "memory" or "ended"): the page says so once, and the address
// loses the mark, so that a later reload does not say it again.
import { toast } from "sonner";
import { ERROR_TOAST_MS } from "./toast";

const REASONS: Record<string, string> = {
  crashed: "The window's page stopped unexpectedly and was loaded again.",
  memory: "The window's page ran out of memory and was loaded again.",
  ended: "The window's page was ended and loaded again.",
};

export const RESTART_TITLE = "The window was restarted";
const AFTER = "Transfers went on in the background; anything typed in an open dialog was lost.";

// The notice for the page's address; null when the page was not loaded again.
export function restartNotice(search: string): { title: string; description: string } | null {
  const reason = new URLSearchParams(search).get("restarted");
  if (reason === null) return null;
  const why = Object.prototype.hasOwnProperty.call(REASONS, reason) ? REASONS[reason] : "The window's page stopped and was loaded again.";
  return { title: RESTART_TITLE, description: `${why} ${AFTER}` };
}

export function announceRestart(win: Window) {
  const notice = restartNotice(win.location.search);
  if (!notice) return;
  win.history.replaceState(win.history.state, "", win.location.pathname + win.location.hash);
  toast.warning(notice.title, { description: notice.description, duration: ERROR_TOAST_MS });
}
