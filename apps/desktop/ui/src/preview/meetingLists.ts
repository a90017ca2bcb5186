// The preview's answers to the meeting list, transcript, follow-up and export commands,
// read from the shared meetings store.
import type { MockHandlers } from "./handlers";
import type { PreviewMeetings } from "./meetings";

export function meetingListHandlers(meetings: PreviewMeetings): MockHandlers {
  return {
    list_meetings: ({ request }) => meetings.list(request),
    list_meeting_segments: ({ request }) => meetings.segments(request),
    delete_meeting: ({ id }) => {
      meetings.remove(id);
      return null;
    },
    export_meeting: ({ request }) => {
      meetings.get(request.id);
      if (request.format !== "markdown") throw { code: "invalid_argument", message: "only Markdown export is available" };
      console.info(`[mock] would export ${request.id} as ${request.format}`);
      return null;
    },
    list_open_action_items: ({ limit }) => meetings.openActionItems(limit),
  };
}
