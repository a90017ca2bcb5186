// The meeting page's jump to a time (?at=) on a 7,000-line meeting against a scripted
// runtime that answers as the store does: whichever line it aims at, the page ends with
// that line held, highlighted and scrolled to, while the list's edges (reported in view
// as a browser would report them) load nothing that would drop it. The jump asks for its
// line's page at once, and every later page follows a shown line without a count.
import { act } from "react";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, beforeAll, beforeEach, expect, it, vi } from "vitest";
import { useDomRoot } from "../../../tests/dom";
import { segment } from "../../../tests/fixtures";
import type { MeetingDetail, SegmentQuery } from "../../runtime";

const fake = await vi.hoisted(async () => (await import("../../../tests/fake-runtime")).createFakeRuntime());
vi.mock("../../runtime/runtime", () => ({ isNative: () => false, getRuntime: () => Promise.resolve(fake) }));

const { loadLocale, setLocale } = await import("../../i18n");
const { MeetingPage } = await import("./MeetingPage");
const { sampleMeetings, segmentPage } = await import("../../preview/meetings");
const { settle } = await import("../../../tests/fake-runtime");

const dom = useDomRoot();
const rows = 7000;
const startOf = (n: number) => n * 1500;
const lines = Array.from({ length: rows }, (_, n) => segment(`them-${n}`, startOf(n), { sourceText: `line ${n}`, targetText: `行 ${n}` }));

// What the page scrolled to last: the rows around it are on screen; before any scroll,
// the top of the list is.
let scrolledTo: Element | null = null;
const onScreen = (edge: Element): boolean => {
  const list = edge.parentElement as HTMLElement;
  const drawn = [...list.querySelectorAll("[data-key]")];
  const at = scrolledTo !== null && scrolledTo.isConnected ? drawn.indexOf(scrolledTo) : 0;
  const side = (edge as HTMLElement).dataset.edge;
  return side === "before" ? at < 10 : at >= drawn.length - 10;
};

class ViewportObserver {
  constructor(private readonly report: IntersectionObserverCallback) {}
  observe(target: Element) {
    // As a browser does: the first report comes after the observer starts watching,
    // about the layout as it was then.
    const isIntersecting = onScreen(target);
    queueMicrotask(() => this.report([{ target, isIntersecting } as IntersectionObserverEntry], this as unknown as IntersectionObserver));
  }
  unobserve() {}
  disconnect() {}
  takeRecords() {
    return [];
  }
}

beforeAll(() => loadLocale("en"));
beforeEach(() => {
  setLocale("en");
  fake.reset();
  scrolledTo = null;
  vi.stubGlobal("IntersectionObserver", ViewportObserver);
  if (globalThis.CSS?.escape === undefined) vi.stubGlobal("CSS", { escape: (text: string) => text.replace(/["\\]/g, "\\$&") });
  Element.prototype.scrollIntoView = function (this: Element) {
    scrolledTo = this;
  };
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "info").mockImplementation(() => {});
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function detail(): MeetingDetail {
  const base = structuredClone([...sampleMeetings(Date.now()).values()][0] as MeetingDetail);
  return { ...base, summary: { ...base.summary, id: "long" }, segmentCount: rows };
}

/** Answers the page's transcript loads until it asks for no more; returns the requests. */
async function serveTranscript(): Promise<SegmentQuery[]> {
  const asked: SegmentQuery[] = [];
  for (let round = 0; round < 400; round += 1) {
    const sent = fake.sent().filter((c) => c === "list_meeting_segments").length;
    if (sent === asked.length) {
      await act(async () => settle());
      if (fake.sent().filter((c) => c === "list_meeting_segments").length === asked.length) return asked;
      continue;
    }
    const { request } = fake.lastArgs("list_meeting_segments") as { request: SegmentQuery };
    asked.push(request);
    // As the command: a time that is not a whole 64-bit number is an argument error.
    if (request.at != null && !Number.isSafeInteger(request.at)) {
      await act(() => fake.fail("list_meeting_segments", { code: "invalid_argument", message: "invalid type: floating point" }));
      continue;
    }
    await act(() => fake.reply("list_meeting_segments", segmentPage(lines, request, request.limit)));
  }
  throw new Error("the page kept loading");
}

/** Opens the meeting's page with `?at=` and serves its loads; returns the requests. */
async function openAt(at: string): Promise<SegmentQuery[]> {
  await dom.render(
    <MemoryRouter initialEntries={[`/meetings/long?at=${at}`]}>
      <Routes>
        <Route path="/meetings/:id" element={<MeetingPage />} />
      </Routes>
    </MemoryRouter>,
  );
  await act(() => fake.reply("get_meeting", detail()));
  return serveTranscript();
}

it.each([
  ["first", 0],
  ["middle", rows / 2],
  ["last", rows - 1],
])("a jump to the %s line ends with it held, highlighted and scrolled to", async (_name, row) => {
  const asked = await openAt(`${startOf(row)}`);

  const target = dom.host.querySelector<HTMLElement>(`.transcript-row[data-start="${startOf(row)}"]`);
  expect(target, "the line is held").not.toBeNull();
  expect(target?.dataset.focused).toBe("true");
  expect(scrolledTo).toBe(target);
  expect(dom.host.querySelectorAll('.transcript-row[data-focused="true"]')).toHaveLength(1);
  // One load finds the line, whatever its depth; the pages after it name a shown line.
  expect(asked[0]).toMatchObject({ at: startOf(row) });
  expect(asked.length).toBeLessThanOrEqual(3);
  for (const later of asked.slice(1)) {
    expect(later.count).toBe(false);
    expect(later.after ?? later.before).toEqual(expect.any(String));
  }
});

// Each jump lands on a line and scrolls to it; only a line that starts at the time asked
// for is highlighted. A time past the last line lands on the last line, in a couple of
// loads, rather than the page walking back through the whole meeting.
it.each([
  ["a fraction", `${startOf(20) + 0.4}`, startOf(20), startOf(20), startOf(20)],
  ["a time between two lines", `${startOf(300) + 700}`, startOf(300) + 700, null, startOf(301)],
  ["a time beyond any number of milliseconds", "1e20", Number.MAX_SAFE_INTEGER, null, startOf(rows - 1)],
  ["a time just past the last line", `${startOf(rows - 1) + 1}`, startOf(rows - 1) + 1, null, startOf(rows - 1)],
  ["a time before the start", "-2.5", 0, startOf(0), startOf(0)],
])("a jump to %s asks for a whole time and shows the transcript", async (_name, at, sent, focused, landed) => {
  const asked = await openAt(at);
  expect(asked[0]).toMatchObject({ at: sent });
  expect(asked.length).toBeLessThanOrEqual(3);
  expect(dom.host.querySelector('[role="alert"]')).toBeNull();
  expect(dom.host.querySelectorAll(".transcript-row").length).toBeGreaterThan(0);
  const marked = dom.host.querySelector<HTMLElement>('.transcript-row[data-focused="true"]');
  expect(marked?.dataset.start ?? null).toBe(focused === null ? null : `${focused}`);
  expect((scrolledTo as HTMLElement | null)?.dataset.start).toBe(`${landed}`);
});
