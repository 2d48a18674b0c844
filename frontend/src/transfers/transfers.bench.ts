// Cost of transfer events with 10,000 transfers known to the page: `npx vitest bench`.
import { bench, describe } from "vitest";
import type { TransferView } from "../lib/types";
import { emptySummary, tabOrder, useTransfersStore } from "../state/transfers";
import { transferView } from "../test/transferView";

const view = (i: number, over: Partial<TransferView> = {}): TransferView =>
  transferView(`t${i}`, { name: `f${i}`, key: `k/f${i}`, destination: `d/f${i}`, startedAt: `2026-01-01T00:00:${String(i % 60).padStart(2, "0")}Z`, ...over });
const all = Array.from({ length: 10_000 }, (_, i) => view(i, { status: "completed", finishedAt: `2026-01-01T01:${String(Math.floor(i / 600) % 60).padStart(2, "0")}:00Z` }));
const summary = { ...emptySummary, running: 3, completed: 10_000 };
useTransfersStore.setState({ jobs: new Map(all.map((v) => [v.id, v])), summary, completions: [] });
let tick = 0;

describe("10,000 finished transfers held, 3 running", () => {
  bench("an event: the 3 running jobs move on, one finishes and one starts", () => {
    tick++;
    const running = [0, 1, 2].map((k) => view(100_000 + tick + k, { bytesDone: tick % 1000 }));
    const finished = view(100_000 + tick - 1, { status: "completed", finishedAt: `2026-01-02T00:00:${String(tick % 60).padStart(2, "0")}Z` });
    useTransfersStore.getState().apply({ changed: [...running, finished], removed: [`t${tick % 10_000}`], summary: { ...summary, completed: 10_000 + tick }, notices: [] });
  });
  bench("the completed tab's first screenful of rows", () => {
    const order = tabOrder("completed");
    for (let i = 0; i < 20; i++) order.idAt(i);
  });
});
