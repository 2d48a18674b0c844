import { describe, expect, it } from "vitest";
import { toAppError } from "./bridge";

describe("toAppError", () => {
  it.each([
    ["an error record", { code: "not_found", message: "Gone.", retryable: false }, { code: "not_found", message: "Gone.", retryable: false }],
    ["plain text", "Command nope not found", { code: "internal", message: "Command nope not found", retryable: false }],
    ["an Error", new Error("boom"), { code: "internal", message: "boom", retryable: false }],
    ["a code without message", { code: "x" }, { code: "internal", message: '{"code":"x"}', retryable: false }],
    ["nothing", undefined, { code: "internal", message: "undefined", retryable: false }],
  ])("normalises %s", (_n, input, expected) => {
    expect(toAppError(input)).toEqual(expected);
  });
});
