// What the summary section shows for a meeting: the server's progress merged into the
// meeting's own status, notes made from the local recap when the server has none, the
// view's kind and flags, and the notes written out as Markdown.
import { translate } from "../../i18n";
import type { AiSummary, MeetingDetail, SummaryOwner, SummaryStatus } from "../../runtime";
import { monthDay } from "../shared/time";

export type SummaryKind = "ready" | "generating" | "uploading" | "skipped" | "failed" | "offline" | "notSynced" | "otherAccount" | "none";

export interface SummaryView {
  kind: SummaryKind;
  /** The notes to show, or null. */
  notes: AiSummary | null;
  /** The notes are the server's own. */
  fromServer: boolean;
  /** Notes can be asked for (again). */
  canRequest: boolean;
  /** The server's progress is worth asking for every few seconds. */
  poll: boolean;
  /** The code of the last failed request, or null. */
  requestError: string | null;
}

/** How often the progress is asked for while notes are being written, and for how long. */
export const pollIntervalMs = 5_000;
export const pollLimitMs = 180_000;

/**
 * The meeting's status with the last reply of the server merged in: the state stays the
 * meeting's, except that a pending meeting reads running once the server says so; the
 * connection and account flags are the reply's.
 */
export function mergeStatus(meeting: SummaryStatus, reply: SummaryStatus | null): SummaryStatus {
  if (reply === null) return meeting;
  return {
    ...meeting,
    state: meeting.state === "pending" && reply.state === "running" ? "running" : meeting.state,
    offline: reply.offline,
    otherAccount: reply.otherAccount,
    uploading: reply.uploading,
  };
}

/**
 * Whether a reply of the server's progress says the meeting's state has moved on from
 * the one held (the merge keeps the meeting's state): its state changed without an
 * announcement (the upload finished and no notes were asked for), so the meeting is
 * worth loading again. Running over pending is no such change.
 */
export function replyOutdatesMeeting(meeting: SummaryStatus, reply: SummaryStatus): boolean {
  return mergeStatus(meeting, reply).state !== reply.state;
}

/** Notes made from the meeting's local recap (bullets and to-dos), or null when it has neither. */
export function localNotes(recap: MeetingDetail["recap"]): AiSummary | null {
  if (recap === null || (recap.bullets.length === 0 && recap.actionItems.length === 0)) return null;
  return {
    title: null,
    overview: [...recap.bullets],
    decisions: [],
    actionItems: recap.actionItems.map((item, index) => ({
      task: item.text,
      owner: item.owner !== null && item.owner !== "" ? { key: "", me: false, name: item.owner } : null,
      due: item.due,
      line: null,
      recapIndex: index,
      done: item.done,
    })),
    questions: [],
    chapters: [],
  };
}

/** The summary view of a meeting, given the last reply held and the last request error. */
export function summaryView(detail: MeetingDetail, reply: SummaryStatus | null, requestError: string | null): SummaryView {
  const status = mergeStatus(detail.summaryStatus, reply);
  const server = detail.aiSummary;
  const local = localNotes(detail.recap);
  const make = (kind: SummaryKind, notes: AiSummary | null = null): SummaryView => {
    const fromServer = kind === "ready" && notes !== null && notes === server;
    return {
      kind,
      notes,
      fromServer,
      canRequest:
        status.synced && !status.otherAccount && !status.offline && (kind === "skipped" || kind === "failed" || (kind === "ready" && fromServer)),
      poll: kind === "generating" || kind === "uploading",
      requestError,
    };
  };
  const readyOr = (fallback: SummaryKind, notes: AiSummary | null) => (notes !== null ? make("ready", notes) : make(fallback));
  if (!status.synced) return readyOr("notSynced", local);
  if (status.otherAccount) return readyOr("otherAccount", server ?? local);
  switch (status.state) {
    case "ready":
    case "none":
      return readyOr("none", server ?? local);
    case "pending":
    case "running":
      return make(status.offline ? "offline" : status.uploading ? "uploading" : "generating");
    case "skipped":
      return make("skipped");
    case "failed":
      return make(status.offline ? "offline" : "failed");
  }
}

/** An owner as the notes name it: the user, the owner's name, or "them" when it has none. */
export function ownerName(owner: SummaryOwner): string {
  if (owner.me) return translate("summary.ownerMe");
  return owner.name !== null && owner.name !== "" ? owner.name : translate("summary.ownerThem");
}

const isoDate = /^(\d{4})-(\d{2})-(\d{2})$/;

/** A due date as shown: a year-month-day date as the local month and day, other text as it is. */
export function dueText(due: string): string {
  const match = isoDate.exec(due);
  if (match === null) return due;
  const [, year, month, day] = match.map(Number) as [number, number, number, number];
  const date = new Date(year, month - 1, day);
  // Text that looks like a date but is none (month 13) stays as written.
  if (date.getMonth() !== month - 1 || date.getDate() !== day) return due;
  return monthDay(date.getTime());
}

/** The owner-and-due line of a to-do; `formatDue` shapes the due date. */
export function todoDetail(item: AiSummary["actionItems"][number], formatDue: (due: string) => string = dueText): string {
  const parts: string[] = [];
  if (item.owner !== null) parts.push(ownerName(item.owner));
  if (item.due !== null && item.due !== "") parts.push(formatDue(item.due));
  return parts.join(" · ");
}

const statusSuffix = (status: AiSummary["decisions"][number]["status"]) => (status === "agreed" ? "" : ` (${translate(`summary.status.${status}`)})`);

/**
 * The notes as Markdown: the meeting title, the overview, then one section each for
 * decisions, to-dos, questions and topics that have items. `isDone` gives a to-do's
 * shown state (local ticks included). Trailing white space is removed.
 */
export function notesMarkdown(title: string, notes: AiSummary, isDone: (recapIndex: number | null, done: boolean) => boolean = (_, done) => done): string {
  const lines: string[] = [`# ${title}`, ""];
  if (notes.overview.length > 0) lines.push(notes.overview.join("\n"), "");
  if (notes.decisions.length > 0) {
    lines.push(`## ${translate("summary.decisions")}`);
    for (const decision of notes.decisions) lines.push(`- ${decision.text}${statusSuffix(decision.status)}`);
    lines.push("");
  }
  if (notes.actionItems.length > 0) {
    lines.push(`## ${translate("summary.todos")}`);
    for (const item of notes.actionItems) {
      const detail = todoDetail(item, (due) => due);
      const mark = isDone(item.recapIndex, item.done) ? "x" : " ";
      lines.push(`- [${mark}] ${item.task}${detail !== "" ? ` — ${detail}` : ""}`);
    }
    lines.push("");
  }
  if (notes.questions.length > 0) {
    lines.push(`## ${translate("summary.questions")}`);
    for (const question of notes.questions) lines.push(`- ${question.text}`);
    lines.push("");
  }
  if (notes.chapters.length > 0) {
    lines.push(`## ${translate("summary.topics")}`);
    for (const chapter of notes.chapters) {
      lines.push(`### ${chapter.title}`);
      for (const point of chapter.points) lines.push(`- ${point}`);
      lines.push("");
    }
  }
  return lines.join("\n").trimEnd();
}
