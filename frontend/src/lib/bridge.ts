// The page's side of the IPC bridge: wraps window.ostrelBridge installed by the desktop shell.

export interface AppError {
  code: string;
  message: string;
  detail?: string;
  retryable: boolean;
}

export interface ChannelRef {
  readonly __ostrelChannel: number;
}

export interface OstrelBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  channel(onMessage: (message: unknown) => void): ChannelRef;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  cspViolations?: unknown[];
}

declare global {
  interface Window {
    ostrelBridge?: OstrelBridge;
    // Answers the shell hands the first load (read once by the page's start).
    ostrelFirstAnswers?: unknown;
  }
}

export function isShell(): boolean {
  return typeof window !== "undefined" && window.ostrelBridge !== undefined;
}

// Back-end error records pass through; anything else becomes an "internal" error whose message is
// readable text (an object without a message is shown as its JSON, never as "[object Object]").
export function toAppError(value: unknown): AppError {
  if (typeof value === "object" && value !== null && "code" in value && "message" in value) {
    return value as AppError;
  }
  if (value instanceof Error) {
    return { code: "internal", message: value.message, retryable: false };
  }
  let text: string;
  if (typeof value === "object" && value !== null) {
    try {
      text = JSON.stringify(value);
    } catch {
      text = String(value);
    }
  } else {
    text = String(value);
  }
  return { code: "internal", message: text, retryable: false };
}

function bridge(): OstrelBridge {
  const b = typeof window !== "undefined" ? window.ostrelBridge : undefined;
  if (!b) throw new Error("The desktop shell bridge is not available.");
  return b;
}

export async function invokeCommand<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await bridge().invoke(command, args)) as T;
  } catch (e) {
    throw toAppError(e);
  }
}

export function newChannel<T>(handler: (message: T) => void): ChannelRef {
  return bridge().channel((m) => handler(m as T));
}

async function listen<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  try {
    return await bridge().listen(event, (p) => handler(p as T));
  } catch (e) {
    throw toAppError(e);
  }
}

export const appEvents = {
  onTransfers: <T = unknown>(h: (payload: T) => void) => listen<T>("ostrel://transfers", h),
  onMenu: (h: (id: string) => void) => listen<string>("ostrel://menu", h),
  onDrag: <T = unknown>(h: (payload: T) => void) => listen<T>("ostrel://drag", h),
  onQuitRequested: (h: (pending: number) => void) => listen<number>("ostrel://quit-requested", h),
};
