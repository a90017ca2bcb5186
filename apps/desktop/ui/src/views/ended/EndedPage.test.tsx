// The ended page and the summary page against a scripted runtime: loading, the header,
// polling the notes' progress on a fake clock, requesting notes, ticking to-dos and
// copying the notes.
import { act } from "react";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { useDomRoot } from "../../../tests/dom";
import { summaryStatus as status } from "../../../tests/fixtures";
import type { MeetingDetail, SummaryStatus } from "../../runtime";

const fake = await vi.hoisted(async () => (await import("../../../tests/fake-runtime")).createFakeRuntime());
vi.mock("../../runtime/runtime", () => ({ isNative: () => false, getRuntime: () => Promise.resolve(fake) }));

const { loadLocale, setLocale } = await import("../../i18n");
const { alertStore } = await import("../../state");
const { EndedPage } = await import("./EndedPage");
const { sampleMeetings } = await import("../../preview/meetings");
const { settle } = await import("../../../tests/fake-runtime");

const dom = useDomRoot();
const start = new Date(2026, 0, 5, 10, 0, 0).getTime();

beforeAll(() => loadLocale("en"));
beforeEach(() => {
  setLocale("en");
  fake.reset();
  alertStore.setState({ alerts: [], notices: [], acting: [] });
  // Timers of the page run on a fake clock; promise callbacks and the runtime's replies still settle.
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
  vi.setSystemTime(start + 2 * 3_600_000);
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "info").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});


function meeting(id: string, change: Partial<MeetingDetail> = {}): MeetingDetail {
  const base = structuredClone(sampleMeetings(start).get(id) as MeetingDetail);
  return { ...base, summary: { ...base.summary, id: "m1", startedAtUnixMs: start }, ...change };
}

const show = (path = "/meetings/m1/ended") =>
  dom.render(
    <MemoryRouter initialEntries={[path]}>
      <Routes>
        <Route path="/meetings/:id/ended" element={<EndedPage mode="ended" />} />
        <Route path="/meetings/:id/summary" element={<EndedPage mode="summary" />} />
      </Routes>
    </MemoryRouter>,
  );
const q = <E extends Element = HTMLElement>(selector: string) => dom.host.querySelector<E & HTMLElement>(selector);
const click = (element: Element | null) => act(async () => (element as HTMLElement).click());
const count = (command: string) => fake.sent().filter((name) => name === command).length;
const advance = (ms: number) => act(async () => void vi.advanceTimersByTime(ms));
const announce = (id: string) =>
  act(async () => {
    fake.emit("meeting:updated", id);
    await settle();
  });
const section = () => q('[data-testid="summary-section"]');

/** Opens the page and answers its first load and progress request. */
async function open(detail: MeetingDetail, reply: SummaryStatus | null = null, path?: string) {
  await show(path);
  await act(() => fake.reply("get_meeting", detail));
  if (reply !== null) await act(() => fake.reply("refresh_meeting_summary", reply));
}

describe("loading", () => {
  it("asks for the meeting and its progress once, and stays blank and busy until the meeting arrives", async () => {
    await show();
    expect(fake.sent()).toEqual(["get_meeting", "refresh_meeting_summary"]);
    expect(fake.lastArgs("get_meeting")).toEqual({ id: "m1" });
    expect(q('[data-testid="ended-page"]')?.getAttribute("aria-busy")).toBe("true");
    expect(q('[data-testid="ended-page"]')?.children.length).toBe(0);
  });

  it("shows the back link and the error when the meeting cannot be loaded", async () => {
    await show();
    await act(() => fake.fail("get_meeting", { code: "not_found", message: "no meeting m1" }));
    expect(q('a[href="/"]')?.textContent).toContain("Back");
    expect(q('[role="alert"]')?.textContent).toContain("Couldn't open this meeting");
    expect(section()).toBeNull();
  });

  it("header: status, app, start and end time, title and statistics", async () => {
    await open(meeting("sample-ready"), status());
    expect(q(".ended-meta")?.textContent).toBe("Meeting ended · Zoom · Today 10:00–11:02");
    expect(q("h1")?.textContent).toBe("Launch plan review");
    expect(q('[data-stat="duration"] dd')?.getAttribute("aria-label")).toBe("1 h 02 min");
    expect(q('[data-stat="lines"] dd')?.getAttribute("aria-label")).toBe("1,248 lines");
    expect(q('[data-stat="speakers"] dd')?.textContent).toBe("2");
    expect(q('a[href="/meetings/m1"]')?.textContent).toBe("View transcript");
    expect(q('a[href="/"]')).not.toBeNull();
  });

  it("leaves out the speakers without any, and the summary page links back to the meeting", async () => {
    await open(meeting("sample-ready", { speakers: [] }), null, "/meetings/m1/summary");
    expect(q('[data-stat="speakers"]')).toBeNull();
    expect(q(".ended-back")?.getAttribute("href")).toBe("/meetings/m1");
    expect(q(".ended-record")).toBeNull();
  });

  it("reloads when the meeting is announced as changed, and only for this meeting", async () => {
    await open(meeting("sample-writing"), status({ state: "running" }));
    await announce("other");
    expect(count("get_meeting")).toBe(1);
    await announce("m1");
    await act(() => fake.reply("get_meeting", meeting("sample-ready")));
    expect(section()?.dataset.kind).toBe("ready");
  });
});

describe("the notes", () => {
  it("server notes: decisions with their status, to-dos with owner and due, questions, topics with points and jump links", async () => {
    await open(meeting("sample-ready"), status());
    expect(section()?.dataset.kind).toBe("ready");
    const decisions = [...dom.host.querySelectorAll('[data-section="decisions"] li')].map((li) => li.querySelector(".summary-item-text")?.textContent);
    expect(decisions).toEqual(["Keep the launch in the second week of next quarter", "Pricing of the team plan · Open"]);
    const todos = dom.host.querySelectorAll('[data-section="todos"] li');
    expect(todos[0]?.querySelector(".summary-detail")?.textContent).toBe("Me · Dec 18");
    expect(todos[1]?.querySelector(".summary-detail")?.textContent).toBe("Dana · next week");
    expect(q('[data-section="questions"] li')?.textContent).not.toContain("Dana");
    expect(q('[data-section="topics"] .summary-points')?.textContent).toBe("Second week of next quarterBeta feedback mostly positive");
    const jump = q('[data-section="todos"] a.summary-jump');
    expect(jump?.getAttribute("href")).toBe("/meetings/m1?at=95000");
    expect(jump?.textContent).toBe("01:35");
    expect(jump?.getAttribute("aria-label")).toBe("Go to what was said at 01:35");
    expect(q('[data-action="regenerate"]')?.textContent).toBe("Write again");
    expect(q('[data-action="copy"]')).not.toBeNull();
  });

  it("a meeting recorded while signed out shows its recap without regenerate or copy", async () => {
    await open(meeting("sample-local"), status({ state: "none", synced: false }));
    expect(section()?.dataset.kind).toBe("ready");
    expect(q(".summary-overview")?.textContent).toContain("Launch plan for next quarter reviewed");
    expect(dom.host.querySelectorAll('[data-section="todos"] li').length).toBe(2);
    expect(q('[data-action="regenerate"]')).toBeNull();
    expect(q('[data-action="copy"]')).toBeNull();
  });

  it.each([
    ["sample-failed", status({ state: "failed", offline: true }), "offline", "You're offline. Notes are written once you're back online."],
    ["sample-failed", status({ state: "failed" }), "failed", "Couldn't write notes for this meeting.Try again"],
    ["sample-skipped", status({ state: "skipped" }), "skipped", "No notes were written: the meeting was too short.Write notes"],
  ] as const)("%s with the reply %o reads %s", async (id, reply, kind, text) => {
    await open(meeting(id), reply);
    expect(section()?.dataset.kind).toBe(kind);
    expect(q(".summary-message")?.textContent).toBe(text);
    expect(q('[data-action="retry"]') !== null).toBe(kind === "failed");
  });
});

describe("polling", () => {
  it("asks for the progress every 5 s while notes are uploaded, and stops after 180 s", async () => {
    await open(meeting("sample-writing"), status({ state: "running", uploading: true }));
    expect(section()?.dataset.kind).toBe("uploading");
    expect(q(".summary-progress")?.textContent).toBe("Uploading…");
    expect(count("refresh_meeting_summary")).toBe(1);
    await advance(4_999);
    expect(count("refresh_meeting_summary")).toBe(1);
    await advance(1);
    expect(count("refresh_meeting_summary")).toBe(2);
    await act(() => fake.reply("refresh_meeting_summary", status({ state: "running", uploading: true })));
    for (let i = 0; i < 40; i += 1) await advance(5_000);
    // 5 s, 10 s, … 175 s; the tick at 180 s ends it.
    expect(count("refresh_meeting_summary")).toBe(1 + 35);
  });

  it("stops at once when the notes arrive, and a new wait starts a new 180 s", async () => {
    await open(meeting("sample-writing"), status({ state: "running" }));
    expect(section()?.dataset.kind).toBe("generating");
    await advance(170_000);
    const before = count("refresh_meeting_summary");
    await announce("m1");
    await act(() => fake.reply("get_meeting", meeting("sample-skipped")));
    await advance(30_000);
    expect(count("refresh_meeting_summary")).toBe(before);
    // Asking again: pending, polled anew for the whole limit.
    await click(q('[data-action="generate"]'));
    await act(() => fake.reply("request_meeting_summary", status({ state: "pending" })));
    await act(() => fake.reply("get_meeting", meeting("sample-writing")));
    await advance(175_000);
    expect(count("refresh_meeting_summary")).toBe(before + 35);
  });

  it("logs a failed refresh and changes nothing", async () => {
    const info = vi.spyOn(console, "info");
    await open(meeting("sample-writing"));
    await act(() => fake.fail("refresh_meeting_summary", { code: "summary.offline", message: "down" }));
    expect(info).toHaveBeenCalledWith("[summary] refresh failed: summary.offline: down");
    expect(section()?.dataset.kind).toBe("generating");
    expect(alertStore.getState().notices).toEqual([]);
  });
});

describe("requesting notes", () => {
  it("a failed request keeps the view and shows the error; a second press while one runs is ignored", async () => {
    await open(meeting("sample-skipped"), status({ state: "skipped" }));
    await click(q('[data-action="generate"]'));
    expect(q<HTMLButtonElement>('[data-action="generate"]')?.disabled).toBe(true);
    await click(q('[data-action="generate"]'));
    expect(count("request_meeting_summary")).toBe(1);
    expect(fake.lastArgs("request_meeting_summary")).toEqual({ id: "m1" });
    await act(() => fake.fail("request_meeting_summary", { code: "summary.rate_limited", message: "429" }));
    expect(section()?.dataset.kind).toBe("skipped");
    expect(q('[data-testid="summary-request-error"]')?.textContent).toBe("Notes were requested too often. Try again in a while.");
    expect(q<HTMLButtonElement>('[data-action="generate"]')?.disabled).toBe(false);
  });

  it("a successful request clears the error, holds the reply and reloads the meeting", async () => {
    await open(meeting("sample-ready"), status());
    await click(q('[data-action="regenerate"]'));
    await act(() => fake.reply("request_meeting_summary", status({ state: "running", uploading: true })));
    expect(count("get_meeting")).toBe(2);
    await act(() => fake.reply("get_meeting", meeting("sample-writing")));
    expect(section()?.dataset.kind).toBe("uploading");
  });
});

describe("to-dos", () => {
  it("ticks at once and sends the change; a failed change unticks it and shows an error", async () => {
    await open(meeting("sample-ready"), status());
    const box = () => q<HTMLInputElement>('[data-section="todos"] li input');
    expect(box()?.checked).toBe(false);
    await click(box());
    expect(box()?.checked).toBe(true);
    expect(fake.lastArgs("set_action_item_done")).toEqual({ request: { meetingId: "m1", index: 0, done: true } });
    await act(() => fake.fail("set_action_item_done", { code: "store.io", message: "disk" }));
    expect(box()?.checked).toBe(false);
    expect(alertStore.getState().notices.map((n) => n.tone)).toEqual(["error"]);
  });

  it("a to-do without a recap index cannot be ticked", async () => {
    const detail = meeting("sample-ready");
    const notes = detail.aiSummary as NonNullable<MeetingDetail["aiSummary"]>;
    notes.actionItems = [{ ...(notes.actionItems[0] as (typeof notes.actionItems)[number]), recapIndex: null }];
    await open(detail, status());
    expect(q<HTMLInputElement>('[data-section="todos"] li input')?.disabled).toBe(true);
  });
});

describe("copy", () => {
  it("puts the notes as Markdown on the clipboard and says so", async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await open(meeting("sample-ready"), status());
    await click(q('[data-action="copy"]'));
    await act(settle);
    const markdown = String((writeText.mock.calls[0] as unknown[] | undefined)?.[0]);
    expect(markdown.startsWith("# Launch plan review\n\nThe team went over")).toBe(true);
    expect(markdown).toContain("## Decisions\n- Keep the launch in the second week of next quarter\n- Pricing of the team plan (Open)\n");
    expect(markdown).toContain("- [ ] Share the latest numbers — Me · 2026-12-18\n- [x] Book the pricing meeting — Dana · next week");
    expect(alertStore.getState().notices.map((n) => [n.tone, n.text])).toEqual([["success", "Notes copied"]]);
  });

  it("a clipboard that refuses shows an error", async () => {
    Object.defineProperty(navigator, "clipboard", { value: { writeText: () => Promise.reject(new Error("denied")) }, configurable: true });
    await open(meeting("sample-ready"), status());
    await click(q('[data-action="copy"]'));
    await act(settle);
    expect(alertStore.getState().notices.map((n) => n.tone)).toEqual(["error"]);
  });
});
