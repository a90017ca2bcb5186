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
        expect(numbered(folds.order.value())).toEqual(new Set(speakerOrderOf(held)));
      }
    } finally {
      stops.forEach((stop) => stop());
    }
  });
});

describe("speaker numbers", () => {
  const spoken = (n: number, id: string) => segment(`s${n}`, n * 10, { speaker: { id, label: null } });
  const numberOf = (order: readonly (string | null)[], id: string) => order.indexOf(id) + 1;

  it("a speaker keeps its number while its first held lines scroll away and a new speaker comes", async () => {
    const { sessionStore, maxSegments, watchSegments } = await import("../../state");
    // A speaks first, then B for half the held lines, then A again.
    const lines = Array.from({ length: maxSegments }, (_, n) => spoken(n, n === 0 || n > maxSegments / 2 ? "A" : "B"));
    sessionStore.setState({ segments: lines, revision: 0, stableLength: {} });
    const order = new M.SpeakerOrderFold();
    const stop = watchSegments(order, () => {});
    try {
      expect([numberOf(order.value(), "A"), numberOf(order.value(), "B")]).toEqual([1, 2]);
      // C's first line pushes A's first out: B's lines are now the oldest held.
      sessionStore.getState().applySegment(spoken(maxSegments, "C"));
      expect(sessionStore.getState().segments[0]?.speaker?.id).toBe("B");
      expect(["A", "B", "C"].map((id) => numberOf(order.value(), id))).toEqual([1, 2, 3]);
    } finally {
      stop();
    }
  });

  it("a speaker whose last held line is pushed out by its own new line keeps its number, a lower one being free", async () => {
    const { sessionStore, maxSegments, watchSegments } = await import("../../state");
    // A, then X with one line, then B: numbers 1, 2 and 3.
    const lines = Array.from({ length: maxSegments }, (_, n) => spoken(n, n === 0 ? "A" : n === 1 ? "X" : "B"));
    sessionStore.setState({ segments: lines, revision: 0, stableLength: {} });
    const order = new M.SpeakerOrderFold();
    const tally = new M.SpeakerTally();
    const stops = [watchSegments(order, () => {}), watchSegments(tally, () => {})];
    try {
      // B's next line pushes A's only line out: number 1 is free.
      sessionStore.getState().applySegment(spoken(maxSegments, "B"));
      expect(["X", "B"].map((id) => numberOf(order.value(), id))).toEqual([2, 3]);
      // X speaks again as its one held line, now the oldest, leaves: X has held lines throughout.
      sessionStore.getState().applySegment(spoken(maxSegments + 1, "X"));
      expect(sessionStore.getState().segments[0]?.speaker?.id).toBe("B");
      expect(["X", "B"].map((id) => numberOf(order.value(), id))).toEqual([2, 3]);
      expect(tally.value()).toBe(2);
      // A line older than every held one, from a new speaker, comes when the list is full:
      // it is dropped at once, and neither the numbers nor the count take it in.
      sessionStore.getState().applySegment(segment("late", -5, { speaker: { id: "L", label: null } }));
      expect(sessionStore.getState().segments.some((s) => s.id === "late")).toBe(false);
      expect(numbered(order.value())).toEqual(new Set(["X", "B"]));
      expect(tally.value()).toBe(2);
    } finally {
      stops.forEach((stop) => stop());
    }
  });

  it("a page that learns the session from its snapshot after a newer line's event numbers the speakers by first appearance", async () => {
    // A page opened mid-session (the overlay shown, say): a line of B comes as an event
    // before the snapshot with the older lines of A and B arrives.
    const { sessionStore, watchSegments } = await import("../../state");
    sessionStore.setState({ segments: [], revision: 0, stableLength: {} });
    const order = new M.SpeakerOrderFold();
    const tally = new M.SpeakerTally();
    const stops = [watchSegments(order, () => {}), watchSegments(tally, () => {})];
    try {
      sessionStore.getState().applySegment(spoken(5, "B"));
      sessionStore.getState().applySnapshot({
        state: { status: "live", startedAtUnixMs: 1 } as never,
        recentSegments: [spoken(1, "A"), spoken(2, "B"), spoken(3, "A")],
        metrics: null as never,
      });
      expect(["A", "B"].map((id) => numberOf(order.value(), id))).toEqual([1, 2]);
      expect(tally.value()).toBe(2);
    } finally {
      stops.forEach((stop) => stop());
    }
  });

  it("over random lines and newer versions, every held speaker keeps its number and no two share one", async () => {
    const { sessionStore, watchSegments } = await import("../../state");
    sessionStore.setState({ segments: [], revision: 0, stableLength: {} });
    const order = new M.SpeakerOrderFold();
    const stop = watchSegments(order, () => {});
    let seed = 119;
    const random = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    try {
      let before = new Map<string, number>();
      for (let n = 0; n < 4000; n += 1) {
        // Speakers come in stretches, so that some leave the held lines for good and come back later.
        const who = random(10) === 0 ? null : { id: `v${(Math.floor(n / 300) + random(3)) % 6}`, label: null };
        const id = random(4) === 0 && n > 0 ? `s${n - 1 - random(Math.min(n, 50))}` : `s${n}`;
        const start = Number(id.slice(1)) * 10;
        sessionStore.getState().applySegment(segment(id, start, { speaker: who }));
        const held = new Set(speakerOrderOf(sessionStore.getState().segments));
        const value = order.value();
        expect(numbered(value)).toEqual(held);
        const now = new Map([...held].map((speaker) => [speaker, numberOf(value, speaker)]));
        for (const [speaker, number] of now) {
          if (before.has(speaker)) expect(number, `${speaker} after line ${n}`).toBe(before.get(speaker));
        }
        before = now;
      }
    } finally {
      stop();
    }
  });
});

const numbered = (order: readonly (string | null)[]) => {
  const ids = order.filter((id): id is string => id !== null);
  expect(new Set(ids).size).toBe(ids.length);
  return new Set(ids);
};

const speakerOrderOf = (segments: readonly Segment[]) => [...new Set(segments.flatMap((s) => (s.speaker === null ? [] : [s.speaker.id])))];
