// The preview's glossary and meeting stores: CSV import, term edits and their refusals,
// and notes that are written after a request and announced.
import { describe, expect, it } from "vitest";
import { settings } from "../../tests/fixtures";
import { csvFields, PreviewGlossary } from "./glossary";
import { archiveSize, lineSpacingMs, notesWritingMs, PreviewMeetings } from "./meetings";

describe("preview glossary", () => {
  it.each([
    ["a,b", ["a", "b"]],
    ['"cost, total", 总成本 ', ["cost, total", "总成本"]],
    ['"say ""hi""",x,,', ['say "hi"', "x", "", ""]],
  ])("csv line %j", (line, fields) => {
    expect(csvFields(line)).toEqual(fields);
  });

  it("imports rows with a source, marks keep-as-is rows and owner words, and counts the rest as skipped", () => {
    const glossary = new PreviewGlossary(() => settings());
    const result = glossary.importCsv({ csv: "cost,成本\r\nZoom,,不翻译,我的\n,orphan\nlonely,\n\n", sourceLang: "en", targetLang: "zh", scope: "team" });
    expect(result).toEqual({ imported: 2, skipped: 2 });
    const added = glossary.list({ scope: null, search: null, sourceLang: null, targetLang: null }).slice(-2);
    expect(added.map((t) => [t.source, t.target, t.mode, t.scope])).toEqual([
      ["cost", "成本", "translate", "team"],
      ["Zoom", null, "keepOriginal", "personal"],
    ]);
  });

  it("edits and deletes by id, and refuses unknown ids and empty terms", () => {
    const glossary = new PreviewGlossary(() => settings());
    const base = { source: "pricing", target: "价格", mode: "translate", scope: "team", sourceLang: "en", targetLang: "zh" } as const;
    expect(glossary.upsert({ ...base, id: "term-pricing" }).target).toBe("价格");
    expect(() => glossary.upsert({ ...base, id: "nope" })).toThrow(expect.objectContaining({ code: "not_found" }));
    expect(() => glossary.upsert({ ...base, id: null, target: " " })).toThrow(expect.objectContaining({ code: "invalid_argument" }));
    glossary.delete("term-pricing");
    expect(glossary.all().map((t) => t.id)).not.toContain("term-pricing");
    expect(() => glossary.delete("term-pricing")).toThrow(expect.objectContaining({ code: "not_found" }));
  });
});

describe("preview meetings", () => {
  function host() {
    const timers: (() => void)[] = [];
    const announced: string[] = [];
    return { timers, announced, after: (_ms: number, fn: () => void) => void timers.push(fn), announce: (id: string) => void announced.push(id) };
  }

  it("writes notes after a request and announces the meeting", () => {
    const h = host();
    const meetings = new PreviewMeetings(h, 0);
    expect(meetings.request("sample-skipped").state).toBe("running");
    expect(meetings.get("sample-skipped").summaryStatus.state).toBe("pending");
    expect(notesWritingMs).toBeGreaterThan(0);
    for (const fire of h.timers) fire();
    expect(h.announced).toEqual(["sample-skipped"]);
    const detail = meetings.get("sample-skipped");
    expect([detail.summaryStatus.state, detail.summary.summaryState, detail.aiSummary?.title]).toEqual(["ready", "ready", "Quick check-in"]);
  });

  it("refuses notes for a meeting that is not synced, and unknown meetings", () => {
    const meetings = new PreviewMeetings(host(), 0);
    expect(() => meetings.request("sample-local")).toThrow(expect.objectContaining({ code: "summary.not_synced" }));
    expect(() => meetings.get("nope")).toThrow(expect.objectContaining({ code: "not_found" }));
  });

  it("ticks a recap to-do and the note that points at it", () => {
    const meetings = new PreviewMeetings(host(), 0);
    meetings.setActionItemDone("sample-ready", 0, true);
    const detail = meetings.get("sample-ready");
    expect(detail.recap?.actionItems[0]?.done).toBe(true);
    expect(detail.aiSummary?.actionItems[0]?.done).toBe(true);
    expect(() => meetings.setActionItemDone("sample-ready", 9, true)).toThrow(expect.objectContaining({ code: "invalid_argument" }));
  });
});

describe("preview meeting lists", () => {
  const host = { after() {}, announce() {} };

  it("pages the meetings newest first, searches titles and headlines, and refuses bad pages", () => {
    const meetings = new PreviewMeetings(host, 1_000_000_000_000);
    const first = meetings.list({ offset: 0, limit: 3, search: null });
    expect(first.total).toBe(5 + archiveSize);
    expect(first.items.map((m) => m.id)).toEqual(["sample-writing", "sample-ready", "sample-skipped"]);
    expect(meetings.list({ offset: first.total - 1, limit: 50, search: null }).items).toHaveLength(1);
    expect(meetings.list({ offset: 0, limit: 10, search: "  LAUNCH " }).items.map((m) => m.id)).toEqual(["sample-ready"]);
    expect(meetings.list({ offset: 0, limit: 10, search: "notes, part 5" }).items.map((m) => m.id)).toEqual(["archive-5", "archive-53", "archive-57"]);
    expect(() => meetings.list({ offset: -1, limit: 10, search: null })).toThrow(expect.objectContaining({ code: "invalid_argument" }));
  });

  it("pages a transcript by text and speaker; lines start every few seconds", () => {
    const meetings = new PreviewMeetings(host, 0);
    const page = meetings.segments({ meetingId: "sample-ready", offset: 120, limit: 2, search: null, speaker: null });
    expect(page.total).toBe(1248);
    expect(page.items.map((s) => s.startMs)).toEqual([120 * lineSpacingMs, 121 * lineSpacingMs]);
    const mine = meetings.segments({ meetingId: "sample-ready", offset: 0, limit: 2000, search: null, speaker: "me" });
    expect(mine.total).toBe(416);
    expect(mine.items.every((s) => s.stream === "me")).toBe(true);
    expect(meetings.segments({ meetingId: "sample-ready", offset: 0, limit: 5, search: "pricing", speaker: null }).items[0]?.sourceText).toContain("pricing");
  });

  it("lists open follow-ups, drops deleted meetings, and refuses unknown ones", () => {
    const meetings = new PreviewMeetings(host, 0);
    const open = meetings.openActionItems(100);
    expect(open.every((o) => !o.item.done)).toBe(true);
    expect(open[0]).toMatchObject({ meetingId: "sample-writing", index: 0, item: { text: "Share the latest numbers" } });
    meetings.setActionItemDone("sample-writing", 0, true);
    expect(meetings.openActionItems(100).some((o) => o.meetingId === "sample-writing")).toBe(false);
    meetings.remove("sample-ready");
    expect(() => meetings.get("sample-ready")).toThrow(expect.objectContaining({ code: "not_found" }));
    expect(() => meetings.remove("sample-ready")).toThrow(expect.objectContaining({ code: "not_found" }));
  });
});
