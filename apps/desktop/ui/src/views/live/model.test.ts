// What the live view derives from the session.
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { segment } from "../../../tests/fixtures";
import type { Segment, SpeakMode } from "../../runtime";
import type { SystemLine } from "./systemLines";

vi.mock("../../runtime/platform", () => ({ isWindows: () => false }));

const { loadLocale, setLocale } = await import("../../i18n");
const M = await import("./model");

beforeAll(() => loadLocale("en"));
beforeEach(() => setLocale("en"));

const line = (id: string, atMs: number, event: SystemLine["event"] = { kind: "paused" }): SystemLine => ({ id, atMs, event });
const keys = (segments: Segment[], lines: SystemLine[]) => M.streamItems(segments, lines).map((item) => item.key);

describe("page form", () => {
  it.each([
    [0, "narrow"],
    [559, "narrow"],
    [560, "medium"],
    [799, "medium"],
    [800, "wide"],
    [1400, "wide"],
  ])("%i px is %s", (width, form) => {
    expect(M.pageForm(width)).toBe(form);
  });
});

describe("stream items", () => {
  it("places each line before the first segment that starts at or after it, the rest at the end", () => {
    const segments = [segment("a", 1000), segment("b", 2000), segment("c", 3000)];
    const lines = [line("s3", 5000), line("s1", 1000), line("s2", 1500), line("s0", 0)];
    expect(keys(segments, lines)).toEqual(["s0", "s1", "a", "s2", "b", "c", "s3"]);
  });

  it("lines alone, and segments alone", () => {
    expect(keys([], [line("s2", 20), line("s1", 10)])).toEqual(["s1", "s2"]);
    expect(keys([segment("a", 1)], [])).toEqual(["a"]);
  });
});

describe("speaker count", () => {
  const them = (id: string | null) => segment(`t${id}`, 0, { speaker: id === null ? null : { id, label: null } });
  const me = segment("m", 0, { stream: "me" });
  it.each<[string, Segment[], number]>([
    ["no lines", [], 0],
    ["two speakers", [them("1"), them("2"), them("1")], 2],
    ["others without a speaker", [them(null), them(null)], 1],
    ["lines without a speaker beside known ones", [them("1"), them(null)], 1],
    ["the user's own lines", [me, me], 1],
    ["everyone", [them("1"), them(null), me], 2],
  ])("%s", (_name, segments, n) => {
    expect(M.speakerCount(segments)).toBe(n);
  });
});

describe("terms that came up", () => {
  it("counts usable hits per term over all lines, most first", () => {
    const hit = (termId: string, start: number, end: number) => ({ termId, start, end });
    const segments = [
      segment("a", 0, { targetText: "API and SDK", glossaryHits: [hit("sdk", 8, 11), hit("api", 0, 3)] }),
      // Overlapping and out-of-range hits are not counted.
      segment("b", 1, { targetText: "SDK", glossaryHits: [hit("sdk", 0, 3), hit("api", 1, 2), hit("ghost", 2, 9)] }),
      // Offsets count in the polished text when there is one.
      segment("c", 2, { targetText: "x", polishedTarget: "the SDK", glossaryHits: [hit("sdk", 4, 7)] }),
    ];
    expect(M.termCounts(segments)).toEqual([
      { termId: "sdk", count: 3 },
      { termId: "api", count: 1 },
    ]);
  });

  it.each([
    [{ source: "launch plan", target: "发布计划" }, "launch plan → 发布计划"],
    [{ source: "Kubernetes", target: null }, "Kubernetes"],
  ])("label of %j", (term, label) => {
    expect(M.termLabel(term)).toBe(label);
  });
});

describe("speak click", () => {
  it.each<[SpeakMode, SpeakMode | null, SpeakMode | undefined, SpeakMode]>([
    ["continuous", null, "pushToTalk", "off"],
    ["pushToTalk", "continuous", "continuous", "off"],
    ["off", "continuous", "pushToTalk", "continuous"],
    ["off", "pushToTalk", "continuous", "pushToTalk"],
    ["off", null, "pushToTalk", "pushToTalk"],
    ["off", null, "continuous", "continuous"],
    ["off", null, "off", "continuous"],
    ["off", null, undefined, "continuous"],
  ])("from %s (last %s, default %s) sets %s", (current, last, defaultMode, expected) => {
    expect(M.speakClickMode(current, last, defaultMode)).toBe(expected);
  });
});

describe("status and system texts", () => {
  it.each([
    ["idle", "idle"],
    ["stopping", "idle"],
    ["starting", "warning"],
    ["paused", "warning"],
    ["live", "ok"],
    ["error", "error"],
  ] as const)("%s is drawn %s", (status, tone) => {
    expect(M.statusTone(status)).toBe(tone);
  });

  it.each<[SystemLine["event"], string]>([
    [{ kind: "paused" }, "Translation paused"],
    [{ kind: "resumed" }, "Translation resumed"],
    [{ kind: "speakMode", mode: "off" }, "Speak turned off"],
    [{ kind: "speakMode", mode: "pushToTalk" }, "Speak switched to “Hold to talk”"],
    [{ kind: "listen", on: true }, "Listen turned on"],
    [{ kind: "listen", on: false }, "Listen turned off"],
    [{ kind: "languages", languages: { mine: "en", theirs: "ja" } }, "Languages switched to English ⇄ 日本語"],
  ])("%j", (event, text) => {
    expect(M.systemLineText(line("s", 0, event))).toBe(text);
  });
});

describe("drawn window", () => {
  const items = M.streamItems(
    Array.from({ length: 400 }, (_, i) => segment(`s${i}`, i)),
    [],
  );
  it("while following: the last 150 items", () => {
    expect(M.windowStart(items, null)).toBe(250);
    expect(M.windowStart(items.slice(0, 100), null)).toBe(0);
  });
  it("from the anchor; from the first item when the anchor has left the list", () => {
    expect(M.windowStart(items, "s250")).toBe(250);
    expect(M.windowStart(items, "gone")).toBe(0);
  });
  it("each earlier step reveals up to 150 items", () => {
    expect(M.earlierAnchor(items, 250)).toBe("s100");
    expect(M.earlierAnchor(items, 100)).toBe("s0");
  });
});
