import { beforeEach, describe, expect, it } from "vitest";
import { segment, sessionState } from "../../tests/fixtures";
import type { SessionState } from "../runtime";
import { commonPrefixLength, maxSegments, sessionStore } from "./session";

const store = () => sessionStore.getState();
const ids = () => store().segments.map((s) => s.id);

beforeEach(() => {
  sessionStore.setState({ ready: false, state: null, segments: [], revision: 0, stableLength: {}, metrics: null, levels: null });
});

describe("segment merging", () => {
  it("inserts an earlier line in start order and replaces a known id in place", () => {
    store().applySegment(segment("a", 100));
    store().applySegment(segment("c", 900));
    store().applySegment(segment("b", 500));
    expect(ids()).toEqual(["a", "b", "c"]);
    store().applySegment(segment("a", 100, { targetText: "new" }));
    expect(ids()).toEqual(["a", "b", "c"]);
    expect(store().segments[0]?.targetText).toBe("new");
  });

  it("appends a later line without sorting what is there", () => {
    sessionStore.setState({ segments: [segment("late", 500), segment("early", 100)] });
    store().applySegment(segment("next", 900));
    expect(ids()).toEqual(["late", "early", "next"]);
  });

  it("sorts stably: lines with the same start keep their arrival order", () => {
    store().applySegment(segment("x", 300));
    store().applySegment(segment("y", 300));
    store().applySegment(segment("early", 100));
    expect(ids()).toEqual(["early", "x", "y"]);
  });

  it("changes the list in place, counting each change: a long session's events copy nothing", () => {
    for (let i = 0; i < maxSegments; i += 1) store().applySegment(segment(`s${i}`, i * 10));
    const list = store().segments;
    const revision = store().revision;
    store().applySegment(segment("s999", 9990, { targetText: "newer" }));
    store().applySegment(segment("one-more", maxSegments * 10));
    expect(store().segments).toBe(list);
    expect(store().revision).toBe(revision + 2);
    expect(ids()[0]).toBe("s1");
    expect(store().segments.at(-2)?.targetText).toBe("newer");
  });

  it("keeps the newest 1000 lines: the 1001st drops the oldest", () => {
    for (let i = 0; i < maxSegments; i += 1) store().applySegment(segment(`s${i}`, i * 10));
    expect(store().segments).toHaveLength(maxSegments);
    store().applySegment(segment("one-more", maxSegments * 10));
    expect(store().segments).toHaveLength(maxSegments);
    expect(ids()[0]).toBe("s1");
    expect(ids().at(-1)).toBe("one-more");
  });
});

describe("stable length of partial lines", () => {
  const partial = (targetText: string, polishedTarget: string | null = null) =>
    segment("p", 0, { stability: "partial", targetText, polishedTarget });

  it.each<[string, string[], number]>([
    ["a first version has nothing stable", ["你好"], 0],
    ["growing by two after nine keeps nine", ["一二三四五六七八九", "一二三四五六七八九十十"], 9],
    ["a changed word cuts at the change", ["abc def", "abc dxf"], 5],
    ["an identical text keeps the previous length", ["abcdefghi", "abcdefghiXY", "abcdefghiXY"], 9],
    ["counted in UTF-16 code units", ["😀a", "😀b"], 2],
    // Two characters that share their first code unit: the boundary goes before both.
    ["never between the halves of a surrogate pair", ["a😀", "a😃 ok"], 1],
    ["a supplementary ideograph stays whole", ["𠮷", "𠮹"], 0],
    // What the reader sees as one character stays whole: a letter and its marks, an emoji
    // sequence joined by zero-width joiners, a flag.
    ["a letter keeps its combining mark", ["cafe\u0301", "cafe\u0300 ok"], 3],
    ["a joined emoji sequence stays whole", ["a👨\u200d👩\u200d👧", "a👨\u200d👩\u200d👦 ok"], 1],
    ["a flag stays whole", ["🇩🇪", "🇩🇰"], 0],
  ])("%s", (_name, versions, want) => {
    for (const text of versions) store().applySegment(partial(text));
    expect(store().stableLength.p).toBe(want);
  });

  it("compares the polished text when there is one", () => {
    store().applySegment(partial("raw text", "polished one"));
    store().applySegment(partial("raw text", "polished two"));
    expect(store().stableLength.p).toBe("polished ".length);
  });

  it("a final version removes the entry", () => {
    store().applySegment(partial("abc"));
    store().applySegment(segment("p", 0, { stability: "final", targetText: "abcd" }));
    expect(store().stableLength).toEqual({});
  });

  it("commonPrefixLength", () => {
    expect(commonPrefixLength("", "abc")).toBe(0);
    expect(commonPrefixLength("abc", "abc")).toBe(3);
  });
});

describe("session state", () => {
  it.each<[string, (number | null)[], boolean]>([
    ["the first state after load never clears", [5000], false],
    ["a new start time after another clears", [5000, 9000], true],
    ["a start time after an idle state clears", [null, 9000], true],
    ["the same start time keeps the lines", [5000, 5000], false],
    ["an ended session (null) keeps the lines", [5000, null], false],
  ])("%s", (_name, startTimes, clears) => {
    store().applySegment(segment("kept?", 0, { stability: "partial", targetText: "x" }));
    for (const startedAtUnixMs of startTimes) store().applyState(sessionState({ startedAtUnixMs }));
    expect(store().segments.length === 0).toBe(clears);
    expect(Object.keys(store().stableLength).length === 0).toBe(clears);
    expect(store().state?.startedAtUnixMs).toBe(startTimes.at(-1));
  });

  const waiting = { status: "starting", startedAtUnixMs: null } as const;
  const idle = { status: "idle", startedAtUnixMs: null } as const;
  it.each<[string, Partial<SessionState>[], boolean]>([
    // The last meeting's lines stay until the new session has started.
    ["a start after an idle state keeps them while it waits", [idle, waiting], false],
    ["a start after a session that is stopping keeps them while it waits", [{ status: "stopping", startedAtUnixMs: 5000 }, waiting], false],
    ["a start after a failed one keeps them", [{ status: "error", startedAtUnixMs: null }, waiting], false],
    ["the new session's start time clears them", [idle, waiting, { status: "live", startedAtUnixMs: 9000 }], true],
    ["a start as the first state after load never clears", [waiting], false],
    ["a start that still waits keeps what came meanwhile", [waiting, waiting], false],
  ])("%s", (_name, states, clears) => {
    store().applySegment(segment("kept?", 0, { stability: "partial", targetText: "x" }));
    for (const state of states.slice(0, -1)) store().applyState(sessionState(state));
    store().applySegment(segment("kept?", 0, { stability: "partial", targetText: "x" }));
    store().applyState(sessionState(states.at(-1)));
    expect(store().segments.length === 0).toBe(clears);
    expect(Object.keys(store().stableLength).length === 0).toBe(clears);
  });
});

describe("a failed start", () => {
  it("keeps the last meeting's lines in the live view", () => {
    store().applyState(sessionState({ status: "live", startedAtUnixMs: 5000 }));
    store().applySegment(segment("last", 0, { stability: "final", targetText: "the last line" }));
    for (const state of [
      { status: "idle", startedAtUnixMs: null },
      { status: "starting", startedAtUnixMs: null },
      { status: "error", startedAtUnixMs: null },
    ] as const) {
      store().applyState(sessionState(state));
    }
    expect(ids()).toEqual(["last"]);
  });
});

describe("snapshot", () => {
  it("merges its lines and fills only what events have not already set", () => {
    const eventState = sessionState({ status: "live", startedAtUnixMs: 7 });
    store().applyState(eventState);
    store().applySegment(segment("b", 200, { targetText: "from the event" }));
    store().applySnapshot({
      state: sessionState({ status: "idle" }),
      recentSegments: [segment("a", 100), segment("b", 200, { targetText: "older" }), segment("c", 300)],
      metrics: { them: { firstTextMs: 1, firstAudioMs: 1, lagMs: 1, reconnects: 0, droppedFrames: 0 }, me: { firstTextMs: null, firstAudioMs: null, lagMs: null, reconnects: 0, droppedFrames: 0 } },
    });
    expect(store().ready).toBe(true);
    expect(store().state).toEqual(eventState);
    expect(ids()).toEqual(["a", "b", "c"]);
    expect(store().segments[1]?.targetText).toBe("from the event");
    expect(store().metrics?.them.lagMs).toBe(1);
  });
});
