import { describe, expect, it } from "vitest";
import { toAppError } from "./bridge";

describe("toAppError", () => {
  it.each([
    [
      { code: "not_found", message: "Gone.", retryable: false },
      { code: "not_found", message: "Gone.", retryable: false },
    ],
    ["Command nope not found", { code: "internal", message: "Command nope not found", retryable: false }],
    [new Error("boom"), { code: "internal", message: "boom", retryable: false }],
    [{ code: "x" }, { code: "internal", message: '{"code":"x"}', retryable: false }],
  ])("normalises %j", (input, expected) => {
    expect(toAppError(input)).toEqual(expected);
  });
});
