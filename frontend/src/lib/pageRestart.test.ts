import { describe, expect, it, vi } from "vitest";

const warning = vi.fn();
vi.mock("sonner", () => ({ toast: { warning } }));
const { announceRestart, restartNotice, RESTART_TITLE } = await import("./pageRestart");

describe("the notice of a page loaded again", () => {
  it.each([
    ["a crash", "?restarted=crashed", "stopped unexpectedly"],
    ["the memory limit", "?restarted=memory", "ran out of memory"],
    ["an end asked for", "?restarted=ended", "was ended"],
    ["a reason it does not know", "?restarted=%3Cb%3E", "stopped and was loaded again"],
    ["a mark among other parameters", "?a=1&restarted=crashed", "stopped unexpectedly"],
  ])("after %s", (_what, search, says) => {
    const n = restartNotice(search);
    expect(n?.title).toBe(RESTART_TITLE);
    expect(n?.description).toContain(says);
    expect(n?.description).not.toContain("<b>");
  });

  it.each(["", "?", "?restart=crashed"])("none without the mark (%j)", (search) => {
    expect(restartNotice(search)).toBeNull();
  });

  it("is shown once: the address loses the mark", () => {
    window.history.replaceState(null, "", "/index.html?restarted=crashed");
    announceRestart(window);
    expect(warning).toHaveBeenCalledTimes(1);
    expect(window.location.search).toBe("");
    expect(window.location.pathname).toBe("/index.html");
    announceRestart(window);
    expect(warning).toHaveBeenCalledTimes(1);
  });
});
