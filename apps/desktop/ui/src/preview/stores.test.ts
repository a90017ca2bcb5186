// The preview's glossary and meeting stores: CSV import, term edits and their refusals,
// and notes that are written after a request and announced.
import { describe, expect, it } from "vitest";
import { settings } from "../../tests/fixtures";
import { csvFields, PreviewGlossary } from "./glossary";
import { notesWritingMs, PreviewMeetings } from "./meetings";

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
