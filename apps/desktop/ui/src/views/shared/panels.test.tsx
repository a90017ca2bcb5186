// Menus, dialogs and the language picker driven with the keyboard and the pointer.
import { act, useState } from "react";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { useDomRoot } from "../../../tests/dom";
vi.mock("../../runtime/platform", () => ({ isWindows: () => false }));

const { loadLocale, setLocale } = await import("../../i18n");
const { Menu, sidewaysShift } = await import("./Menu");
const { Dialog } = await import("./Dialog");
const { LanguageField, LanguagePicker } = await import("./LanguagePicker");

const dom = useDomRoot();

beforeAll(() => loadLocale("en"));
beforeEach(() => setLocale("en"));

const render = dom.render;
const key = (target: Element, k: string, init: KeyboardEventInit = {}) =>
  act(async () => {
    target.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...init }));
  });
const press = (target: Element) =>
  act(async () => {
    target.dispatchEvent(new MouseEvent("pointerdown", { bubbles: true }));
  });
const click = (target: Element) =>
  act(async () => {
    (target as HTMLElement).click();
  });
const focused = () => (document.activeElement as HTMLElement | null)?.dataset.id ?? document.activeElement?.textContent;

describe("menu", () => {
  const runs: string[] = [];
  let closes = 0;
  const item = (id: string, disabled = false) => ({ kind: "item" as const, id, label: id, disabled, run: () => runs.push(id) });

  beforeEach(async () => {
    runs.length = 0;
    closes = 0;
    await render(
      <Menu
        label="Actions"
        onClose={() => (closes += 1)}
        entries={[
          { kind: "section", label: "Mode" },
          item("off", true),
          item("hold"),
          { kind: "separator" },
          item("always"),
          { kind: "note", text: "note" },
          item("last", true),
        ]}
      />,
    );
  });

  it("focuses the first enabled item and cycles through enabled items only", async () => {
    expect(focused()).toBe("hold");
    const menu = dom.host.querySelector('[role="menu"]')!;
    await key(menu, "ArrowDown");
    expect(focused()).toBe("always");
    await key(menu, "ArrowDown");
    expect(focused()).toBe("hold");
    await key(menu, "ArrowUp");
    expect(focused()).toBe("always");
  });

  it("choosing runs the item and closes; a disabled item does nothing", async () => {
    await click(dom.host.querySelector('[data-id="off"]')!);
    expect([runs, closes]).toEqual([[], 0]);
    await click(dom.host.querySelector('[data-id="always"]')!);
    expect([runs, closes]).toEqual([["always"], 1]);
  });

  it.each([
    ["Escape", async () => key(document.activeElement!, "Escape")],
    ["a press outside", async () => press(document.body)],
  ])("%s closes it; a press inside does not", async (_name, close) => {
    await press(dom.host.querySelector('[data-id="hold"]')!);
    expect(closes).toBe(0);
    await close();
    expect(closes).toBe(1);
  });

  it.each([
    ["inside the window", 100, 200, 800, 0],
    ["over the right edge", 700, 200, 800, -108],
    ["over the left edge", 2, 200, 800, 6],
    ["wider than the window keeps the left margin", 50, 900, 800, -42],
  ])("moves sideways to stay 8 px inside: %s", (_name, left, width, windowWidth, shift) => {
    expect(sidewaysShift(left, width, windowWidth)).toBe(shift);
  });
});

describe("dialog", () => {
  function Harness({ dismissable }: { dismissable: boolean }) {
    const [open, setOpen] = useState(false);
    return (
      <>
        <button type="button" onClick={() => setOpen(true)}>
          opener
        </button>
        {open && (
          <Dialog label="Confirm" onDismiss={dismissable ? () => setOpen(false) : undefined}>
            <button type="button" disabled>
              disabled
            </button>
            <button type="button">first</button>
            <input aria-label="middle" />
            <button type="button">last</button>
          </Dialog>
        )}
      </>
    );
  }

  const opener = () => [...dom.host.querySelectorAll("button")].find((b) => b.textContent === "opener")!;
  async function open(dismissable: boolean) {
    await render(<Harness dismissable={dismissable} />);
    opener().focus();
    await click(opener());
  }

  it("focuses its first enabled control and keeps Tab inside", async () => {
    await open(true);
    expect(focused()).toBe("first");
    const last = [...dom.host.querySelectorAll("button")].find((b) => b.textContent === "last")!;
    last.focus();
    await key(last, "Tab");
    expect(focused()).toBe("first");
    await key(document.activeElement!, "Tab", { shiftKey: true });
    expect(focused()).toBe("last");
  });

  it.each([
    ["Escape", () => key(document.activeElement!, "Escape")],
    ["a press outside", () => press(document.body)],
  ])("%s dismisses it and focus goes back", async (_name, dismiss) => {
    await open(true);
    await dismiss();
    expect(dom.host.querySelector('[role="dialog"]')).toBeNull();
    expect(document.activeElement).toBe(opener());
  });

  it("without a dismiss action it stays open", async () => {
    await open(false);
    await key(document.activeElement!, "Escape");
    await press(document.body);
    expect(dom.host.querySelector('[role="dialog"]')).not.toBeNull();
  });
});

describe("language picker", () => {
  let chosen: string[];
  let closes: number;

  beforeEach(async () => {
    chosen = [];
    closes = 0;
    Element.prototype.scrollIntoView = vi.fn();
    await render(<LanguagePicker label="Meeting language" value="fr" onChoose={(c) => chosen.push(c)} onClose={() => (closes += 1)} />);
  });

  const picker = () => dom.host.querySelector(".language-picker")!;
  const search = () => dom.host.querySelector<HTMLInputElement>("input")!;
  const highlighted = () => dom.host.querySelector<HTMLElement>(".highlighted")?.dataset.code;
  const typeQuery = (text: string) =>
    act(async () => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      setter.call(search(), text);
      search().dispatchEvent(new Event("input", { bubbles: true }));
    });

  it("opens with the search focused and the current value highlighted and checked", () => {
    expect(document.activeElement).toBe(search());
    expect(highlighted()).toBe("fr");
    expect(dom.host.querySelector('[aria-selected="true"] .icon-check')).not.toBeNull();
    expect(dom.host.querySelectorAll('[role="group"]')).toHaveLength(2);
    expect(dom.host.querySelector('[data-code="zh"]')?.textContent).toContain("中文 (Mandarin)");
    expect(dom.host.querySelector('[data-code="fr"]')?.textContent).toContain("French");
    expect(dom.host.querySelector('[data-code="uk"]')?.textContent).toContain("Subtitles only");
    expect(dom.host.querySelector('[data-code="en"]')?.textContent).not.toContain("Subtitles only");
  });

  it("the arrows move the highlight cyclically and Enter chooses and closes", async () => {
    await key(picker(), "ArrowDown");
    expect(highlighted()).toBe("de");
    await typeQuery("francais");
    expect(highlighted()).toBe("fr");
    expect(dom.host.querySelectorAll('[role="option"]')).toHaveLength(1);
    await key(picker(), "ArrowDown");
    expect(highlighted()).toBe("fr");
    await key(picker(), "Enter");
    expect([chosen, closes]).toEqual([["fr"], 1]);
  });

  it("a new search starts at the first row; ArrowUp from there wraps to the last", async () => {
    await typeQuery("an");
    const rows = [...dom.host.querySelectorAll<HTMLElement>('[role="option"]')].map((r) => r.dataset.code);
    expect(highlighted()).toBe(rows[0]);
    await key(picker(), "ArrowUp");
    expect(highlighted()).toBe(rows.at(-1));
  });

  it("the pointer highlights, a click chooses", async () => {
    const row = dom.host.querySelector('[data-code="ja"]')!;
    await act(async () => {
      row.dispatchEvent(new MouseEvent("pointermove", { bubbles: true }));
    });
    expect(highlighted()).toBe("ja");
    await click(row);
    expect([chosen, closes]).toEqual([["ja"], 1]);
  });

  it("no match shows the query", async () => {
    await typeQuery("klingon");
    expect(dom.host.querySelector(".language-picker-empty")?.textContent).toBe("No language matches “klingon”");
    await key(picker(), "Enter");
    expect(chosen).toEqual([]);
  });

  it("Escape closes without choosing", async () => {
    await key(search(), "Escape");
    expect([chosen, closes]).toEqual([[], 1]);
  });
});

describe("language field", () => {
  it("shows the long name; its button opens and closes the picker; a choice reaches the caller", async () => {
    Element.prototype.scrollIntoView = vi.fn();
    const changes: string[] = [];
    await render(<LanguageField label="Your language" value="zh" onChange={(c) => changes.push(c)} />);
    const button = dom.host.querySelector<HTMLButtonElement>(".language-field-button")!;
    expect(button.textContent).toContain("中文 (Mandarin)");
    const toggle = async () => {
      await press(button);
      await click(button);
    };
    await toggle();
    expect(dom.host.querySelector(".language-picker")).not.toBeNull();
    expect(button.getAttribute("aria-expanded")).toBe("true");
    await toggle();
    expect(dom.host.querySelector(".language-picker")).toBeNull();
    await toggle();
    await click(dom.host.querySelector('[data-code="ko"]')!);
    expect(changes).toEqual(["ko"]);
    expect(dom.host.querySelector(".language-picker")).toBeNull();
  });
});
