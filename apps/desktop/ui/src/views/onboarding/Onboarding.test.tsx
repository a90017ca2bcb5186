// The first-run guide: its step choices, and each step against a scripted runtime.
import { act } from "react";
import { MemoryRouter, useLocation } from "react-router";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { useDomRoot } from "../../../tests/dom";
import { meetingApp as app, segment, settings } from "../../../tests/fixtures";
import type { DeviceStatus, MeetingApp } from "../../runtime";
const fake = await vi.hoisted(async () => (await import("../../../tests/fake-runtime")).createFakeRuntime());
const host = vi.hoisted(() => ({ windows: false }));
vi.mock("../../runtime/runtime", () => ({ isNative: () => false, getRuntime: () => Promise.resolve(fake) }));
vi.mock("../../runtime/platform", () => ({
  isWindows: () => host.windows,
  platform: () => (host.windows ? "windows" : "macos"),
  isLinuxKeyboard: () => false,
}));

const { loadLocale, setLocale } = await import("../../i18n");
const { alertStore, sessionStore, settingsStore } = await import("../../state");
const { OnboardingPage, devicePollMs } = await import("./Onboarding");
const { markName, newestOwnLine, preselectedTab, stepFromQuery } = await import("./steps");

const dom = useDomRoot();

beforeAll(() => loadLocale("en"));
beforeEach(() => {
  setLocale("en");
  fake.reset();
  host.windows = false;
  alertStore.setState({ alerts: [], notices: [], acting: [] });
  settingsStore.setState({ settings: settings({ onboardingDone: false }) });
  sessionStore.setState({ segments: [], levels: null });
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());

describe("step choices", () => {
  it.each([
    ["device", "device"],
    ["connect", "connect"],
    ["unknown", "permissions"],
    ["", "permissions"],
    [null, "permissions"],
    ["constructor", "permissions"],
  ])("step %j opens %s", (query, step) => {
    expect(stepFromQuery(query)).toBe(step);
  });

  it.each<[string, MeetingApp[], string]>([
    ["the app in a call", [app("com.microsoft.teams2", { producingAudio: true }), app("us.zoom.xos", { inCall: true })], "zoom"],
    ["a browser playing sound", [app("com.google.Chrome", { isBrowser: true, producingAudio: true })], "meet"],
    ["an unknown browser", [app("org.example.browser", { isBrowser: true, inCall: true })], "meet"],
    ["the app producing audio", [app("us.zoom.xos"), app("com.alibaba.DingTalkMac", { producingAudio: true })], "dingtalk"],
    ["a running app, browsers passed over", [app("com.google.Chrome", { isBrowser: true }), app("com.electron.lark")], "feishu"],
    ["an app without a pid is not running", [app("com.electron.lark", { pid: null })], "zoom"],
    ["an app with no tab of its own", [app("com.tencent.WeWorkMac", { inCall: true })], "zoom"],
    ["an app the catalogue does not know", [app("com.example.unknown", { inCall: true })], "zoom"],
    ["nothing", [], "zoom"],
  ])("%s", (_, apps, tab) => {
    expect(preselectedTab(apps)).toBe(tab);
  });

  it("the newest final line of the user's own voice that is new", () => {
    const lines = [
      segment("old", 0, { stream: "me", stability: "final" }),
      segment("mine", 1, { stream: "me", stability: "final" }),
      segment("theirs", 2, { stream: "them", stability: "final" }),
      segment("partial", 3, { stream: "me", stability: "partial" }),
    ];
    expect(newestOwnLine(lines, new Set(["old"]))?.id).toBe("mine");
    expect(newestOwnLine(lines, new Set(["old", "mine"]))).toBeNull();
  });

  it("marks every occurrence of a name", () => {
    expect(markName("Mic, then Mic again", "Mic")).toEqual([
      { text: "Mic", name: true },
      { text: ", then ", name: false },
      { text: "Mic", name: true },
      { text: " again", name: false },
    ]);
    expect(markName("nothing here", "Mic")).toEqual([{ text: "nothing here", name: false }]);
  });
});

function Where() {
  const location = useLocation();
  return <output data-testid="where">{location.pathname + location.search}</output>;
}

const open = (path: string) =>
  dom.render(
    <MemoryRouter initialEntries={[path]}>
      <OnboardingPage />
      <Where />
    </MemoryRouter>,
  );

const where = () => dom.host.querySelector('[data-testid="where"]')?.textContent;
const step = () => dom.host.querySelector('[data-testid="onboarding"]')?.getAttribute("data-step");
const button = (label: string) => {
  const found = [...dom.host.querySelectorAll("button")].find((b) => b.textContent === label);
  if (found === undefined) throw new Error(`no button "${label}"`);
  return found;
};
const click = (element: Element) => act(async () => (element as HTMLElement).click());

const entry = (detail: string | null) => ({ state: "ok" as const, name: "Zoom", detail });
const deviceStatus = (virtualMic: string): DeviceStatus => ({
  microphone: entry("microphone.ok"),
  output: entry("output.headphones"),
  meetingAudio: entry("meetingAudio.receiving"),
  virtualMic: entry(virtualMic),
});

describe("page", () => {
  it("an unknown step opens permissions; Continue and Back move through the steps", async () => {
    await open("/onboarding?step=unknown");
    expect(step()).toBe("permissions");
    expect(dom.host.textContent).toContain("Step 1 of 5");
    expect(dom.host.textContent).toContain("About 3 min left");
    expect(dom.host.textContent).not.toContain("Back");
    await click(button("Continue"));
    expect(where()).toBe("/onboarding?step=device");
    const states = [...dom.host.querySelectorAll(".onboarding-steps li")].map((li) => li.getAttribute("data-state"));
    expect(states).toEqual(["done", "current", "upcoming", "upcoming", "upcoming"]);
    await click(button("Back"));
    expect(where()).toBe("/onboarding?step=permissions");
  });

  it("the languages entry shows the current pair; the last step finishes", async () => {
    await open("/onboarding?step=connect");
    expect(dom.host.querySelector(".onboarding-steps li:nth-child(3)")?.textContent).toContain("中文 ⇄ English");
    expect(dom.host.querySelectorAll("button.primary")[0]?.textContent).toBe("Done");
  });

  it("finishing writes onboardingDone and goes Home; a refused write stays", async () => {
    await open("/onboarding?step=languages");
    await click(button("Later"));
    expect((fake.lastArgs("update_settings") as { settings: { onboardingDone: boolean } }).settings.onboardingDone).toBe(true);
    await act(() => fake.fail("update_settings", { code: "settings.invalid", message: "no" }));
    expect(where()).toBe("/onboarding?step=languages");
    expect(alertStore.getState().notices).toHaveLength(1);

    await click(button("Later"));
    await act(() => fake.reply("update_settings", settings({ onboardingDone: true })));
    expect(where()).toBe("/");
  });

  it.each([
    [false, false],
    [true, true],
  ])("with onboardingDone %s a back link shows: %s", async (done, shown) => {
    settingsStore.setState({ settings: settings({ onboardingDone: done }) });
    await open("/onboarding");
    expect(dom.host.querySelector(".back-link") !== null).toBe(shown);
  });
});

describe("permissions step", () => {
  it("lists System Audio before the microphone, asks for the missing one and offers settings for a refused one", async () => {
    await open("/onboarding");
    await act(() => fake.reply("get_permissions", { microphone: "denied", systemAudio: "notDetermined" }));
    const rows = [...dom.host.querySelectorAll(".onboarding-row")].map((r) => r.getAttribute("data-testid"));
    expect(rows).toEqual(["permission-systemAudio", "permission-microphone"]);

    await click(button("Open System Settings"));
    expect(fake.lastArgs("open_system_settings")).toEqual({ kind: "microphone" });

    await click(button("Allow"));
    expect(fake.lastArgs("request_permission")).toEqual({ kind: "systemAudio" });
    await act(() => fake.reply("request_permission", "granted"));
    expect(dom.host.querySelector('[data-testid="permission-systemAudio"]')?.textContent).toContain("Allowed");
  });

  it("loads again when the window gains focus", async () => {
    await open("/onboarding");
    await act(() => fake.reply("get_permissions", { microphone: "notDetermined", systemAudio: "granted" }));
    await act(async () => window.dispatchEvent(new Event("focus")));
    await act(() => fake.reply("get_permissions", { microphone: "granted", systemAudio: "granted" }));
    expect(dom.host.querySelector('[data-testid="permission-microphone"]')?.getAttribute("data-status")).toBe("granted");
  });

  it("on Windows lists only the microphone", async () => {
    host.windows = true;
    await open("/onboarding");
    await act(() => fake.reply("get_permissions", { microphone: "granted", systemAudio: "unknown" }));
    const rows = [...dom.host.querySelectorAll(".onboarding-row")].map((r) => r.getAttribute("data-testid"));
    expect(rows).toEqual(["permission-microphone"]);
  });
});

describe("device step", () => {
  const deviceState = () => dom.host.querySelector('[data-testid="device-state"]')?.getAttribute("data-state");

  it.each([
    [false, "installed"],
    [true, "restart"],
  ])("installs with the prompt text (Windows %s), then shows %s", async (windows, after) => {
    host.windows = windows;
    await open("/onboarding?step=device");
    await act(() => fake.reply("get_device_status", deviceStatus("virtualMic.notInstalled")));
    expect(deviceState()).toBe("missing");
    await click(button("Install"));
    expect(button("Installing…").disabled).toBe(true);
    expect(fake.lastArgs("install_virtual_mic")).toEqual({ prompt: "Orvandelle wants to install the virtual microphone “Orvandelle Mic”." });
    await act(() => fake.reply("install_virtual_mic", true));
    await act(() => fake.reply("get_device_status", deviceStatus(windows ? "virtualMic.notInstalled" : "virtualMic.notSelected")));
    expect(deviceState()).toBe(after);
  });

  it("a failed install shows an error and leaves the step as it was", async () => {
    await open("/onboarding?step=device");
    await act(() => fake.reply("get_device_status", deviceStatus("virtualMic.notInstalled")));
    await click(button("Install"));
    await act(() => fake.fail("install_virtual_mic", { code: "device.install_failed", message: "no" }));
    expect(alertStore.getState().notices.map((n) => n.tone)).toEqual(["error"]);
    expect(button("Install").disabled).toBe(false);
  });

  it("polls every 2 s while shown: the first failure is shown, later ones are not; leaving stops it", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    await open("/onboarding?step=device");
    await act(() => fake.fail("get_device_status", { code: "internal", message: "down" }));
    expect(alertStore.getState().notices).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(devicePollMs));
    await act(() => fake.fail("get_device_status", { code: "internal", message: "down" }));
    await act(async () => vi.advanceTimersByTime(devicePollMs));
    await act(() => fake.reply("get_device_status", deviceStatus("virtualMic.inUse")));
    expect(alertStore.getState().notices).toHaveLength(1);
    expect(deviceState()).toBe("installed");

    await click(button("Continue"));
    const asked = fake.sent().filter((c) => c === "get_device_status").length;
    await act(async () => vi.advanceTimersByTime(devicePollMs * 3));
    expect(fake.sent().filter((c) => c === "get_device_status")).toHaveLength(asked);
  });
});

describe("languages step", () => {
  it("swapping writes the settings at once", async () => {
    await open("/onboarding?step=languages");
    await click(dom.host.querySelector('button[aria-label="Swap languages"]') as HTMLElement);
    expect((fake.lastArgs("update_settings") as { settings: { languages: unknown } }).settings.languages).toEqual({ mine: "en", theirs: "zh" });
  });
});

describe("try step", () => {
  const hold = () => dom.host.querySelector('[data-testid="try-hold"]') as HTMLButtonElement;
  const key = (type: "keydown" | "keyup", k: string, repeat = false) =>
    act(async () => hold().dispatchEvent(new KeyboardEvent(type, { key: k, repeat, bubbles: true })));
  const pushes = () => fake.sent().filter((c) => c === "set_push_to_talk").length;

  it("holding Space presses push-to-talk once; release lets go", async () => {
    await open("/onboarding?step=try");
    expect(dom.host.querySelector(".key-cap")?.textContent).toBe("⌥ Space");
    await key("keydown", " ");
    await key("keydown", " ", true);
    expect(pushes()).toBe(1);
    expect(fake.lastArgs("set_push_to_talk")).toEqual({ pressed: true });
    expect(hold().textContent).toBe("Listening…");
    await key("keyup", " ");
    expect(pushes()).toBe(2);
    expect(fake.lastArgs("set_push_to_talk")).toEqual({ pressed: false });
  });

  it("leaving the step while held lets go", async () => {
    await open("/onboarding?step=try");
    await act(async () => hold().dispatchEvent(new PointerEvent("pointerdown", { bubbles: true })));
    await click(button("Continue"));
    expect(fake.lastArgs("set_push_to_talk")).toEqual({ pressed: false });
  });

  it("shows only a line of the user's own voice that came after the step opened", async () => {
    sessionStore.setState({ segments: [segment("earlier", 0, { stream: "me", stability: "final", targetText: "Old" })] });
    await open("/onboarding?step=try");
    expect(dom.host.querySelector('[data-testid="try-result"]')?.textContent).toBe("Your translation appears here.");
    await act(async () =>
      sessionStore.setState({
        segments: [
          ...sessionStore.getState().segments,
          segment("new", 1, { stream: "me", stability: "final", sourceText: "你好", targetText: "Hello", polishedTarget: null }),
        ],
      }),
    );
    const lines = [...dom.host.querySelectorAll('[data-testid="try-result"] p')].map((p) => p.textContent);
    expect(lines).toEqual(["Hello", "你好"]);
  });
});

describe("connect step", () => {
  it("preselects the tab of the running app, marks the microphone's name and sees it connected", async () => {
    await open("/onboarding?step=connect");
    await act(() => fake.reply("list_meeting_apps", [app("com.google.Chrome", { isBrowser: true, producingAudio: true })]));
    const panel = dom.host.querySelector('[data-testid="connect-panel"]');
    expect(panel?.getAttribute("data-tab")).toBe("meet");
    expect(panel?.querySelector("strong")?.textContent).toBe("Orvandelle Mic");
    expect(dom.host.querySelector('[data-testid="connect-state"]')?.getAttribute("data-state")).toBe("waiting");
    await act(() => fake.reply("get_device_status", deviceStatus("virtualMic.inUse")));
    expect(dom.host.querySelector('[data-testid="connect-state"]')?.textContent).toContain("Google Meet is using Orvandelle Mic");
    await click(button("Teams"));
    expect(dom.host.querySelector('[data-testid="connect-panel"]')?.getAttribute("data-tab")).toBe("teams");
    expect(fake.sent().filter((c) => c === "list_meeting_apps")).toHaveLength(1);
  });
});
