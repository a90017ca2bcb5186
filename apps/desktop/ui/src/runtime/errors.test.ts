import { describe, expect, it } from "vitest";
import { normalizeError } from "./errors";

describe("normalizeError", () => {
  it.each([
    ["an application error", { code: "session.no_meeting", message: "no meeting" }, { code: "session.no_meeting", message: "no meeting" }],
    ["an application error with extra fields", { code: "invalid_argument", message: "bad", detail: 1 }, { code: "invalid_argument", message: "bad" }],
    ["a bare text", "bridge gone", { code: "internal", message: "bridge gone" }],
    ["an empty text", "", { code: "internal", message: "" }],
    ["a script error", new TypeError("x is undefined"), { code: "internal", message: "x is undefined" }],
    ["a number", 42, { code: "internal", message: "Unknown IPC failure" }],
    ["null", null, { code: "internal", message: "Unknown IPC failure" }],
    ["undefined", undefined, { code: "internal", message: "Unknown IPC failure" }],
    ["an object with a numeric code", { code: 5, message: "five" }, { code: "internal", message: "Unknown IPC failure" }],
    ["an object without a message", { code: "not_found" }, { code: "internal", message: "Unknown IPC failure" }],
  ])("%s", (_name, failure, expected) => {
    expect(normalizeError(failure)).toStrictEqual(expected);
  });
});
