// The summary view's kinds and flags, the local notes from a recap, the owner and due
// texts, and the notes as Markdown.
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { summaryStatus as status } from "../../../tests/fixtures";
import { loadLocale, setLocale } from "../../i18n";
import type { AiSummary, MeetingDetail, SummaryStatus } from "../../runtime";
import { sampleMeetings } from "../../preview/meetings";
import { dueText, localNotes, mergeStatus, notesMarkdown, replyOutdatesMeeting, summaryView, todoDetail, type SummaryKind } from "./model";

beforeAll(() => loadLocale("en"));
beforeEach(() => setLocale("en"));


const serverNotes = (): AiSummary => structuredClone((sampleMeetings(0).get("sample-ready") as MeetingDetail).aiSummary as AiSummary);

function detail(summaryStatus: SummaryStatus, options: { server?: boolean; recap?: boolean } = {}): MeetingDetail {
  const base = sampleMeetings(0).get("sample-ready") as MeetingDetail;
  return {
    ...base,
    summaryStatus,
    aiSummary: options.server === true ? serverNotes() : null,
    recap: options.recap === true ? base.recap : null,
  };
}

describe("mergeStatus", () => {
  it("keeps the meeting's state but reads running for a pending meeting the server is writing", () => {
    expect(mergeStatus(status({ state: "pending" }), status({ state: "running", uploading: true })).state).toBe("running");
    expect(mergeStatus(status({ state: "ready" }), status({ state: "running" })).state).toBe("ready");
    expect(mergeStatus(status({ state: "pending" }), status({ state: "failed" })).state).toBe("pending");
  });

  it("takes the connection and account flags from the reply, the rest from the meeting", () => {
    const merged = mergeStatus(status({ synced: true, error: "x" }), status({ synced: false, offline: true, otherAccount: true, uploading: true, error: null }));
    expect(merged).toEqual(status({ synced: true, error: "x", offline: true, otherAccount: true, uploading: true }));
    expect(mergeStatus(status({ state: "none" }), null)).toEqual(status({ state: "none" }));
  });
});

describe("replyOutdatesMeeting", () => {
  it.each<[string, SummaryStatus["state"], SummaryStatus["state"], boolean]>([
    ["the upload ended and nothing was asked for", "pending", "none", true],
    ["the notes were written", "pending", "ready", true],
    ["the server is writing", "pending", "running", false],
    ["nothing changed", "pending", "pending", false],
    ["still no notes", "none", "none", false],
  ])("%s", (_name, meeting, reply, outdated) => {
    expect(replyOutdatesMeeting(status({ state: meeting }), status({ state: reply, uploading: true }))).toBe(outdated);
  });
});

describe("summaryView", () => {
  type Case = [name: string, meeting: SummaryStatus, reply: SummaryStatus | null, notes: { server?: boolean; recap?: boolean }, kind: SummaryKind, flags: { fromServer: boolean; canRequest: boolean; poll: boolean }];
  const off = { fromServer: false, canRequest: false, poll: false };
  const cases: Case[] = [
    ["signed-out meeting with a recap", status({ state: "none", synced: false }), null, { recap: true }, "ready", off],
    ["signed-out meeting without notes", status({ state: "none", synced: false }), null, { server: true }, "notSynced", off],
    ["another account with server notes", status({ otherAccount: true }), null, { server: true, recap: true }, "ready", { ...off, fromServer: true }],
    ["another account with a recap", status({ otherAccount: true, state: "none" }), null, { recap: true }, "ready", off],
    ["another account without notes", status(), status({ otherAccount: true }), {}, "otherAccount", off],
    ["server notes", status(), null, { server: true, recap: true }, "ready", { fromServer: true, canRequest: true, poll: false }],
    ["server notes while offline", status(), status({ offline: true }), { server: true }, "ready", { ...off, fromServer: true }],
    ["ready state but only a recap", status(), null, { recap: true }, "ready", off],
    ["no notes at all", status({ state: "none" }), null, {}, "none", off],
    ["pending", status({ state: "pending" }), null, {}, "generating", { ...off, poll: true }],
    ["pending, reply running and uploading", status({ state: "pending" }), status({ state: "running", uploading: true }), {}, "uploading", { ...off, poll: true }],
    ["running while offline", status({ state: "running" }), status({ state: "running", offline: true, uploading: true }), {}, "offline", off],
    ["skipped", status({ state: "skipped" }), null, { recap: true }, "skipped", { ...off, canRequest: true }],
    ["failed", status({ state: "failed" }), null, {}, "failed", { ...off, canRequest: true }],
    ["failed with the reply offline", status({ state: "failed" }), status({ state: "failed", offline: true }), {}, "offline", off],
  ];

  it.each(cases)("%s", (_name, meeting, reply, notes, kind, flags) => {
    const d = detail(meeting, notes);
    const view = summaryView(d, reply, null);
    expect(view.kind).toBe(kind);
    expect({ fromServer: view.fromServer, canRequest: view.canRequest, poll: view.poll }).toEqual(flags);
    if (kind === "ready") expect(view.notes).toEqual(flags.fromServer ? d.aiSummary : localNotes(d.recap));
    else expect(view.notes).toBeNull();
  });

  it("carries the request error", () => {
    expect(summaryView(detail(status({ state: "skipped" })), null, "summary.rate_limited").requestError).toBe("summary.rate_limited");
  });
});

describe("localNotes", () => {
  it("turns the recap's bullets into the overview and its items into to-dos by position", () => {
    const notes = localNotes({
      bullets: ["One", "Two"],
      actionItems: [
        { text: "Send deck", owner: "Ana", due: "Friday", done: false },
        { text: "Book room", owner: null, due: null, done: true },
      ],
    });
    expect(notes).toEqual({
      title: null,
      overview: ["One", "Two"],
      decisions: [],
      actionItems: [
        { task: "Send deck", owner: { key: "", me: false, name: "Ana" }, due: "Friday", line: null, recapIndex: 0, done: false },
        { task: "Book room", owner: null, due: null, line: null, recapIndex: 1, done: true },
      ],
      questions: [],
      chapters: [],
    });
  });

  it("is null without a recap or with an empty one", () => {
    expect(localNotes(null)).toBeNull();
    expect(localNotes({ bullets: [], actionItems: [] })).toBeNull();
  });
});

describe("owner and due", () => {
  const item = (owner: AiSummary["actionItems"][number]["owner"], due: string | null) => ({ task: "t", owner, due, line: null, recapIndex: null, done: false });

  it.each([
    ["the user", item({ key: "me", me: true, name: "Zed" }, null), "Me"],
    ["a named owner and a date", item({ key: "s1", me: false, name: "Dana" }, "2026-03-09"), "Dana · Mar 9"],
    ["an unnamed owner and free text", item({ key: "s1", me: false, name: "" }, "next week"), "Them · next week"],
    ["an owner the meeting has no name for", item({ key: "spk-2", me: false, name: null }, "Fri"), "Them · Fri"],
    ["only a due date", item(null, "2026-12-18"), "Dec 18"],
    ["neither", item(null, null), ""],
  ])("%s", (_name, todo, text) => {
    expect(todoDetail(todo)).toBe(text);
  });

  it("leaves text that only looks like a date as it is", () => {
    expect(dueText("2026-13-40")).toBe("2026-13-40");
    expect(dueText("2026-1-9")).toBe("2026-1-9");
  });
});

describe("notesMarkdown", () => {
  const empty: AiSummary = { title: "", overview: [], decisions: [], actionItems: [], questions: [], chapters: [] };

  it.each<[string, AiSummary, string]>([
    ["only a title", empty, "# Weekly"],
    ["an overview of two paragraphs", { ...empty, overview: ["First.", "Second."] }, "# Weekly\n\nFirst.\nSecond."],
    [
      "an agreed and an open decision",
      {
        ...empty,
        decisions: [
          { text: "Ship it", status: "agreed", line: null },
          { text: "Price", status: "open", line: null },
        ],
      },
      "# Weekly\n\n## Decisions\n- Ship it\n- Price (Open)",
    ],
    [
      "to-dos with owners and due dates as stored",
      {
        ...empty,
        actionItems: [
          { task: "Send numbers", owner: { key: "me", me: true, name: "" }, due: "2026-12-18", line: null, recapIndex: 0, done: true },
          { task: "Book room", owner: null, due: null, line: null, recapIndex: null, done: false },
          { task: "Call back", owner: null, due: "soon", line: null, recapIndex: null, done: false },
        ],
      },
      "# Weekly\n\n## To-dos\n- [x] Send numbers — Me · 2026-12-18\n- [ ] Book room\n- [ ] Call back — soon",
    ],
    [
      "questions and topics",
      {
        ...empty,
        questions: [{ text: "Why?", askedBy: null, line: null }],
        chapters: [
          { title: "Plan", points: ["a", "b"], line: null },
          { title: "Other", points: [], line: null },
        ],
      },
      "# Weekly\n\n## Open questions\n- Why?\n\n## Topics\n### Plan\n- a\n- b\n\n### Other",
    ],
  ])("%s", (_name, notes, markdown) => {
    expect(notesMarkdown("Weekly", notes)).toBe(markdown);
  });

  it("writes a to-do as the page shows it", () => {
    const notes = { ...empty, actionItems: [{ task: "A", owner: null, due: null, line: null, recapIndex: 3, done: false }] };
    expect(notesMarkdown("T", notes, (index, done) => (index === 3 ? true : done))).toBe("# T\n\n## To-dos\n- [x] A");
  });
});
