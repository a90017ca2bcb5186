// The preview's finished meetings with their notes: one with the server's notes, one
// whose notes are being written, one too short for notes, one whose notes failed and one
// kept only on this computer with a local recap. Asking for notes writes them after a
// few seconds and announces the change as the application would. A session stopped in
// the preview becomes a meeting too, whose notes develop as the `summary` option says.
import type {
  AiSummary,
  LanguagePair,
  MeetingDetail,
  MeetingListQuery,
  MeetingPage,
  OpenActionItem,
  Segment,
  SegmentPage,
  SegmentQuery,
  SummaryState,
  SummaryStatus,
} from "../runtime/records";
import type { SummaryOption } from "./options";

/** How long the simulated server takes to write notes, in milliseconds. */
export const notesWritingMs = 4000;

/** How long after a recorded meeting's end its notes are written or fail, in milliseconds. */
export const recordedNotesMs = { ready: 9000, failed: 6000 } as const;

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

/** How many older meetings the preview keeps beyond the samples, so long lists can be tried. */
export const archiveSize = 400;

const archiveTopics = ["Standup", "Customer call", "Planning", "Retrospective", "Interview", "Vendor sync"] as const;

/** The older meetings: one every eight hours from two days back, some with a headline. */
function archiveMeetings(now: number): MeetingDetail[] {
  return Array.from({ length: archiveSize }, (_, i) => {
    const topic = archiveTopics[i % archiveTopics.length] as string;
    const states: SummaryState[] = ["ready", "none", "skipped"];
    const state = states[i % states.length] as SummaryState;
    const detail = meeting(`archive-${i + 1}`, `${topic} ${i + 1}`, now - 48 * hour - i * 8 * hour, status(state), { recap: null, segmentCount: 40 }, 1_800_000);
    detail.summary.headline = i % 4 === 0 ? `${topic} notes, part ${i + 1}` : null;
    return detail;
  });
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
  list.find((m) => m.summary.id === "sample-ready")?.glossaryHits.push(
    { termId: "term-1", source: "launch", target: "发布", count: 7 },
    { termId: "term-2", source: "beta", target: "测试版", count: 3 },
  );
  return new Map([...list, ...archiveMeetings(now)].map((m) => [m.summary.id, m]));
}

/** How far apart the preview's transcript lines start, in milliseconds. */
export const lineSpacingMs = 5000;

const lineTopics = [
  ["launch plan", "发布计划"],
  ["pricing", "定价"],
  ["beta feedback", "测试反馈"],
  ["mobile apps", "移动应用"],
  ["timeline", "时间表"],
] as const;

/** Line `n` of a meeting: every third is the user's own (Chinese), the others Dana's (English). */
export function transcriptLine(detail: MeetingDetail, n: number): Segment {
  const [en, zh] = lineTopics[n % lineTopics.length] as readonly [string, string];
  const mine = n % 3 === 2;
  const english = `Line ${n + 1}: let's go over the ${en}.`;
  const chinese = `第${n + 1}句：我们来看看${zh}。`;
  const { mine: myLang, theirs } = detail.summary.languages;
  return {
    id: `${detail.summary.id}-line-${n + 1}`,
    stream: mine ? "me" : "them",
    speaker: mine ? { id: "me", label: null } : { id: "spk-1", label: "Dana" },
    sourceLang: mine ? myLang : theirs,
    targetLang: mine ? theirs : myLang,
    sourceText: mine ? chinese : english,
    targetText: mine ? english : chinese,
    polishedTarget: null,
    stability: "final",
    startMs: n * lineSpacingMs,
    endMs: n * lineSpacingMs + 4000,
    glossaryHits: [],
    spoken: false,
  };
}

/** The page sizes the lists answer with: a smaller or larger limit is brought into this range. */
export const pageLimits = { min: 1, max: 200 } as const;

function checkedPage(offset: unknown, limit: unknown): { offset: number; limit: number } {
  if (!Number.isInteger(offset) || !Number.isInteger(limit) || (offset as number) < 0 || (limit as number) < 0) {
    fail("invalid_argument", "offset and limit must be whole numbers of at least 0");
  }
  return { offset: offset as number, limit: Math.min(pageLimits.max, Math.max(pageLimits.min, limit as number)) };
}

/**
 * The page of `lines` (the matches, in time order) a segment query asks for, as the
 * store answers it: by offset, after or before a named line, or from a time with the
 * number of lines before it; no total when the query asks for no count.
 */
export function segmentPage(lines: readonly Segment[], query: SegmentQuery, limit: number): SegmentPage {
  const total = query.count === false ? null : lines.length;
  const copy = (from: number, to: number) => lines.slice(Math.max(0, from), to).map((line) => ({ ...line }));
  const named = query.after ?? query.before;
  if (named != null) {
    const at = lines.findIndex((line) => line.id === named);
    if (at < 0) return { items: [], total };
    return { items: query.after != null ? copy(at + 1, at + 1 + limit) : copy(at - limit, at), total };
  }
  if (query.at != null) {
    const from = lines.findIndex((line) => line.startMs >= (query.at as number));
    const offset = from < 0 ? lines.length : from;
    return { items: copy(offset, offset + limit), total, offset };
  }
  return { items: copy(query.offset, query.offset + limit), total };
}

const matches = (search: string | null, ...texts: string[]) => {
  if (search === null || search.trim() === "") return true;
  const needle = search.trim().toLowerCase();
  return texts.some((t) => t.toLowerCase().includes(needle));
};

/** A session that ended with final lines, as the preview records it. */
export interface RecordedSession {
  title: string;
  appName: string;
  startedAtUnixMs: number;
  endedAtUnixMs: number;
  languages: LanguagePair;
  /** The session's final lines, in order. */
  lines: Segment[];
  glossaryHits: MeetingDetail["glossaryHits"];
}

// Where a recorded meeting's notes start for each outcome: being written (ready and
// failed come later), refused as too short, waiting for the connection or for the
// upload, recorded with another account, or kept on this computer only.
function recordedStatus(outcome: SummaryOption): SummaryStatus {
  switch (outcome) {
    case "ready":
    case "pending":
    case "failed":
      return status("pending");
    case "skipped":
      return status("skipped");
    case "offline":
      return status("pending", { offline: true });
    case "uploading":
      return status("pending", { uploading: true });
    case "otherAccount":
      return status("none", { otherAccount: true });
    case "notSynced":
      return status("none", { synced: false });
  }
}

/** What the preview's meeting commands need of the simulation. */
export interface MeetingsHost {
  after(ms: number, fn: () => void): void;
  announce(id: string): void;
}

export class PreviewMeetings {
  private readonly meetings: Map<string, MeetingDetail>;
  /** The lines of the meetings recorded in the preview, by meeting id. */
  private readonly recordedLines = new Map<string, Segment[]>();
  private recordedCount = 0;

  constructor(
    private readonly host: MeetingsHost,
    now = Date.now(),
    /** How the notes of the meetings recorded in the preview develop. */
    private readonly outcome: SummaryOption = "ready",
  ) {
    this.meetings = sampleMeetings(now);
  }

  /**
   * Keeps a finished session as a meeting and returns its id. Its notes develop as the
   * outcome says: ready notes after `recordedNotesMs.ready`, a failure after
   * `recordedNotesMs.failed`, each announced; the other outcomes stay as they start.
   */
  record(session: RecordedSession): string {
    this.recordedCount += 1;
    const id = `recorded-${this.recordedCount}`;
    const lines = session.lines.map((line) => ({ ...line }));
    const speakers = [...new Set(lines.map((line) => (line.stream === "me" ? "me" : (line.speaker?.id ?? "them"))))];
    const detail = meeting(
      id,
      session.title,
      session.startedAtUnixMs,
      recordedStatus(this.outcome),
      {
        recap: null,
        glossaryHits: session.glossaryHits.map((hit) => ({ ...hit })),
        speakers: speakers.map((key) => ({ key, label: null, me: key === "me" })),
        segmentCount: lines.length,
      },
      Math.max(0, session.endedAtUnixMs - session.startedAtUnixMs),
    );
    detail.summary = { ...detail.summary, appName: session.appName, languages: { ...session.languages }, speakerCount: speakers.length };
    this.meetings.set(id, detail);
    this.recordedLines.set(id, lines);
    if (this.outcome === "ready") {
      this.host.after(recordedNotesMs.ready, () => {
        this.setState(detail, "ready");
        detail.aiSummary = { ...sampleNotes(), title: detail.summary.title };
        this.host.announce(id);
      });
    } else if (this.outcome === "failed") {
      this.host.after(recordedNotesMs.failed, () => {
        this.setState(detail, "failed", "summary.unavailable");
        this.host.announce(id);
      });
    }
    return id;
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

  /** A page of the meetings, newest first, whose title or headline holds the search. */
  list(query: MeetingListQuery): MeetingPage {
    const { offset, limit } = checkedPage(query.offset, query.limit);
    const all = [...this.meetings.values()]
      .filter((m) => matches(query.search, m.summary.title, m.summary.headline ?? ""))
      .sort((a, b) => b.summary.startedAtUnixMs - a.summary.startedAtUnixMs);
    return { items: all.slice(offset, offset + limit).map((m) => ({ ...m.summary })), total: all.length };
  }

  /** A page of a meeting's transcript lines, filtered by text and speaker. */
  segments(query: SegmentQuery): SegmentPage {
    const { offset, limit } = checkedPage(query.offset, query.limit);
    const found = this.find(query.meetingId);
    const all = this.recordedLines.get(query.meetingId) ?? Array.from({ length: found.segmentCount }, (_, n) => transcriptLine(found, n));
    const lines = all.filter((line) => {
      const speaker = line.stream === "me" ? "me" : line.speaker?.id;
      return (query.speaker === null || speaker === query.speaker) && matches(query.search, line.sourceText, line.targetText);
    });
    return segmentPage(lines, { ...query, offset }, limit);
  }

  remove(id: string): void {
    this.find(id);
    this.meetings.delete(id);
    this.recordedLines.delete(id);
  }

  /** The follow-ups not done yet, newest meeting first. */
  openActionItems(limit: number): OpenActionItem[] {
    const open: OpenActionItem[] = [];
    const newest = [...this.meetings.values()].sort((a, b) => b.summary.startedAtUnixMs - a.summary.startedAtUnixMs);
    for (const m of newest) {
      m.recap?.actionItems.forEach((item, index) => {
        if (!item.done) open.push({ meetingId: m.summary.id, meetingTitle: m.summary.title, meetingStartedAtUnixMs: m.summary.startedAtUnixMs, index, item: { ...item } });
      });
    }
    return open.slice(0, Math.max(0, limit));
  }

  private setState(found: MeetingDetail, state: SummaryState, error: string | null = null): void {
    found.summaryStatus = { ...found.summaryStatus, state, error };
    found.summary = { ...found.summary, summaryState: state };
  }

  private find(id: string): MeetingDetail {
    return this.meetings.get(id) ?? fail("not_found", `meeting ${id}`);
  }
}
