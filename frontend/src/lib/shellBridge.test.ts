// The shell's bridge script (installed by the program at document start) against a fake message
// handler: what it posts, how it reads the program's answers, channels, events, and how it closes
// once a frame of the page's origin is seen. The cases share one installed bridge, in order.
import { describe, expect, it } from "vitest";

const fs = (await import(/* @vite-ignore */ ["node", "fs"].join(":"))) as { readFileSync(path: string, encoding: "utf8"): string };
const { process } = globalThis as unknown as { process: { cwd(): string } };  // the front end's folder
const source = fs.readFileSync(`${process.cwd()}/../src/platform/shell/bridge.js`, "utf8");

type Bridge = {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  channel(onMessage: (m: unknown) => void): unknown;
  listen(event: string, handler: (p: unknown) => void): Promise<() => void>;
  __deliver(m: unknown): void;
  __event(m: unknown): void;
};
const posted: string[] = [];
// What the bridge told the shell about keys.
const told: string[] = [];
// The program answers with the envelope as the reply's error text.
let answer: (text: string) => string = () => JSON.stringify({ ok: null });
(window as unknown as { webkit: unknown }).webkit = {
  messageHandlers: {
    ostrel: { postMessage: (text: string) => { posted.push(text); return Promise.reject(new Error(answer(text))); } },
    ...Object.fromEntries(["ostrelKeyHandled", "ostrelKeysAway", "ostrelKeysHere"].map((n) => [n, { postMessage: () => { told.push(n); } }])),
  },
};
const install = (0, eval)(source) as (token: string, maxText: number, maxEventName: number, press: () => null) => void;
install("t0k3n", 200, 16, () => null);
const bridge = (window as unknown as { ostrelBridge: Bridge }).ostrelBridge;

describe("the shell's bridge script", () => {
  // The shell counts the keys it passed to the page; one the page dispatched itself was never passed.
  it("does not tell the shell of keys the page dispatched itself as handled", () => {
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "a", bubbles: true }));
    document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "b", bubbles: true }));
    expect(told).toEqual([]);
  });

  it("posts a command with the token and answers the program's envelope", async () => {
    answer = () => JSON.stringify({ ok: { theme: "dark" } });
    await expect(bridge.invoke("get_settings", { a: 1 })).resolves.toEqual({ theme: "dark" });
    expect(JSON.parse(posted.at(-1)!)).toEqual({ cmd: "get_settings", token: "t0k3n", args: { a: 1 } });
    answer = () => JSON.stringify({ err: { code: "io", message: "no" } });
    await expect(bridge.invoke("x")).rejects.toEqual({ code: "io", message: "no" });
    expect(JSON.parse(posted.at(-1)!).args).toEqual({});
  });

  it("refuses a message past its bound without posting it", async () => {
    const before = posted.length;
    await expect(bridge.invoke("x", { long: "y".repeat(300) })).rejects.toMatch(/^invalid message: longer than/);
    expect(posted.length).toBe(before);
  });

  it("delivers a channel's messages once each, in order, until its end", () => {
    const got: unknown[] = [];
    const ref = bridge.channel((m) => got.push(m)) as { __ostrelChannel: number };
    const id = ref.__ostrelChannel;
    bridge.__deliver({ channel: id, seq: 1, message: "b" });
    expect(got).toEqual([]);
    bridge.__deliver({ channel: id, seq: 0, message: "a" });
    bridge.__deliver({ channel: id, seq: 0, message: "a again" });
    bridge.__deliver({ channel: id, seq: 2, end: true });
    bridge.__deliver({ channel: id, seq: 2, message: "after the end" });
    expect(got).toEqual(["a", "b"]);
  });

  it("hands events to the listeners of their name until they stop listening", async () => {
    answer = (text) => JSON.stringify({ ok: JSON.parse(text).args.handler ?? null });
    const got: unknown[] = [];
    const stop = await bridge.listen("ostrel://x", (p) => got.push(p));
    expect(JSON.parse(posted.at(-1)!).cmd).toBe("plugin:event|listen");
    bridge.__event({ event: "ostrel://x", payload: 1 });
    bridge.__event({ event: "ostrel://other", payload: 2 });
    stop();
    bridge.__event({ event: "ostrel://x", payload: 3 });
    expect(got).toEqual([1]);
    await expect(bridge.listen("n".repeat(17), () => {})).rejects.toMatch(/invalid args/);
  });

  it("closes for good once a sub-frame of the page's origin announced its document", async () => {
    // The shell's frame script calls this at the start of such a frame's document.
    (bridge as unknown as { __frame(): void }).__frame();
    const before = posted.length;
    await expect(bridge.invoke("get_settings")).rejects.toBe("The page is not allowed to call commands.");
    expect(posted.length).toBe(before);
    const got: unknown[] = [];
    const ref = bridge.channel((m) => got.push(m)) as { __ostrelChannel: number };
    bridge.__deliver({ channel: ref.__ostrelChannel, seq: 0, message: "a" });
    expect(got).toEqual([]);
  });
});
