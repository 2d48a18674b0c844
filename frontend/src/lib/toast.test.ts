import { beforeEach, describe, expect, it, vi } from "vitest";

const sonner = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn(), info: vi.fn() }));
vi.mock("sonner", () => ({ toast: sonner }));

import { errorHint, toastError, toastInfo, toastSuccess } from "./toast";
import { formatShortcut } from "./shortcuts";

beforeEach(() => vi.clearAllMocks());

describe("toastError", () => {
  it.each([
    ["with a title: the message is the description", { code: "network", message: "No route.", retryable: true }, "Could not list", ["Could not list", { description: "No route.", duration: 8000 }]],
    ["without a title: the hint is the description", { code: "network", message: "No route.", retryable: true }, undefined, ["No route.", { description: "Check your internet connection and the endpoint URL.", duration: 8000 }]],
    ["a code without hint", { code: "not_found", message: "Gone.", retryable: false }, undefined, ["Gone.", { description: undefined, duration: 8000 }]],
    ["plain text", "Command x not found", undefined, ["Command x not found", { description: undefined, duration: 8000 }]],
  ])("%s", (_n, err, title, args) => {
    toastError(err, title);
    expect(sonner.error).toHaveBeenCalledWith(...args);
  });

  it("shows nothing for a cancelled operation", () => {
    toastError({ code: "cancelled", message: "The operation was cancelled.", retryable: false }, "Title");
    expect(sonner.error).not.toHaveBeenCalled();
  });

  it("success and notice toasts keep the default duration", () => {
    toastSuccess("Done", "d");
    toastInfo("Note");
    expect(sonner.success).toHaveBeenCalledWith("Done", { description: "d" });
    expect(sonner.info).toHaveBeenCalledWith("Note", { description: undefined });
  });
});

describe("errorHint", () => {
  it.each([
    ["expired_credentials", "Refresh the session (for SSO run `aws sso login`) or edit the connection."],
    ["credential_store", "Ostrel stores keys in your operating system's credential store."],
    ["toString", undefined],
    ["internal", undefined],
  ])("%s", (code, hint) => expect(errorHint(code)).toBe(hint));
});

describe("formatShortcut", () => {
  it.each([
    ["Mod+Shift+N", false, "Ctrl+Shift+N"],
    ["Mod+Shift+U", true, "⌘⇧U"],
    ["Mod+Backspace", true, "⌘⌫"],
    ["Mod+Down", true, "⌘↓"],
    ["Enter", true, "↩"],
    ["F2", false, "F2"],
  ])("%s on mac=%s", (t, mac, want) => expect(formatShortcut(t, mac)).toBe(want));
});
