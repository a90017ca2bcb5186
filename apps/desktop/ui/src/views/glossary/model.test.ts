// The glossary's directions, filtering, last-use text and the record a draft becomes.
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { glossaryTerm as term, settings } from "../../../tests/fixtures";
import { loadLocale, setLocale } from "../../i18n";
import { draftInput, filterTerms, glossaryDirections, lastHitText, newDraft, type Direction } from "./model";

beforeAll(() => loadLocale("en"));
beforeEach(() => setLocale("en"));

const enZh: Direction = { sourceLang: "en", targetLang: "zh" };

describe("glossaryDirections", () => {
  it("theirs → mine first, then mine → theirs; en and zh while the settings are unknown", () => {
    expect(glossaryDirections(settings({ languages: { mine: "ja", theirs: "de" } }))).toEqual([
      { sourceLang: "de", targetLang: "ja" },
      { sourceLang: "ja", targetLang: "de" },
    ]);
    expect(glossaryDirections(null)).toEqual([enZh, { sourceLang: "zh", targetLang: "en" }]);
  });
});

describe("filterTerms", () => {
  const terms = [
    term("Launch", { target: "发布" }),
    term("pricing", { scope: "personal", target: "定价" }),
    term("Beta", { mode: "keepOriginal", target: null, scope: "personal" }),
    term("周五", { sourceLang: "zh", targetLang: "en", target: "Friday" }),
  ];

  it("counts and lists only the chosen direction, in the order given", () => {
    const result = filterTerms(terms, enZh, "all", "");
    expect(result.counts).toEqual({ all: 3, team: 1, personal: 2 });
    expect(result.matches.map((t) => t.id)).toEqual(["Launch", "pricing", "Beta"]);
    expect(filterTerms(terms, { sourceLang: "zh", targetLang: "en" }, "all", "").counts).toEqual({ all: 1, team: 1, personal: 0 });
  });

  it.each([
    ["personal", "", ["pricing", "Beta"]],
    ["team", "", ["Launch"]],
    ["all", "  LAUN ", ["Launch"]],
    ["all", "定", ["pricing"]],
    ["personal", "launch", []],
    ["all", "friday", []],
  ] as const)("tab %s, search %j", (tab, search, ids) => {
    const result = filterTerms(terms, enZh, tab, search);
    expect(result.matches.map((t) => t.id)).toEqual(ids);
    expect(result.counts.all).toBe(3);
  });

  it("marks a direction without terms as empty", () => {
    expect(filterTerms(terms, { sourceLang: "ja", targetLang: "zh" }, "all", "").directionEmpty).toBe(true);
    expect(filterTerms(terms, enZh, "all", "nothing").directionEmpty).toBe(false);
  });
});

describe("lastHitText", () => {
  const now = new Date(2026, 4, 20, 9, 0).getTime();
  it.each([
    ["never used", null, 0, "Not used yet"],
    ["a time but no hits", now, 0, "Not used yet"],
    ["earlier today", new Date(2026, 4, 20, 0, 5).getTime(), 3, "Today · 3×"],
    ["late yesterday", new Date(2026, 4, 19, 23, 59).getTime(), 1, "Yesterday · 1×"],
    ["two days ago", new Date(2026, 4, 18, 12, 0).getTime(), 7, "May 18"],
  ])("%s", (_name, lastHitUnixMs, hitCount, text) => {
    expect(lastHitText({ lastHitUnixMs, hitCount }, now)).toBe(text);
  });
});

describe("draftInput", () => {
  it("trims and stores the chosen direction", () => {
    expect(draftInput({ ...newDraft("  cost ", "personal"), target: " 成本 " }, enZh)).toEqual({
      input: { id: null, source: "cost", target: "成本", mode: "translate", scope: "personal", sourceLang: "en", targetLang: "zh" },
    });
  });

  it("stores a keep-as-is term without a target, whatever was typed before", () => {
    const result = draftInput({ id: "t1", source: "Zoom", target: "变焦", mode: "keepOriginal", scope: "team" }, enZh);
    expect(result).toEqual({ input: expect.objectContaining({ id: "t1", target: null, mode: "keepOriginal" }) });
  });

  it.each([
    ["a source of spaces", { source: "   ", target: "x" }, "source"],
    ["an empty source and target", { source: "", target: "" }, "source"],
    ["a translated term without target", { source: "a", target: "  " }, "target"],
  ] as const)("%s names the field to fix", (_name, change, fix) => {
    expect(draftInput({ ...newDraft("", "team"), ...change }, enZh)).toEqual({ fix });
  });
});
