import { beforeAll, beforeEach, describe, expect, test } from "vitest";
import { loadLocale, setLocale } from "../../i18n";
import type { MeetingSummary, Segment } from "../../runtime";
import { dayGroup, groupMeetings, jumpLanding, jumpTarget, meetingSpeakerName, singleLanguageText, summaryBadge } from "./model";

beforeAll(() => loadLocale("en"));
beforeEach(() => setLocale("en"));

const at = (y: number, mo: number, d: number, h: number, mi: number) => new Date(y, mo - 1, d, h, mi).getTime();
const meeting = (id: string, startedAtUnixMs: number) => ({ id, startedAtUnixMs }) as MeetingSummary;
const line = (startMs: number, sourceLang: string | null = "en") => ({ startMs, sourceLang }) as Segment;

describe("meetings list", () => {
  test.each([
    ["23:59 yesterday seen at 00:01", at(2026, 3, 9, 23, 59), at(2026, 3, 10, 0, 1), "yesterday"],
    ["earlier today", at(2026, 3, 10, 0, 0), at(2026, 3, 10, 23, 0), "today"],
    ["in the future", at(2026, 3, 11, 9, 0), at(2026, 3, 10, 9, 0), "today"],
    ["six days back", at(2026, 3, 4, 9, 0), at(2026, 3, 10, 9, 0), "week"],
    ["seven days back", at(2026, 3, 3, 9, 0), at(2026, 3, 10, 9, 0), "earlier"],
  ])("day group: %s", (_, start, now, group) => {
    expect(dayGroup(start, now)).toBe(group);
  });

  test("groups keep their order and hide counts at edges with more to load", () => {
    const now = at(2026, 3, 10, 12, 0);
    const items = [meeting("a", at(2026, 3, 10, 9, 0)), meeting("b", at(2026, 3, 10, 8, 0)), meeting("c", at(2026, 3, 8, 8, 0)), meeting("d", at(2026, 1, 1, 8, 0))];
    const all = groupMeetings(items, now, false, false);
    expect(all.map((g) => [g.group, g.count])).toEqual([
      ["today", 2],
      ["week", 1],
      ["earlier", 1],
    ]);
    const partial = groupMeetings(items, now, true, true);
    expect(partial.map((g) => g.count)).toEqual([null, 1, null]);
  });

  test.each([
    ["ready", "ready"],
    ["pending", "generating"],
    ["running", "generating"],
    ["skipped", "skipped"],
    ["failed", "failed"],
    ["none", null],
  ] as const)("summary badge of %s", (state, badge) => {
    expect(summaryBadge(state)).toBe(badge);
  });
});

describe("meeting transcript", () => {
  const speakers = [
    { key: "unknown", label: null, me: false },
    { key: "me", label: null, me: true },
    { key: "s1", label: "Dana", me: false },
    { key: "s2", label: null, me: false },
  ];
  test.each([
    ["me", "Me"],
    ["s1", "Dana"],
    ["s2", "Speaker 2"],
    ["gone", "Speaker 1"],
    [null, "Speaker 1"],
  ])("speaker %s is named %s", (key, name) => {
    expect(meetingSpeakerName(key, speakers, "Me")).toBe(name);
  });

  test("a single-language view shows the original only in its own language", () => {
    expect(singleLanguageText(line(0, "en"), "en")).toBe("source");
    expect(singleLanguageText(line(0, "zh"), "en")).toBe("target");
  });

  test.each([
    ["600000", 600000],
    ["0", 0],
    ["1004.5", 1005],
    ["1004.4", 1004],
    ["-20", 0],
    ["1e20", Number.MAX_SAFE_INTEGER],
    ["9007199254740993", Number.MAX_SAFE_INTEGER],
    ["-1e20", 0],
    ["-0.4", 0],
    [" 1500 ", 1500],
    ["\t7\n", 7],
    ["+5", 5],
    ["-0", 0],
    ["5e-324", 0],
    ["1_000", null],
    ["1 000", null],
    ["NaN", null],
    ["-Infinity", 0],
    ["abc", null],
    ["Infinity", Number.MAX_SAFE_INTEGER],
    ["1e400", Number.MAX_SAFE_INTEGER],
    ["-1e400", 0],
    ["", null],
    [null, null],
  ])("jump target %s", (value, target) => {
    expect(jumpTarget(value)).toBe(target);
  });

  test("a jump lands on the held line that starts at its time, or else on the next one, or the last", () => {
    const held = [line(1000), line(2000), line(3000)];
    expect(jumpLanding(held, 2000)).toBe(1);
    expect(jumpLanding(held, 2500)).toBe(2);
    expect(jumpLanding(held, 0)).toBe(0);
    expect(jumpLanding(held, Number.MAX_SAFE_INTEGER)).toBe(held.length - 1);
    expect(jumpLanding([], 10)).toBe(-1);
  });

});
