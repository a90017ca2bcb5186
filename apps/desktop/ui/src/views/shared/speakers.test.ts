// Speaker numbering and labels.
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { segment } from "../../../tests/fixtures";

vi.mock("../../runtime/platform", () => ({ isWindows: () => false }));

const { loadLocale, setLocale } = await import("../../i18n");
const { speakerLabel, speakerOrder } = await import("./speakers");

beforeAll(() => loadLocale("en"));
beforeEach(() => setLocale("en"));

const lines = [
  segment("1", 0, { speaker: { id: "b", label: null } }),
  segment("2", 1, { speaker: null }),
  segment("3", 2, { speaker: { id: "a", label: "Dana" } }),
  segment("4", 3, { speaker: { id: "b", label: null } }),
  segment("5", 4, { stream: "me", speaker: { id: "c", label: "Me" } }),
];

it("orders speakers by first appearance, once each", () => {
  expect(speakerOrder(lines)).toEqual(["b", "a", "c"]);
});

describe("labels", () => {
  const order = speakerOrder(lines);
  it.each<[string, number, string | undefined, string]>([
    ["an unnamed speaker is numbered by first appearance", 3, undefined, "Speaker 1"],
    ["a line without a speaker is speaker 1", 1, undefined, "Speaker 1"],
    ["a named speaker shows the name", 2, undefined, "Dana"],
    ["the user's own line is You", 4, undefined, "You"],
    ["the caller may name the user", 4, "Me (host)", "Me (host)"],
  ])("%s", (_name, index, you, label) => {
    expect(speakerLabel(lines[index]!, order, you)).toBe(label);
  });

  it("a speaker missing from the order counts as 1", () => {
    expect(speakerLabel(segment("x", 0, { speaker: { id: "zz", label: null } }), ["b", "a"])).toBe("Speaker 1");
  });
});
