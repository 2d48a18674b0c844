import { vi } from "vitest";
import type { OstrelBridge } from "../lib/bridge";

export interface FakeBridge {
  bridge: OstrelBridge;
  invoke: ReturnType<typeof vi.fn>;
  calls: { cmd: string; args: Record<string, unknown> }[];
  handlers: Record<string, (args: Record<string, unknown>) => unknown>;
  emit(event: string, payload: unknown): void;
  channels: Map<number, (m: unknown) => void>;
}

// A stand-in for window.ostrelBridge: answers commands from `handlers` (unknown commands are refused
// as text, like the shell does) and records every call.
export function installFakeBridge(handlers: Record<string, (args: Record<string, unknown>) => unknown> = {}): FakeBridge {
  const calls: FakeBridge["calls"] = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const channels = new Map<number, (m: unknown) => void>();
  let next = 1;
  const invoke = vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    const h = fake.handlers[cmd];
    if (!h) throw `Command ${cmd} not found`;
    return await h(args);
  });
  const bridge: OstrelBridge = {
    invoke,
    channel(onMessage) {
      const id = next++;
      channels.set(id, onMessage);
      return Object.freeze({ __ostrelChannel: id });
    },
    async listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => set!.delete(handler);
    },
    cspViolations: [],
  };
  const fake: FakeBridge = {
    bridge,
    invoke,
    calls,
    handlers,
    channels,
    emit(event, payload) {
      for (const h of listeners.get(event) ?? []) h(payload);
    },
  };
  (window as Window).ostrelBridge = bridge;
  return fake;
}

export function removeFakeBridge() {
  delete (window as Window).ostrelBridge;
}
