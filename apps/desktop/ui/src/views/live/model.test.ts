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

describe("drawn window built alone", () => {
  // Lines out of time order (a start moved by a newer version), system lines between and after them.
  const segments = Array.from({ length: 400 }, (_, i) => segment(`s${i}`, i === 200 ? 5 : i * 10));
  const lines = M.sortedLines([line("b", 1500), line("a", 15), line("c", 99_999), line("d", 2000)]);
  const all = M.streamItems(segments, lines);
  it.each<[string, string | null]>([
    ["following", null],
    ["anchored on a line", "s120"],
    ["anchored on a system line", "b"],
    ["anchored on one that left", "gone"],
    ["anchored on the first", "s0"],
  ])("%s: the same items as the whole stream from the same start", (_name, anchor) => {
    const drawn = M.streamWindowItems(segments, lines, anchor);
    const start = M.windowStart(all, anchor);
    expect(drawn.start).toBe(start);
    expect(drawn.total).toBe(all.length);
    expect(drawn.items).toEqual(all.slice(start));
    expect(drawn.earlierKey).toBe(start === 0 ? null : M.earlierAnchor(all, start));
  });
});

describe("running counts", () => {
  // A session's worth of changes: new lines, newer versions, lines dropped from the front.
  const speakerOf = (n: number) => (n % 7 === 0 ? null : { id: `v${n % 3}`, label: null });
  const hitOf = (n: number) => (n % 2 === 0 ? [{ termId: `t${n % 5}`, start: 0, end: 1 }] : []);
  it("speakers, terms and the speakers' order match a count over the held lines after every change", async () => {
    const { sessionStore, watchSegments } = await import("../../state");
    sessionStore.setState({ segments: [], revision: 0, stableLength: {} });
    const folds = { speakers: new M.SpeakerTally(), terms: new M.TermTally(), order: new M.SpeakerOrderFold() };
    const stops = Object.values(folds).map((fold) => watchSegments(fold, () => {}));
    try {
      for (let n = 0; n < 1300; n += 1) {
        const id = n % 4 === 3 ? `s${n - 2}` : `s${n}`; // every fourth event a newer version of an earlier line
        const start = Number(id.slice(1)) * 10;
        sessionStore.getState().applySegment(
          segment(id, start, { stream: n % 5 === 4 ? "me" : "them", speaker: speakerOf(n), targetText: "xx", glossaryHits: hitOf(n) }),
        );
        const held = sessionStore.getState().segments;
        expect(folds.speakers.value()).toBe(M.speakerCount(held));
        expect(folds.terms.value().map((c) => [c.termId, c.count]).sort()).toEqual(M.termCounts(held).map((c) => [c.termId, c.count]).sort());
        expect(folds.order.value()).toEqual(speakerOrderOf(held));
      }
    } finally {
      stops.forEach((stop) => stop());
    }
  });
});

const speakerOrderOf = (segments: readonly Segment[]) => [...new Set(segments.flatMap((s) => (s.speaker === null ? [] : [s.speaker.id])))];
