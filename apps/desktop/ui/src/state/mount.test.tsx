// The root component: interface language from the settings, accessibility preferences,
// and the five feeds held for the page's life.
import { act, useEffect } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { settings } from "../../tests/fixtures";

// Lets act() flush React's work inside the tests.
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const fake = await vi.hoisted(async () => (await import("../../tests/fake-runtime")).createFakeRuntime());
vi.mock("../runtime/runtime", () => ({ isNative: () => true, getRuntime: () => Promise.resolve(fake) }));
// A table whose chunk never arrives.
vi.mock("../i18n/locales/ko.json", () => {
  throw new Error("chunk failed to load");
});

const { translate, currentLocale, loadLocale } = await import("../i18n");
const { WindowRoot, mountPage } = await import("./mount");
const { settingsStore } = await import("./settings");
const { settle } = await import("../../tests/fake-runtime");

let mounts = 0;
function Probe() {
  useEffect(() => {
    mounts += 1;
  }, []);
  return <p id="probe">{translate("status.idle")}</p>;
}

let root: Root | null = null;
let host: HTMLElement;

async function render() {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => {
    root?.render(
      <WindowRoot>
        <Probe />
      </WindowRoot>,
    );
  });
  await act(() => loadLocale("zh-CN"));
}

const text = () => host.querySelector("#probe")?.textContent ?? null;
const classes = () => [...document.documentElement.classList].sort();

beforeEach(() => {
  fake.reset();
  mounts = 0;
  settingsStore.setState({ settings: null });
  document.documentElement.className = "";
});

afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  host.remove();
});

describe("WindowRoot", () => {
  it("shows the page in the settings' language and re-creates it on a change", async () => {
    await render();
    // The root fetches the tables itself; awaiting the same load lets act() see the update.
    await act(() => loadLocale("zh-CN"));
    expect(text()).toBe("未在翻译");
    expect(currentLocale()).toBe("zh-CN");
    expect(host.querySelector(".window-root")).not.toBeNull();
    expect(mounts).toBe(1);

    await act(async () => fake.reply("get_settings", settings({ uiLanguage: "en-GB" })));
    expect(text()).toBe("Not translating");
    expect(mounts).toBe(2);

    await act(async () => {
      fake.emit("settings:changed", settings({ uiLanguage: "ja" }));
      await loadLocale("ja");
    });
    expect(text()).toBe("翻訳していません");
    expect(currentLocale()).toBe("ja");
    expect(mounts).toBe(3);
  });

  it("shows the built-in default language at once, and English when a language's table cannot be loaded", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    await act(async () => root?.render(<WindowRoot><Probe /></WindowRoot>));
    expect(text()).toBe("未在翻译");

    await act(async () => fake.reply("get_settings", settings({ uiLanguage: "ko" })));
    await vi.waitFor(() => expect(text()).toBe("Not translating"));
    expect(currentLocale()).toBe("en");
    expect(error).toHaveBeenCalledWith("[ui] string table for ko unavailable; falling back to en", expect.any(Error));
    expect(error).toHaveBeenCalledTimes(1);
  });

  it("holds the five feeds and releases them when removed", async () => {
    await render();
    await settle();
    expect(fake.sent().sort()).toEqual([
      "get_accessibility_prefs",
      "get_account",
      "get_active_alerts",
      "get_driver_status",
      "get_session_snapshot",
      "get_settings",
      "get_update_state",
    ]);
    for (const event of ["session:state", "app:alert", "settings:changed", "account:changed", "update:state", "app:accessibility"] as const) {
      expect(fake.listeners(event), event).toBe(1);
    }
    // Levels only for a view that draws a meter.
    expect(fake.listeners("session:levels")).toBe(0);
    await act(async () => root?.unmount());
    root = null;
    await settle();
    expect(fake.listeners("settings:changed")).toBe(0);
    expect(fake.listeners("app:accessibility")).toBe(0);
  });

  it("applies the application's accessibility preferences; an event beats the reply", async () => {
    await render();
    await settle();
    await act(async () => fake.emit("app:accessibility", { reduceTransparency: false, increaseContrast: true, reduceMotion: false }));
    expect(classes()).toEqual(["increase-contrast"]);
    await act(async () => fake.reply("get_accessibility_prefs", { reduceTransparency: true, increaseContrast: false, reduceMotion: true }));
    expect(classes()).toEqual(["increase-contrast"]);
  });

  it("keeps the media-query guess when the preferences are unavailable", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await render();
    await settle();
    await act(async () => fake.fail("get_accessibility_prefs", { code: "internal", message: "x" }));
    expect(warn).toHaveBeenCalledWith("[ui] accessibility prefs unavailable; keeping the media-query guess");
    expect(classes()).toEqual([]);
  });
});

describe("mountPage", () => {
  it("refuses a document without #root", () => {
    document.body.innerHTML = "";
    expect(() => mountPage(Probe)).toThrow("#root is missing from the HTML entry");
  });

  it.each([
    [undefined, "Orvandelle"],
    ["Settings", "Settings · Orvandelle"],
  ])("title %s gives %s", (title, want) => {
    document.body.innerHTML = "";
    expect(() => mountPage(Probe, title)).toThrow();
    expect(document.title).toBe(want);
  });
});
