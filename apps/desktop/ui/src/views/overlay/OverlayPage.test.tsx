// The subtitle overlay against a scripted runtime: the rows it shows, its controls and
// their timer, the text-size panel, the toggles and the window height.
import { act } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { useDomRoot } from "../../../tests/dom";
import { alert, segment, sessionState, settings } from "../../../tests/fixtures";
import type { Segment } from "../../runtime";
const native = vi.hoisted(() => ({ on: false }));
const fake = await vi.hoisted(async () => (await import("../../../tests/fake-runtime")).createFakeRuntime());
vi.mock("../../runtime/runtime", () => ({ isNative: () => native.on, getRuntime: () => Promise.resolve(fake) }));
vi.mock("../../runtime/platform", () => ({ isWindows: () => false, platform: () => "macos", isLinuxKeyboard: () => false }));
// Counts the lines the speakers' order is found from.
const scanned = vi.hoisted(() => ({ lines: 0 }));
vi.mock("../shared/speakers", async (importOriginal) => {
  const real = await importOriginal<typeof import("../shared/speakers")>();
  return {
    ...real,
    speakerOrder: (segments: readonly Segment[]) => {
      scanned.lines += segments.length;
      return real.speakerOrder(segments);
    },
  };
});

const { settle } = await import("../../../tests/fake-runtime");
const { loadLocale, setLocale } = await import("../../i18n");
const { alertStore, sessionStore, settingsStore } = await import("../../state");
const { OverlayPage } = await import("./OverlayPage");
const { fontSizeStep, regionMinHeight, subtitleRows } = await import("./overlayModel");

const dom = useDomRoot();

const live = () => sessionState({ status: "live", startedAtUnixMs: Date.now() - 65_000, overlayVisible: true });

beforeAll(() => loadLocale("en"));
beforeEach(() => {
  setLocale("en");
  fake.reset();
  native.on = false;
  alertStore.setState({ alerts: [], notices: [], acting: [] });
  sessionStore.setState({ state: live(), metrics: null, segments: [], stableLength: {} });
  settingsStore.setState({ settings: settings() });
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const q = <E extends Element = HTMLElement>(selector: string) => dom.host.querySelector<E>(selector);
const bar = () => q(".overlay-bar") as HTMLElement;
const button = (label: string) => {
  const found = [...dom.host.querySelectorAll("button")].find((b) => b.textContent === label || b.getAttribute("aria-label") === label);
  if (found === undefined) throw new Error(`no button "${label}"`);
  return found;
};
const fire = (target: EventTarget, type: string, init: MouseEventInit = {}) =>
  act(async () => {
    target.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, ...init }));
  });
const click = (element: HTMLElement) =>
  act(async () => {
    element.click();
    await settle();
  });

describe("overlay model", () => {
  it.each([
    [0.9, "small"],
    [0.94, "small"],
    [0.95, "medium"],
    [1, "medium"],
    [1.1, "medium"],
    [1.15, "large"],
    [1.2, "large"],
  ] as const)("a stored scale of %s selects %s", (scale, step) => {
    expect(fontSizeStep(scale)).toBe(step);
  });

  it("shows the last two lines, or the last one while alerts take room", () => {
    const lines = [segment("s1", 0), segment("s2", 1), segment("s3", 2)];
    expect(subtitleRows(lines, false).map((r) => [r.segment.id, r.current])).toEqual([
      ["s2", false],
      ["s3", true],
    ]);
    expect(subtitleRows(lines, true).map((r) => r.segment.id)).toEqual(["s3"]);
    expect(subtitleRows([], false)).toEqual([]);
  });

  it.each([
    ["a partial line with source only", { stability: "partial", sourceText: "Hello", targetText: "" }, true, "Hello…", false, true],
    ["a partial line with nothing yet", { stability: "partial", sourceText: "", targetText: "" }, true, "", true, false],
    ["the current line shows both", { sourceText: "Hi", targetText: "你好" }, true, "Hi", true, true],
    ["the previous line shows the translation only", { sourceText: "Hi", targetText: "你好" }, false, "Hi", true, false],
    ["the previous line without translation keeps its source", { sourceText: "Hi", targetText: "" }, false, "Hi", false, true],
    ["a polished translation counts as one", { sourceText: "Hi", targetText: "", polishedTarget: "您好" }, false, "Hi", true, false],
  ] as const)("%s", (_name, change, current, sourceLine, showTarget, showSource) => {
    const lines = current ? [segment("x", 0, change as Partial<Segment>)] : [segment("x", 0, change as Partial<Segment>), segment("y", 1)];
    expect(subtitleRows(lines, false)[0]).toMatchObject({ current, sourceLine, showTarget, showSource });
  });

  it("keeps room for the subtitles by scale", () => {
    expect(regionMinHeight(1, false)).toBe(95);
    expect(regionMinHeight(1.2, true)).toBeCloseTo(74.4);
  });
});

describe("subtitles", () => {
  const lines = [
    segment("s1", 0, { sourceText: "one", targetText: "一" }),
    segment("s2", 1, { stream: "me", sourceText: "two", targetText: "二", spoken: true }),
    segment("s3", 2, { sourceText: "three", targetText: "三", speaker: { id: "spk-9", label: null }, stability: "partial" }),
  ];

  it("draws the newest two lines, and only the newest once a notice shows", async () => {
    sessionStore.setState({ segments: lines, stableLength: { s3: 0 } });
    await dom.render(<OverlayPage />);
    const rows = () => [...dom.host.querySelectorAll<HTMLElement>(".subtitle-row")];
    expect(rows().map((r) => [r.dataset.segmentId, r.dataset.row, r.dataset.stream])).toEqual([
      ["s2", "previous", "me"],
      ["s3", "current", "them"],
    ]);
    expect(rows().map((r) => r.querySelector(".subtitle-speaker")?.textContent)).toEqual(["Me · spoken", "Speaker 1"]);
    // The current line: its translation with a decorative ellipsis, then its source.
    expect(rows()[1]?.querySelector(".subtitle-target")?.textContent).toBe("三…");
    expect(rows()[1]?.querySelector(".subtitle-ellipsis")?.getAttribute("aria-hidden")).toBe("true");
    expect(rows()[1]?.querySelector(".subtitle-source")?.textContent).toBe("three…");
    expect(rows()[0]?.querySelector(".subtitle-source")).toBeNull();

    await act(async () => alertStore.getState().pushNotice({ tone: "error", text: "It failed" }));
    expect(rows().map((r) => r.dataset.segmentId)).toEqual(["s3"]);
    expect(q(".overlay-alerts")?.textContent).toContain("It failed");
  });

  it("numbers the speakers without going over the held lines on each new line", async () => {
    const held = Array.from({ length: 1000 }, (_, n) => segment(`h${n}`, n, { sourceText: `${n}`, speaker: { id: `v${n % 3}`, label: null } }));
    sessionStore.setState({ segments: held, stableLength: {} });
    await dom.render(<OverlayPage />);
    scanned.lines = 0;
    await act(async () => sessionStore.getState().applySegment(segment("new", 5_000, { sourceText: "new", speaker: { id: "v2", label: null } })));
    await act(async () => sessionStore.getState().applySegment(segment("newer", 5_001, { sourceText: "newer", speaker: { id: "v1", label: null } })));
    const speakers = [...dom.host.querySelectorAll(".subtitle-row .subtitle-speaker")].map((e) => e.textContent);
    expect(speakers).toEqual(["Speaker 3", "Speaker 2"]);
    expect(scanned.lines).toBe(0);
    // A speaker never seen before is numbered after the others.
    await act(async () => sessionStore.getState().applySegment(segment("third", 5_002, { sourceText: "x", speaker: { id: "v7", label: null } })));
    expect(q('.subtitle-row[data-segment-id="third"] .subtitle-speaker')?.textContent).toBe("Speaker 4");
  });

  it.each([
    ["live", "Waiting for someone to speak…"],
    ["paused", "Translation paused: subtitles and audio are stopped"],
    ["idle", "Not translating"],
    ["stopping", "Not translating"],
  ] as const)("with no lines while %s it says so", async (status, text) => {
    sessionStore.setState({ state: { ...live(), status } });
    await dom.render(<OverlayPage />);
    expect(q('[data-testid="subtitles-empty"]')?.textContent).toBe(text);
  });

  it("notes a pause under the lines", async () => {
    sessionStore.setState({ state: { ...live(), status: "paused" }, segments: lines });
    await dom.render(<OverlayPage />);
    expect(q(".overlay-paused-note")?.textContent).toBe("Translation paused: subtitles and audio are stopped");
  });

  it("with subtitles off shows the placeholder, whose button turns them on", async () => {
    const state = live();
    sessionStore.setState({ state: { ...state, channels: { ...state.channels, subtitles: false } }, segments: lines });
    await dom.render(<OverlayPage />);
    expect(dom.host.querySelectorAll(".subtitle-row")).toHaveLength(0);
    expect(q('[data-testid="subtitles-off"]')?.textContent).toContain("Subtitles are off");
    await click(button("Show subtitles"));
    expect(fake.lastArgs("set_channel")).toEqual({ request: { subtitles: true, listen: null, speakMode: null } });
  });

  it("the alerts area holds the newest two alerts, newest first", async () => {
    alertStore.setState({
      alerts: [
        alert("a1", { kind: { kind: "driverNotInstalled" } }),
        alert("a2", { kind: { kind: "screenShareStarted" } }),
        alert("a3", { kind: { kind: "echoDetected" } }),
      ],
    });
    await dom.render(<OverlayPage />);
    expect([...dom.host.querySelectorAll<HTMLElement>(".alert-card")].map((c) => c.dataset.alertId)).toEqual(["a3", "a2"]);
  });
});

describe("information group", () => {
  it("status, clock, language pair and the delay, degraded from 6000 ms", async () => {
    // The clock shows whole seconds since the start: the date stands still, so that a slow
    // render cannot tick it on.
    vi.useFakeTimers({ toFake: ["Date"] });
    sessionStore.setState({ state: live() });
    sessionStore.setState({ metrics: { them: { firstTextMs: null, firstAudioMs: null, lagMs: 5999, reconnects: 0, droppedFrames: 0 }, me: { firstTextMs: null, firstAudioMs: null, lagMs: null, reconnects: 0, droppedFrames: 0 } } });
    await dom.render(<OverlayPage />);
    expect(q(".overlay-status")?.textContent).toBe("Translating");
    expect(q(".status-dot")?.dataset.tone).toBe("ok");
    expect(q(".overlay-clock")?.textContent).toBe("01:05");
    expect(q(".overlay-pair")?.textContent).toBe("中文 ⇄ English");
    expect(q(".overlay-latency")?.textContent).toBe("Delay 6.0 s");
    expect(q(".overlay-latency")?.dataset.degraded).toBe("false");
    await act(async () => sessionStore.setState((s) => ({ metrics: s.metrics && { ...s.metrics, them: { ...s.metrics.them, lagMs: 6000 } } })));
    expect(q(".overlay-latency")?.dataset.degraded).toBe("true");
  });

  it("without a session it shows the idle status only", async () => {
    sessionStore.setState({ state: null });
    await dom.render(<OverlayPage />);
    expect(q(".overlay-status")?.textContent).toBe("Not translating");
    expect(q(".overlay-clock")).toBeNull();
    expect(q(".overlay-latency")).toBeNull();
  });
});

describe("controls", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  const shown = () => bar().dataset.controls;
  const wait = (ms: number) => act(async () => vi.advanceTimersByTimeAsync(ms));
  const enter = () => fire(bar(), "pointerover", { relatedTarget: document.body });
  const leave = () => fire(bar(), "pointerout", { relatedTarget: document.body });

  it("hide after the delay, come back while the pointer is inside and hide again after it leaves", async () => {
    await dom.render(<OverlayPage />);
    await wait(1999);
    expect(shown()).toBe("shown");
    await wait(1);
    expect(shown()).toBe("hidden");
    await enter();
    expect(shown()).toBe("shown");
    await wait(10_000);
    expect(shown()).toBe("shown");
    await leave();
    await wait(1999);
    expect(shown()).toBe("shown");
    await wait(1);
    expect(shown()).toBe("hidden");
  });

  it.each([
    [0, 60_000, "shown"],
    [-5, 60_000, "shown"],
    [5000, 4999, "shown"],
    [5000, 5000, "hidden"],
  ])("with a delay of %i ms, %i ms after the pointer leaves they are %s", async (autoHideControlsMs, after, expected) => {
    settingsStore.setState({ settings: settings({ overlay: { fontScale: 1, autoHideControlsMs, hideWhileScreenSharing: null } }) });
    await dom.render(<OverlayPage />);
    await enter();
    await leave();
    await wait(after);
    expect(shown()).toBe(expected);
  });

  it("hide after 2000 ms while no settings are loaded", async () => {
    settingsStore.setState({ settings: null });
    await dom.render(<OverlayPage />);
    await wait(1999);
    expect(shown()).toBe("shown");
    await wait(1);
    expect(shown()).toBe("hidden");
  });

  it("keyboard focus keeps them; the open text-size panel forces them", async () => {
    await dom.render(<OverlayPage />);
    await act(async () => button("Back to main window").focus());
    await wait(5000);
    expect(shown()).toBe("shown");
    await act(async () => button("Subtitle settings").click());
    await act(async () => (document.activeElement as HTMLElement | null)?.blur());
    await wait(5000);
    expect(shown()).toBe("shown");
    await act(async () => button("Subtitle settings").click());
    await wait(2000);
    expect(shown()).toBe("hidden");
  });

  it("stay while the page address asks for them", async () => {
    history.replaceState(null, "", "?controls=shown");
    try {
      await dom.render(<OverlayPage />);
      await wait(10_000);
      expect(shown()).toBe("shown");
    } finally {
      history.replaceState(null, "", "/");
    }
  });
});

describe("top buttons and the text-size panel", () => {
  it("back, close and end send their commands", async () => {
    await dom.render(<OverlayPage />);
    await click(button("Back to main window"));
    await click(button("Close overlay (translation continues)"));
    await click(button("End"));
    expect(fake.sent()).toEqual(["show_main_window", "set_overlay_visible", "stop_session"]);
    expect(fake.lastArgs("show_main_window")).toEqual({ route: null });
    expect(fake.lastArgs("set_overlay_visible")).toEqual({ visible: false });
  });

  it("selects the stored step, stores a chosen one and the sharing switch, and closes on Escape", async () => {
    settingsStore.setState({ settings: settings({ overlay: { fontScale: 1.15, autoHideControlsMs: 2000, hideWhileScreenSharing: null } }) });
    await dom.render(<OverlayPage />);
    expect(bar().style.getPropertyValue("--subtitle-scale")).toBe("1.15");
    await click(button("Subtitle settings"));
    expect(button("Subtitle settings").getAttribute("aria-pressed")).toBe("true");
    expect(q('[role="dialog"]')?.getAttribute("aria-label")).toBe("Subtitle settings");
    expect(q('[role="radio"][aria-checked="true"]')?.dataset.step).toBe("large");
    expect(q('[role="switch"]')?.getAttribute("aria-checked")).toBe("false");

    await click(button("S"));
    const saved = fake.lastArgs("update_settings") as { settings: ReturnType<typeof settings> };
    expect(saved.settings.overlay).toEqual({ fontScale: 0.9, autoHideControlsMs: 2000, hideWhileScreenSharing: null });
    expect(bar().style.getPropertyValue("--subtitle-scale")).toBe("0.9");
    await act(async () => fake.reply("update_settings", saved.settings));

    await click(q('[role="switch"]') as HTMLElement);
    expect((fake.lastArgs("update_settings") as { settings: ReturnType<typeof settings> }).settings.overlay.hideWhileScreenSharing).toBe(true);

    await act(async () => {
      document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    });
    expect(q('[role="dialog"]')).toBeNull();
  });

  it("closes on a press outside its anchor, and stays closed while no settings are loaded", async () => {
    await dom.render(<OverlayPage />);
    await click(button("Subtitle settings"));
    await fire(q(".overlay-subtitles") as HTMLElement, "pointerdown");
    expect(q('[role="dialog"]')).toBeNull();
    await act(async () => settingsStore.setState({ settings: null }));
    await click(button("Subtitle settings"));
    expect(q('[role="dialog"]')).toBeNull();
    expect(bar().style.getPropertyValue("--subtitle-scale")).toBe("1");
  });
});

describe("listen and speak toggles", () => {
  const toggle = (channel: string) => q<HTMLButtonElement>(`.overlay-toggle[data-channel="${channel}"]`) as HTMLButtonElement;

  it("show their state and send the toggles", async () => {
    await dom.render(<OverlayPage />);
    expect(toggle("listen").getAttribute("aria-pressed")).toBe("true");
    expect(toggle("listen").textContent).toBe("ListenOn");
    expect(toggle("speak").getAttribute("aria-pressed")).toBe("false");
    expect(toggle("speak").querySelector("kbd")?.textContent).toBe("⌥ Space");
    await click(toggle("listen"));
    expect(fake.lastArgs("set_channel")).toEqual({ request: { subtitles: null, listen: false, speakMode: null } });
  });

  it("are unavailable where the pair has no speech", async () => {
    sessionStore.setState({ state: { ...live(), languages: { mine: "yue", theirs: "kk" } } });
    await dom.render(<OverlayPage />);
    for (const channel of ["listen", "speak"]) {
      expect(toggle(channel).disabled).toBe(true);
      expect(toggle(channel).querySelector(".overlay-toggle-value")?.textContent).toBe("Unavailable");
    }
    expect(toggle("listen").title).toBe("粵語 gets subtitles only, no translated speech");
  });

  it.each([
    [250, ["set_push_to_talk", "set_push_to_talk", "set_channel"]],
    [300, ["set_push_to_talk", "set_push_to_talk"]],
  ])("a hold of %i ms in push-to-talk mode sends %j", async (heldMs, sent) => {
    let now = 1000;
    vi.spyOn(performance, "now").mockImplementation(() => now);
    await dom.render(<OverlayPage />);
    await fire(toggle("speak"), "pointerdown", { button: 0 });
    now += heldMs;
    await fire(toggle("speak"), "pointerup", { button: 0 });
    await click(toggle("speak"));
    expect(fake.sent()).toEqual(sent);
    if (sent.length === 3) expect(fake.lastArgs("set_channel")).toEqual({ request: { subtitles: null, listen: null, speakMode: "off" } });
  });

  it("a click from off turns on the default speak mode", async () => {
    const state = live();
    sessionStore.setState({ state: { ...state, channels: { ...state.channels, speakMode: "off" } } });
    settingsStore.setState({ settings: settings({ defaultChannels: { ...settings().defaultChannels, speakMode: "continuous" } }) });
    await dom.render(<OverlayPage />);
    expect(toggle("speak").querySelector(".overlay-toggle-value")?.textContent).toBe("Off");
    await click(toggle("speak"));
    expect(fake.lastArgs("set_channel")).toEqual({ request: { subtitles: null, listen: null, speakMode: "continuous" } });
  });
});

describe("moving the window", () => {
  it.each([
    [".overlay-subtitles", true],
    [".overlay-status", true],
    [".overlay-bar", true],
    [".overlay-end", false],
    [".overlay-font-button", false],
    [".overlay-alerts .notice-text", false],
  ])("a press on %s moves it: %s", async (selector, moves) => {
    alertStore.getState().pushNotice({ tone: "info", text: "Saved" });
    const drag = vi.spyOn(fake.windows, "startDragging");
    await dom.render(<OverlayPage />);
    await fire(q(selector) as HTMLElement, "pointerdown", { button: 0 });
    expect(drag).toHaveBeenCalledTimes(moves ? 1 : 0);
  });
});

describe("window height", () => {
  let height = 0;
  let resized: (() => void) | null = null;

  beforeEach(() => {
    height = 123.2;
    resized = null;
    vi.stubGlobal(
      "ResizeObserver",
      class {
        constructor(callback: () => void) {
          resized = callback;
        }
        observe() {}
        disconnect() {}
      },
    );
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(() => ({ height }) as DOMRect);
  });

  const resize = async (to: number) => {
    height = to;
    await act(async () => {
      resized?.();
      await settle();
    });
  };

  it("inside the application follows the bar, rounded up, only when it changes and is not 0", async () => {
    native.on = true;
    const apply = vi.spyOn(fake.windows, "setCurrentHeightKeepingBottom");
    await dom.render(<OverlayPage />);
    await act(settle);
    expect(apply.mock.calls).toEqual([[124]]);
    await resize(123.9);
    await resize(0);
    expect(apply.mock.calls).toEqual([[124]]);
    await resize(150);
    expect(apply.mock.calls).toEqual([[124], [150]]);
  });

  it("a failed resize becomes an error notice", async () => {
    native.on = true;
    vi.spyOn(fake.windows, "setCurrentHeightKeepingBottom").mockRejectedValue({ code: "internal", message: "no window" });
    await dom.render(<OverlayPage />);
    await act(settle);
    expect(alertStore.getState().notices.map((n) => n.tone)).toEqual(["error"]);
  });

  it("in the browser preview the window is left alone", async () => {
    const apply = vi.spyOn(fake.windows, "setCurrentHeightKeepingBottom");
    await dom.render(<OverlayPage />);
    await resize(200);
    expect(apply).not.toHaveBeenCalled();
  });
});
