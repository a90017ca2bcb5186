// The summary section's column form beside a meeting's transcript: the clipped notes with
// their link to the summary page, the open to-do count, askers and the compact regenerate.
import { MemoryRouter } from "react-router";
import { beforeAll, beforeEach, expect, it, vi } from "vitest";
import { useDomRoot } from "../../../tests/dom";
import { loadLocale, setLocale } from "../../i18n";
import type { MeetingDetail } from "../../runtime";
import { sampleMeetings } from "../../preview/meetings";
import { summaryView } from "./model";
import { SummarySection } from "./SummarySection";
import type { MeetingSummaryState } from "./useMeetingSummary";

const dom = useDomRoot();
beforeAll(() => loadLocale("en"));
beforeEach(() => setLocale("en"));

function state(id: string, change: Partial<MeetingSummaryState> = {}): MeetingSummaryState {
  const data = sampleMeetings(0).get(id) as MeetingDetail;
  return {
    meeting: { data, error: null, reload: () => {} },
    view: summaryView(data, null, null),
    request: vi.fn(),
    requesting: false,
    isDone: (_index, done) => done,
    setDone: vi.fn(),
    ...change,
  };
}

const show = (summary: MeetingSummaryState) =>
  dom.render(
    <MemoryRouter>
      <SummarySection meetingId="m 1" summary={summary} form="column" />
    </MemoryRouter>,
  );
const q = (selector: string) => dom.host.querySelector<HTMLElement>(selector);

it("clips the notes and links to all of them; to-dos count the open ones; questions name the asker", async () => {
  const summary = state("sample-ready");
  await show(summary);
  expect(q(".summary-clip")).not.toBeNull();
  expect(q(".summary-view-full")?.getAttribute("href")).toBe("/meetings/m%201/summary");
  expect(q('[data-section="todos"] .summary-count')?.textContent).toBe("1");
  expect(q('[data-section="questions"] .summary-detail')?.textContent).toBe("Dana");
  expect(q('[data-section="topics"] .summary-points')).toBeNull();
  const regenerate = q('[data-action="regenerate"]');
  expect(regenerate?.classList.contains("compact")).toBe(true);
  regenerate?.click();
  expect(summary.request).toHaveBeenCalledTimes(1);
});

it("the short progress texts while notes are written", async () => {
  await show(state("sample-writing"));
  expect(q(".summary-waiting p")?.textContent).toBe("Writing notes…");
  expect(q(".summary-bars")).not.toBeNull();
});
