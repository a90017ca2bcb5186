// The glossary view against a scripted runtime: the list and its filters, showing more,
// adding (also from the address), editing, deleting, keep-as-is terms and CSV import.
import { act } from "react";
import { MemoryRouter, useLocation } from "react-router";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { useDomRoot } from "../../../tests/dom";
import { glossaryTerm as term, settings } from "../../../tests/fixtures";
import type { GlossaryTerm } from "../../runtime";

const fake = await vi.hoisted(async () => (await import("../../../tests/fake-runtime")).createFakeRuntime());
vi.mock("../../runtime/runtime", () => ({ isNative: () => false, getRuntime: () => Promise.resolve(fake) }));

const { loadLocale, setLocale } = await import("../../i18n");
const { alertStore, settingsStore } = await import("../../state");
const { GlossaryView } = await import("./GlossaryView");
const { settle } = await import("../../../tests/fake-runtime");

const dom = useDomRoot();

beforeAll(() => loadLocale("en"));
beforeEach(() => {
  setLocale("en");
  fake.reset();
  alertStore.setState({ alerts: [], notices: [], acting: [] });
  settingsStore.setState({ settings: settings({ languages: { mine: "zh", theirs: "en" } }) });
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

function Address() {
  const location = useLocation();
  return <output data-testid="address">{location.pathname + location.search}</output>;
}

const sample: GlossaryTerm[] = [
  term("launch plan", { target: "发布计划", hitCount: 2, lastHitUnixMs: Date.now() }),
  term("pricing", { target: "定价", scope: "personal" }),
  term("Zoom", { target: null, mode: "keepOriginal", scope: "personal" }),
  term("周五", { target: "Friday", sourceLang: "zh", targetLang: "en" }),
];

async function open(terms: GlossaryTerm[] = sample, path = "/glossary") {
  await dom.render(
    <MemoryRouter initialEntries={[path]}>
      <GlossaryView />
      <Address />
    </MemoryRouter>,
  );
  await act(() => fake.reply("list_glossary", terms));
}

const q = <E extends Element = HTMLElement>(selector: string) => dom.host.querySelector<E & HTMLElement>(selector);
const all = (selector: string) => [...dom.host.querySelectorAll<HTMLElement>(selector)];
const click = (element: Element | null) => act(async () => (element as HTMLElement).click());
const rows = () => all(".glossary-row[data-term-id]:not(.glossary-draft)").map((row) => row.dataset.termId);
const draft = () => q('[data-testid="glossary-draft"]');
const field = <E extends HTMLElement = HTMLInputElement>(name: string) => q<E>(`[data-testid="glossary-draft"] [data-field="${name}"]`) as E;
const address = () => q('[data-testid="address"]')?.textContent;
const notices = () => alertStore.getState().notices.map((n) => [n.tone, n.text]);

/** Types into a field (or picks an option) the way React notices. */
async function setValue(element: HTMLInputElement | HTMLSelectElement, value: string) {
  const proto = element instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, "value")?.set?.call(element, value);
    element.dispatchEvent(new Event(element instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
  });
}
const key = (element: Element, name: string) =>
  act(async () => void element.dispatchEvent(new KeyboardEvent("keydown", { key: name, bubbles: true })));
const menuItem = async (termId: string, name: string) => {
  await click(q(`.glossary-row[data-term-id="${termId}"] [data-control="term-menu"]`));
  await click(all('[role="menuitem"]').find((item) => item.textContent === name) ?? null);
};

describe("list", () => {
  it("loads every term once and lists the first direction with its tab counts", async () => {
    // At midday, used a moment ago: today, however long the run takes.
    const midday = new Date(2026, 5, 10, 12, 0).getTime();
    vi.useFakeTimers({ toFake: ["Date"], now: midday });
    await open([term("launch plan", { target: "发布计划", hitCount: 2, lastHitUnixMs: midday - 1000 }), ...sample.slice(1)]);
    expect(fake.lastArgs("list_glossary")).toEqual({ request: { scope: null, search: null, sourceLang: null, targetLang: null } });
    expect(rows()).toEqual(["launch plan", "pricing", "Zoom"]);
    expect(all('[role="tab"]').map((t) => t.textContent)).toEqual(["All 3", "Team 1", "Personal 2"]);
    expect(all('[role="columnheader"]').map((h) => h.textContent)).toEqual(["Term", "Translation", "Mode", "Owner", "Last used", ""]);
    const cells = (id: string) => all(`.glossary-row[data-term-id="${id}"] [role="cell"]`).map((c) => c.textContent);
    expect(cells("launch plan").slice(0, 5)).toEqual(["launch plan", "发布计划", "Translate", "Team", "Today · 2×"]);
    expect(cells("Zoom").slice(0, 5)).toEqual(["Zoom", "Keep as is", "Keep as is", "Personal", "Not used yet"]);
    expect(q('.glossary-row[data-term-id="Zoom"] .glossary-target')?.classList.contains("muted")).toBe(true);
    expect(q('[data-control="term-menu"]')?.getAttribute("aria-label")).toBe("More actions: launch plan");
  });

  it("filters by tab and search, and switches direction", async () => {
    await open();
    await click(q('[data-tab="personal"]'));
    expect(rows()).toEqual(["pricing", "Zoom"]);
    await setValue(q<HTMLInputElement>(".glossary-search") as HTMLInputElement, " 定价 ");
    expect(rows()).toEqual(["pricing"]);
    await setValue(q<HTMLInputElement>(".glossary-search") as HTMLInputElement, "launch");
    expect(rows()).toEqual([]);
    expect(q(".glossary-empty")?.textContent).toBe("No terms match.");
    await setValue(q<HTMLInputElement>(".glossary-search") as HTMLInputElement, "");
    await click(q('[data-tab="all"]'));
    const direction = q<HTMLSelectElement>('[data-control="direction"]') as HTMLSelectElement;
    expect([...direction.options].map((o) => o.textContent)).toEqual(["English → 中文", "中文 → English"]);
    await setValue(direction, "1");
    expect(rows()).toEqual(["周五"]);
    expect(all('[role="tab"]').map((t) => t.textContent)).toEqual(["All 1", "Team 1", "Personal 0"]);
  });

  it("an empty direction says so", async () => {
    await open([]);
    expect(q(".glossary-empty")?.textContent).toBe("No terms for this language direction yet.");
  });

  it("shows 100 rows, then 100 more, then the last 50; a new search starts again at 100", async () => {
    await open(Array.from({ length: 250 }, (_, i) => term(`t${i}`)));
    const more = () => q('[data-action="show-more"]');
    expect(rows().length).toBe(100);
    expect(more()?.textContent).toBe("Show 100 more");
    await click(more());
    expect(rows().length).toBe(200);
    expect(more()?.textContent).toBe("Show 50 more");
    await click(more());
    expect(rows().length).toBe(250);
    expect(more()).toBeNull();
    await setValue(q<HTMLInputElement>(".glossary-search") as HTMLInputElement, "t");
    expect(rows().length).toBe(100);
  });

  it("a failed load shows its error", async () => {
    await dom.render(
      <MemoryRouter initialEntries={["/glossary"]}>
        <GlossaryView />
      </MemoryRouter>,
    );
    await act(() => fake.fail("list_glossary", { code: "store.io", message: "disk" }));
    expect(q('[role="alert"]')).not.toBeNull();
    expect(notices().map(([tone]) => tone)).toEqual(["error"]);
  });
});

describe("adding", () => {
  it("opens a team term from the address; cancelling leaves the address without it", async () => {
    await open(sample, "/glossary?add=tooling%20cost");
    expect(field("source").value).toBe("tooling cost");
    expect(field<HTMLSelectElement>("scope").value).toBe("team");
    expect(document.activeElement).toBe(field("source"));
    await click(q('[data-action="cancel"]'));
    expect(draft()).toBeNull();
    expect(address()).toBe("/glossary");
    expect(fake.sent()).not.toContain("upsert_glossary_term");
  });

  it("a new term on the personal tab is personal; Enter saves it, then the list reloads", async () => {
    await open(sample, "/glossary?add=x");
    await key(field("source"), "Escape");
    expect(draft()).toBeNull();
    await click(q('[data-tab="personal"]'));
    await click(q('[data-action="add"]'));
    expect(field<HTMLSelectElement>("scope").value).toBe("personal");
    expect(field("source").getAttribute("aria-invalid")).toBe("true");
    await setValue(field("source"), "  tooling cost ");
    await setValue(field("target"), " 工具成本");
    await key(field("target"), "Enter");
    expect(fake.lastArgs("upsert_glossary_term")).toEqual({
      request: { id: null, source: "tooling cost", target: "工具成本", mode: "translate", scope: "personal", sourceLang: "en", targetLang: "zh" },
    });
    await act(() => fake.reply("upsert_glossary_term", term("tooling cost", { id: "new-1", scope: "personal" })));
    expect(notices()).toEqual([["success", "Added “tooling cost”"]]);
    expect(draft()).toBeNull();
    expect(fake.sent().filter((c) => c === "list_glossary").length).toBe(2);
  });

  it("a keep-as-is term is saved with a null target even after a target was typed", async () => {
    await open();
    await click(q('[data-action="add"]'));
    await setValue(field("source"), "Zoom Rooms");
    await setValue(field("target"), "缩放房间");
    await setValue(field<HTMLSelectElement>("mode"), "keepOriginal");
    expect(field("target").disabled).toBe(true);
    expect(field("target").value).toBe("");
    expect(field("target").placeholder).toBe("Keep as is");
    await click(q('[data-action="save"]'));
    expect(fake.lastArgs("upsert_glossary_term")).toEqual({ request: expect.objectContaining({ source: "Zoom Rooms", target: null, mode: "keepOriginal" }) });
  });

  it.each([
    ["a source of spaces", "   ", "x", "source"],
    ["a missing translation", "cost", "  ", "target"],
  ])("%s is not sent; the focus moves to the field to fix", async (_name, source, target, focus) => {
    await open();
    await click(q('[data-action="add"]'));
    await setValue(field("source"), source);
    await setValue(field("target"), target);
    await click(q('[data-action="save"]'));
    expect(fake.sent()).not.toContain("upsert_glossary_term");
    expect(document.activeElement).toBe(field(focus));
  });

  it("a failed save keeps the draft and shows the error", async () => {
    await open();
    await click(q('[data-action="add"]'));
    await setValue(field("source"), "cost");
    await setValue(field("target"), "成本");
    await click(q('[data-action="save"]'));
    await act(() => fake.fail("upsert_glossary_term", { code: "invalid_argument", message: "empty" }));
    expect(field("source").value).toBe("cost");
    expect(notices().map(([tone]) => tone)).toEqual(["error"]);
  });
});

describe("editing and deleting", () => {
  it("Edit turns the row into a draft with the term's values and saves it under its id", async () => {
    await open();
    await menuItem("pricing", "Edit");
    expect(draft()?.dataset.termId).toBe("pricing");
    expect([field("source").value, field("target").value, field<HTMLSelectElement>("scope").value]).toEqual(["pricing", "定价", "personal"]);
    await setValue(field("target"), "价格");
    await click(q('[data-action="save"]'));
    expect(fake.lastArgs("upsert_glossary_term")).toEqual({ request: expect.objectContaining({ id: "pricing", target: "价格", scope: "personal" }) });
    await act(() => fake.reply("upsert_glossary_term", term("pricing", { target: "价格" })));
    expect(notices()).toEqual([]);
    expect(draft()).toBeNull();
  });

  it("Delete removes the term, says so and reloads", async () => {
    await open();
    await menuItem("Zoom", "Delete");
    expect(fake.lastArgs("delete_glossary_term")).toEqual({ id: "Zoom" });
    await act(() => fake.reply("delete_glossary_term", null));
    expect(notices()).toEqual([["success", "Deleted “Zoom”"]]);
    expect(fake.sent().filter((c) => c === "list_glossary").length).toBe(2);
  });
});

describe("import", () => {
  it("sends the chosen file's text for the direction and tab, then reports the count and reloads", async () => {
    await open();
    await click(q('[data-tab="personal"]'));
    const input = q<HTMLInputElement>('[data-testid="glossary-file"]') as HTMLInputElement;
    expect(input.accept).toBe(".csv,text/csv");
    const csv = 'source,target\n"cost, total",总成本\nZoom,,keeporiginal\n';
    Object.defineProperty(input, "files", { value: [new File([csv], "terms.csv", { type: "text/csv" })], configurable: true });
    await act(async () => {
      input.dispatchEvent(new Event("change", { bubbles: true }));
      await settle();
    });
    expect(fake.lastArgs("import_glossary_csv")).toEqual({ request: { csv, sourceLang: "en", targetLang: "zh", scope: "personal" } });
    await act(() => fake.reply("import_glossary_csv", { imported: 2, skipped: 0 }));
    expect(notices()).toEqual([["success", "Imported 2 terms"]]);
    expect(fake.sent().filter((c) => c === "list_glossary").length).toBe(2);
  });

  it("refuses a file over 5 MiB by its size without reading or sending it", async () => {
    await open();
    const input = q<HTMLInputElement>('[data-testid="glossary-file"]') as HTMLInputElement;
    const file = new File(["a,1\n"], "big.csv", { type: "text/csv" });
    Object.defineProperty(file, "size", { value: 5 * 1024 * 1024 + 1 });
    const read = vi.spyOn(file, "text");
    Object.defineProperty(input, "files", { value: [file], configurable: true });
    await act(async () => {
      input.dispatchEvent(new Event("change", { bubbles: true }));
      await settle();
    });
    expect(read).not.toHaveBeenCalled();
    expect(fake.sent()).not.toContain("import_glossary_csv");
    expect(notices()).toEqual([["error", "This file is larger than 5 MiB. Split it into smaller files and import each one."]]);
  });

  it("refuses a file that is not UTF-8 text as such, however its text would count", async () => {
    await open();
    const input = q<HTMLInputElement>('[data-testid="glossary-file"]') as HTMLInputElement;
    // 2 MiB of bytes that are not UTF-8: decoded with replacement characters they would
    // make 6 MiB of text, over the limit the native side counts.
    const bytes = new Uint8Array(2 * 1024 * 1024).fill(0xff);
    bytes.set(new TextEncoder().encode("source,target\n"));
    Object.defineProperty(input, "files", { value: [new File([bytes], "latin1.csv")], configurable: true });
    await act(async () => {
      input.dispatchEvent(new Event("change", { bubbles: true }));
      await settle();
    });
    expect(fake.sent()).not.toContain("import_glossary_csv");
    expect(notices()).toEqual([["error", "This file is not UTF-8 text. Save it as CSV UTF-8 and import it again."]]);
  });

  it("imports a file of exactly 5 MiB", async () => {
    await open();
    const input = q<HTMLInputElement>('[data-testid="glossary-file"]') as HTMLInputElement;
    const csv = "a,1\n" + "x".repeat(5 * 1024 * 1024 - 4);
    Object.defineProperty(input, "files", { value: [new File([csv], "terms.csv")], configurable: true });
    await act(async () => {
      input.dispatchEvent(new Event("change", { bubbles: true }));
      await settle();
    });
    expect(fake.lastArgs("import_glossary_csv")).toEqual({ request: { csv, sourceLang: "en", targetLang: "zh", scope: "team" } });
  });

  it("says how many rows were not stored when the import stopped part way", async () => {
    await open();
    const input = q<HTMLInputElement>('[data-testid="glossary-file"]') as HTMLInputElement;
    Object.defineProperty(input, "files", { value: [new File(["a,1\nb,2\nc,3\n"], "terms.csv")], configurable: true });
    await act(async () => {
      input.dispatchEvent(new Event("change", { bubbles: true }));
      await settle();
    });
    await act(() => fake.reply("import_glossary_csv", { imported: 2, skipped: 1 }));
    expect(notices()).toEqual([["error", "Imported 2 of 3 terms; the rest could not be stored"]]);
    expect(fake.sent().filter((c) => c === "list_glossary").length).toBe(2);
  });
});
