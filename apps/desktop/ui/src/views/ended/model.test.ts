// The duration statistic of a finished meeting.
import { beforeAll, beforeEach, expect, it } from "vitest";
import { loadLocale, setLocale } from "../../i18n";
import { durationParts, statText } from "./model";

beforeAll(() => loadLocale("en"));
beforeEach(() => setLocale("en"));

it.each([
  [3_725_000, "1 h 02 min"],
  [65_000, "1 min 05 s"],
  [3_599_600, "1 h 00 min"],
  [59_499, "0 min 59 s"],
  [0, "0 min 00 s"],
  [36_000_000 * 2, "20 h 00 min"],
])("%i ms reads %s", (ms, text) => {
  expect(statText(durationParts(ms))).toBe(text);
});

it("leaves out an empty unit", () => {
  expect(statText([{ value: "3", unit: "" }])).toBe("3");
});
