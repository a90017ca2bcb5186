// The preview's answers to the meeting-list, transcript and home commands, over the
// sample meetings: paged lists (page sizes clamped to 1-200, searches ignoring case).
import type { MockHandlers } from "./handlers";
import type { PreviewMeetings } from "./meetings";

const pageSize = (limit: number) => Math.min(200, Math.max(1, Math.trunc(Number(limit) || 0)));
const start = (offset: number) => Math.max(0, Math.trunc(Number(offset) || 0));
const matches = (text: string | null | undefined, search: string | null) =>
  search === null || search.trim() === "" || (text ?? "").toLowerCase().includes(search.trim().toLowerCase());

export function createMeetingHandlers(meetings: PreviewMeetings): MockHandlers {
  return {
    list_meetings: ({ request }) => {
      const found = meetings.all().map((m) => m.summary).filter((m) => matches(m.title, request.search) || matches(m.headline, request.search));
      const from = start(request.offset);
      return { items: found.slice(from, from + pageSize(request.limit)), total: found.length };
    },
    list_meeting_segments: ({ request }) => {
      meetings.get(request.meetingId);
      return { items: [], total: 0 };
    },
    delete_meeting: ({ id }) => {
      meetings.delete(id);
      return null;
    },
    export_meeting: ({ request }) => {
      meetings.get(request.id);
      return null;
    },
    list_open_action_items: ({ limit }) =>
      meetings
        .all()
        .flatMap((m) =>
          (m.recap?.actionItems ?? []).flatMap((item, index) =>
            item.done
              ? []
              : [{ meetingId: m.summary.id, meetingTitle: m.summary.title, meetingStartedAtUnixMs: m.summary.startedAtUnixMs, index, item: { ...item } }],
          ),
        )
        .slice(0, Math.max(0, Math.trunc(Number(limit) || 0))),
  };
}
