// Cost of drawing the transfer panel's active tab while a folder of small files moves (each event
// three jobs end and three start, newest drawn first) and while jobs only move on: `npx vitest bench`.
import { act } from "@testing-library/react";
import { afterAll, beforeAll, bench, describe } from "vitest";
import type { TransferView } from "../lib/types";
import { emptySummary, setProgressInterval, useTransfersStore } from "../state/transfers";
import { useUiStore } from "../state/ui";
import { renderWithProviders } from "../test/render";
import { transferView } from "../test/transferView";
import { TransferPanel } from "./TransferPanel";

const at = (n: number) => new Date(Date.UTC(2026, 0, 1) + n * 1000).toISOString();
const running = (n: number, over: Partial<TransferView> = {}) => transferView(`j${n}`, { startedAt: at(n), ...over });
const summary = { ...emptySummary, running: 12 };
let next = 0;
let unmount = () => {};

describe("the active tab, 12 running uploads in view", () => {
  beforeAll(() => {
    setProgressInterval(0);
    Object.defineProperty(HTMLElement.prototype, "clientHeight", { configurable: true, get: () => 12 * 44 });
    useUiStore.setState({ transferPanelOpen: true, transferPanelHeight: 600 });
    const first = Array.from({ length: 12 }, () => running(next++));
    useTransfersStore.setState({ jobs: new Map(first.map((v) => [v.id, v])), summary, completions: [] });
    unmount = renderWithProviders(<TransferPanel />).unmount;
  });
  afterAll(() => unmount());

  bench("an event: the 3 oldest end, 3 new ones start above", () => {
    const ended = [next - 12, next - 11, next - 10].map((n) => running(n, { status: "completed", finishedAt: at(n + 12) }));
    const started = [0, 1, 2].map(() => running(next++));
    act(() => useTransfersStore.getState().apply({ changed: [...ended, ...started], removed: [], summary, notices: [] }));
  });
  bench("an event: every job in view moves on", () => {
    const moved = [...useTransfersStore.getState().jobs.values()].filter((v) => v.status === "running").map((v) => ({ ...v, bytesDone: (v.bytesDone + 7) % 1000 }));
    act(() => useTransfersStore.getState().apply({ changed: moved, removed: [], summary, notices: [] }));
  });
});
