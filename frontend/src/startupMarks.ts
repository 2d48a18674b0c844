import type { QueryClient } from "@tanstack/react-query";
import { queryKeys } from "./state/queryKeys";

// Start-up marks on the page's performance timeline (read by the start-up benchmark):
// "ostrel:first-answer" when the first query is answered, "ostrel:connections-drawn" in the
// first frame that shows the connections in the sidebar.
export function markStartup(client: QueryClient, doc: Document = document) {
  let answered = false;
  let watching = false;
  const stop = client.getQueryCache().subscribe((event) => {
    if (event.type !== "updated" || event.action.type !== "success") return;
    if (!answered) {
      answered = true;
      performance.mark("ostrel:first-answer");
    }
    const key = event.query.queryKey;
    if (watching || key.length !== 1 || key[0] !== queryKeys.profiles()[0]) return;
    watching = true;
    stop();
    const data = event.query.state.data as { profiles?: { name: string }[] } | undefined;
    const name = data?.profiles?.[0]?.name;
    if (!name) return;
    // The first frame whose sidebar holds the first connection's name.
    const look = (tries: number) => {
      const nav = doc.querySelector('nav[aria-label="Sidebar"]');
      if (nav?.textContent?.includes(name)) {
        performance.mark("ostrel:connections-drawn");
        return;
      }
      if (tries > 0) requestAnimationFrame(() => look(tries - 1));
    };
    requestAnimationFrame(() => look(600));
  });
}
