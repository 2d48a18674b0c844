// Cost of one transfer event with 10,000 transfers known to the page: `npx vitest bench`.
import { bench, describe } from "vitest";
import type { TransferView } from "../lib/types";
import { emptySummary, useTransfersStore } from "../state/transfers";
import { tabRows } from "./text";
import { transferView } from "../test/transferView";

const view = (i: number, bytesDone = 0): TransferView =>
  transferView(`t${i}`, { name: `f${i}`, key: `k/f${i}`, destination: `d/f${i}`, bytesDone, startedAt: `2026-01-01T00:00:${String(i % 60).padStart(2, "0")}Z` });
const all = Array.from({ length: 10_000 }, (_, i) => view(i));
const summary = { ...emptySummary, running: 10_000 };
const known = new Map(all.map((v) => [v.id, v]));
let tick = 0;

describe("10,000 running transfers", () => {
  bench("an event resending every view, one of them changed", () => {
    useTransfersStore.setState({ jobs: known, summary, completions: [] });
    tick++;
    useTransfersStore.getState().apply({ changed: all.map((v, i) => (i === 7 ? view(7, tick) : { ...v })), removed: [], summary });
  });
  bench("the active tab's rows, newest first", () => {
    tabRows(known, "active");
  });
});
