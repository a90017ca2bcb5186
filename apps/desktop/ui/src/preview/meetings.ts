// The preview's finished meetings with their notes: one with the server's notes, one
// whose notes are being written, one too short for notes, one whose notes failed and one
// kept only on this computer with a local recap. Asking for notes writes them after a
// few seconds and announces the change as the application would.
import type { AiSummary, MeetingDetail, SummaryState, SummaryStatus } from "../runtime/records";

/** How long the simulated server takes to write notes, in milliseconds. */
export const notesWritingMs = 4000;

const fail = (code: string, message: string): never => {
  throw { code, message };
};

const hour = 3_600_000;

function sampleNotes(): AiSummary {
  const me = { key: "me", me: true, name: "" };
  return {
    title: "Launch plan review",
    overview: [
      "The team went over the launch plan for next quarter; the beta feedback was mostly positive.",
      "Pricing is still open and gets its own meeting next week.",
    ],
    decisions: [
      { text: "Keep the launch in the second week of next quarter", status: "agreed", line: { seq: 0, startMs: 4_000 } },
      { text: "Pricing of the team plan", status: "open", line: { seq: 2, startMs: 61_000 } },
    ],
    actionItems: [
      { task: "Share the latest numbers", owner: me, due: "2026-12-18", line: { seq: 3, startMs: 95_000 }, recapIndex: 0, done: false },
      { task: "Book the pricing meeting", owner: { key: "spk-1", me: false, name: "Dana" }, due: "next week", line: { seq: 5, startMs: 130_000 }, recapIndex: 1, done: true },
    ],
    questions: [{ text: "Is the timeline realistic for the mobile apps?", askedBy: { key: "spk-1", me: false, name: "Dana" }, line: { seq: 4, startMs: 112_000 } }],
    chapters: [
      { title: "Launch plan", points: ["Second week of next quarter", "Beta feedback mostly positive"], line: { seq: 0, startMs: 4_000 } },
      { title: "Pricing", points: ["Team plan price still open"], line: { seq: 2, startMs: 61_000 } },
    ],
  };
}

const recap = () => ({
  bullets: ["Launch plan for next quarter reviewed", "Pricing to be discussed separately"],
  actionItems: [
    { text: "Share the latest numbers", owner: null, due: "2026-12-18", done: false },
    { text: "Book the pricing meeting", owner: "Dana", due: null, done: true },
  ],
});

function status(state: SummaryState, change: Partial<SummaryStatus> = {}): SummaryStatus {
  return { state, error: null, synced: true, offline: false, otherAccount: false, uploading: false, ...change };
}

function meeting(
  id: string,
  title: string,
  startedAtUnixMs: number,
  summaryStatus: SummaryStatus,
  change: Partial<MeetingDetail> = {},
  durationMs = 3_725_000,
): MeetingDetail {
  return {
    summary: {
      id,
      title,
      appName: "Zoom",
      startedAtUnixMs,
      durationMs,
      languages: { mine: "zh", theirs: "en" },
      speakerCount: 2,
      headline: null,
      summaryState: summaryStatus.state,
    },
    recap: recap(),
    glossaryHits: [],
    speakers: [
      { key: "me", label: null, me: true },
      { key: "spk-1", label: "Dana", me: false },
    ],
    segmentCount: 1248,
    aiSummary: null,
    summaryStatus,
    ...change,
  };
}

/** The sample meetings by id, their starts counted back from `now`. */
export function sampleMeetings(now: number): Map<string, MeetingDetail> {
  const list = [
    meeting("sample-ready", "Launch plan review", now - 2 * hour, status("ready"), { aiSummary: sampleNotes() }),
    meeting("sample-writing", "Weekly sync", now - hour, status("pending")),
    meeting("sample-skipped", "Quick check-in", now - 3 * hour, status("skipped"), { recap: null, segmentCount: 6 }, 65_000),
    meeting("sample-failed", "Design review", now - 26 * hour, status("failed", { error: "summary.unavailable" })),
    meeting("sample-local", "Call with the agency", now - 30 * hour, status("none", { synced: false })),
  ];
  return new Map(list.map((m) => [m.summary.id, m]));
}

/** What the preview's meeting commands need of the simulation. */
export interface MeetingsHost {
  after(ms: number, fn: () => void): void;
  announce(id: string): void;
}

export class PreviewMeetings {
  private readonly meetings: Map<string, MeetingDetail>;

  constructor(
    private readonly host: MeetingsHost,
    now = Date.now(),
  ) {
    this.meetings = sampleMeetings(now);
  }

  get(id: string): MeetingDetail {
    return structuredClone(this.find(id));
  }

  /** The server's view of the notes' progress: a pending meeting is being written. */
  refresh(id: string): SummaryStatus {
    const found = this.find(id);
    const reply = { ...found.summaryStatus };
    if (reply.state === "pending") reply.state = "running";
    return reply;
  }

  /** Asks for notes: they are written after `notesWritingMs`, then the meeting is announced. */
  request(id: string): SummaryStatus {
    const found = this.find(id);
    if (!found.summaryStatus.synced) fail("summary.not_synced", "the meeting is not synced");
    if (found.summaryStatus.otherAccount) fail("summary.other_account", "recorded with another account");
    this.setState(found, "pending");
    this.host.after(notesWritingMs, () => {
      this.setState(found, "ready");
      found.aiSummary = { ...sampleNotes(), title: found.summary.title };
      this.host.announce(id);
    });
    return this.refresh(id);
  }

  setActionItemDone(id: string, index: number, done: boolean): void {
    const found = this.find(id);
    const item = found.recap?.actionItems[index];
    if (item === undefined) fail("invalid_argument", `no action item ${index}`);
    (item as { done: boolean }).done = done;
    for (const todo of found.aiSummary?.actionItems ?? []) if (todo.recapIndex === index) todo.done = done;
  }

  /** Every stored meeting, newest first. */
  all(): MeetingDetail[] {
    return [...this.meetings.values()].sort((a, b) => b.summary.startedAtUnixMs - a.summary.startedAtUnixMs);
  }

  delete(id: string): void {
    this.find(id);
    this.meetings.delete(id);
  }

  private setState(found: MeetingDetail, state: SummaryState): void {
    found.summaryStatus = { ...found.summaryStatus, state, error: null };
    found.summary = { ...found.summary, summaryState: state };
  }

  private find(id: string): MeetingDetail {
    return this.meetings.get(id) ?? fail("not_found", `meeting ${id}`);
  }
}
