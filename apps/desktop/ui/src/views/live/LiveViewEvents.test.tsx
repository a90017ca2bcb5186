// What one line's event costs the live view of a long meeting: with 1,000 lines held,
// an event builds at most the drawn window's stream items and goes over no held line
// again to count speakers, terms or the speakers' order. The live view's helpers are
// wrapped to count the items they build and the lines they go over.
import { act } from "react";
import { expect, it, vi } from "vitest";
import { segment, sessionState } from "../../../tests/fixtures";
import type { Segment } from "../../runtime";

const fake = await vi.hoisted(async () => (await import("../../../tests/fake-runtime")).createFakeRuntime());
const work = vi.hoisted(() => ({ built: 0, scanned: 0 }));
vi.mock("../../runtime/runtime", () => ({ isNative: () => false, getRuntime: () => Promise.resolve(fake) }));
vi.mock("../../runtime/platform", () => ({ isWindows: () => false, platform: () => "macos", isLinuxKeyboard: () => false }));
vi.mock("./model", async (importOriginal) => {
  const real = await importOriginal<typeof import("./model")>();
  const scanning =
    <A extends unknown[], R>(f: (segments: readonly Segment[], ...rest: A) => R) =>
    (segments: readonly Segment[], ...rest: A): R => {
      work.scanned += segments.length;
      return f(segments, ...rest);
    };
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  const counted = <C extends new (...args: any[]) => { reset(segments: readonly Segment[]): void }>(Base: C) =>
    Base === undefined
      ? Base
      : class extends Base {
          override reset(segments: readonly Segment[]) {
            work.scanned += segments.length;
            super.reset(segments);
          }
        };
  return {
    ...real,
    streamItems: (...args: Parameters<typeof real.streamItems>) => {
      const items = real.streamItems(...args);
      work.built += items.length;
      return items;
    },
    streamWindowItems: real.streamWindowItems && ((...args: Parameters<typeof real.streamWindowItems>) => {
      const drawn = real.streamWindowItems(...args);
      work.built += drawn.items.length;
      return drawn;
    }),
    speakerCount: scanning(real.speakerCount),
    termCounts: scanning(real.termCounts),
    SpeakerTally: counted(real.SpeakerTally),
    TermTally: counted(real.TermTally),
    SpeakerOrderFold: counted(real.SpeakerOrderFold),
  };
});
vi.mock("../shared/speakers", async (importOriginal) => {
  const real = await importOriginal<typeof import("../shared/speakers")>();
  return {
    ...real,
    speakerOrder: (segments: readonly Segment[]) => {
      work.scanned += segments.length;
      return real.speakerOrder(segments);
    },
  };
});

const { sessionStore } = await import("../../state");
const { streamWindow } = await import("./model");
const { useLiveView } = await import("../../../tests/live-view");

const { dom, show } = useLiveView(fake, () => ({
  ready: true,
  state: sessionState({ status: "live", startedAtUnixMs: 1_000 }),
  segments: Array.from({ length: 1000 }, (_, n) =>
    segment(`s${n}`, n * 1000, {
      sourceText: `line ${n}`,
      targetText: `行 ${n}`,
      stream: n % 4 === 3 ? "me" : "them",
      speaker: n % 4 === 3 ? null : { id: `v${n % 3}`, label: null },
    }),
  ),
  stableLength: {},
  metrics: null,
}));

it.each<[string, Segment]>([
  ["a new line (the oldest is dropped)", segment("new", 2_000_000, { sourceText: "new", targetText: "新" })],
  ["a new line of a speaker seen before", segment("new", 2_000_000, { sourceText: "new", targetText: "新", speaker: { id: "v1", label: null } })],
  ["a newer version of the last line", segment("s999", 999_000, { sourceText: "line 999 again", targetText: "行 999 再" })],
  ["a partial line", segment("p", 2_000_000, { stability: "partial", sourceText: "so", targetText: "所以" })],
])("%s builds only the drawn items and counts no held line again", async (_name, line) => {
  await show();
  expect(dom.host.querySelectorAll(".live-row")).toHaveLength(streamWindow);
  work.built = 0;
  work.scanned = 0;
  await act(async () => sessionStore.getState().applySegment(line));
  expect(dom.host.querySelector(`.live-row[data-key="${line.id}"]`)).not.toBeNull();
  expect(work.built).toBeLessThanOrEqual(streamWindow);
  expect(work.scanned).toBe(0);
});

it("numbers a new speaker after the others, and every speaker keeps its number while it has held lines", async () => {
  await show();
  const names = () => new Set([...dom.host.querySelectorAll(".live-row .live-row-speaker")].map((e) => e.textContent));
  expect([...names()].filter((n) => n?.startsWith("Speaker")).sort()).toEqual(["Speaker 1", "Speaker 2", "Speaker 3"]);
  // A fourth speaker comes: a new number.
  await act(async () => sessionStore.getState().applySegment(segment("w", 2_000_000, { sourceText: "w", speaker: { id: "w", label: null } })));
  expect(dom.host.querySelector('.live-row[data-key="w"] .live-row-speaker')?.textContent).toBe("Speaker 4");
  // New lines of v1 and w push every older line out: v0 and v2 give their numbers up as
  // their last held lines leave, v1 and w keep theirs, and a new speaker takes the lowest
  // free number.
  await act(async () => {
    for (let n = 0; n < 1000; n += 1) sessionStore.getState().applySegment(segment(`x${n}`, 3_000_000 + n, { sourceText: "x", speaker: { id: n % 2 === 0 ? "v1" : "w", label: null } }));
  });
  const speakerOf = (key: string) => dom.host.querySelector(`.live-row[data-key="${key}"] .live-row-speaker`)?.textContent;
  expect(speakerOf("x999")).toBe("Speaker 4");
  expect(speakerOf("x998")).toBe("Speaker 2");
  work.scanned = 0;
  await act(async () => sessionStore.getState().applySegment(segment("u", 4_000_000, { sourceText: "u", speaker: { id: "u", label: null } })));
  expect(speakerOf("u")).toBe("Speaker 1");
  expect(speakerOf("x999")).toBe("Speaker 4");
  expect(work.scanned).toBe(0);
  // The view shown again (after the settings, say) finds every speaker at its number.
  await dom.render(<div />);
  await show();
  expect([speakerOf("u"), speakerOf("x999"), speakerOf("x998")]).toEqual(["Speaker 1", "Speaker 4", "Speaker 2"]);
});
