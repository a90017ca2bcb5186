// The alert dialog, the corner cards and the notices stack, against a scripted runtime.
import { act } from "react";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { useDomRoot } from "../../../tests/dom";
import { alert, settings } from "../../../tests/fixtures";
import type { Alert, AlertActionWord, AlertKind } from "../../runtime";
const fake = await vi.hoisted(async () => (await import("../../../tests/fake-runtime")).createFakeRuntime());
vi.mock("../../runtime/runtime", () => ({ isNative: () => false, getRuntime: () => Promise.resolve(fake) }));
vi.mock("../../runtime/platform", () => ({ isWindows: () => false, platform: () => "macos", isLinuxKeyboard: () => false }));

const { loadLocale, setLocale } = await import("../../i18n");
const { alertStore, settingsStore } = await import("../../state");
const { AlertCards, CornerAlertCards, CriticalAlertDialog, NoticeStack } = await import("./AlertViews");

const dom = useDomRoot();

beforeAll(() => loadLocale("en"));
beforeEach(() => {
  setLocale("en");
  fake.reset();
  alertStore.setState({ alerts: [], notices: [], acting: [] });
  settingsStore.setState({ settings: settings() });
  vi.spyOn(console, "error").mockImplementation(() => {});
});

const raised = (id: string, kind: AlertKind, actions: AlertActionWord[], severity: Alert["severity"] = "warning") =>
  alert(id, { kind, severity, actions: actions.map((a, i) => ({ id: a, primary: i === 0 })) });
const stopped = (id: string, actions: AlertActionWord[] = ["signIn", "dismiss"]) =>
  raised(id, { kind: "translationStopped", code: "account.signed_out" }, actions, "error");
const notFed = (id: string) => raised(id, { kind: "virtualMicNotFed", appName: "Zoom" }, ["useRealMicrophone", "showSetupGuide", "dismiss"], "error");

const dialog = () => dom.host.querySelector('[role="alertdialog"]');
const escape = () =>
  act(async () => {
    document.activeElement?.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
  });
const setAlerts = (alerts: Alert[]) => act(async () => alertStore.setState({ alerts }));

describe("critical alert dialog", () => {
  it("shows the older of two critical alerts, then the other once the first is done", async () => {
    await setAlerts([stopped("first"), notFed("second")]);
    await dom.render(<CriticalAlertDialog micName="Studio Mic" />);
    expect(dialog()?.querySelector("[data-alert-id]")?.getAttribute("data-alert-id")).toBe("first");
    expect(document.activeElement?.getAttribute("data-action")).toBe("signIn");

    await act(async () => (dom.host.querySelector('[data-action="signIn"]') as HTMLElement).click());
    expect(fake.lastArgs("run_alert_action")).toEqual({ request: { alertId: "first", action: "signIn" } });
    await act(() => fake.reply("run_alert_action", null));

    const next = dialog();
    expect(next?.querySelector("[data-alert-id]")?.getAttribute("data-alert-id")).toBe("second");
    expect(next?.textContent).toContain("With Studio Mic, the others hear your original voice.");
    const buttons = [...(next?.querySelectorAll("button") ?? [])].map((b) => [b.textContent, b.className]);
    expect(buttons).toEqual([
      ["Use Studio Mic", "primary"],
      ["How to set it up", "plain"],
      ["Got it", "plain small"],
    ]);
    expect(next?.querySelector(".critical-alert-actions")?.classList.contains("stacked")).toBe(true);
  });

  it("Escape runs dismiss when the alert has it", async () => {
    await setAlerts([stopped("a")]);
    await dom.render(<CriticalAlertDialog micName={null} />);
    await escape();
    expect(fake.lastArgs("run_alert_action")).toEqual({ request: { alertId: "a", action: "dismiss" } });
  });

  it("a critical alert without dismiss cannot be closed with Escape or a press outside", async () => {
    await setAlerts([stopped("a", ["signIn"])]);
    await dom.render(<CriticalAlertDialog micName={null} />);
    await escape();
    await act(async () => {
      document.body.dispatchEvent(new MouseEvent("pointerdown", { bubbles: true }));
    });
    expect(fake.sent()).toEqual([]);
    expect(dialog()).not.toBeNull();
  });

  it("a failed action keeps the alert and shows the error", async () => {
    await setAlerts([stopped("a")]);
    await dom.render(<CriticalAlertDialog micName={null} />);
    await act(async () => (dom.host.querySelector('[data-action="signIn"]') as HTMLElement).click());
    await act(() => fake.fail("run_alert_action", { code: "not_found", message: "x" }));
    expect(dialog()).not.toBeNull();
    expect(alertStore.getState().notices.map((n) => n.tone)).toEqual(["error"]);
  });
  it("runs one action at a time: its buttons and Escape wait for the reply", async () => {
    await setAlerts([stopped("a", ["restartTranslation", "dismiss"])]);
    await dom.render(<CriticalAlertDialog micName={null} />);
    const restart = () => dom.host.querySelector('[data-action="restartTranslation"]') as HTMLButtonElement;
    await act(async () => restart().click());
    await act(async () => restart().click());
    await escape();
    expect(fake.sent()).toEqual(["run_alert_action"]);
    const buttons = [...(dialog()?.querySelectorAll("button") ?? [])];
    expect(buttons.map((b) => b.disabled)).toEqual([true, true]);
    expect(dialog()?.querySelector("[data-alert-id]")?.getAttribute("aria-busy")).toBe("true");

    // A failed reply gives the buttons back.
    await act(() => fake.fail("run_alert_action", { code: "translation.unavailable", message: "x" }));
    expect(restart().disabled).toBe(false);
    await act(async () => restart().click());
    expect(fake.sent().filter((c) => c === "run_alert_action")).toHaveLength(2);
  });
});

describe("cards", () => {
  it("the newest two non-critical alerts, newest on top, with generic microphone texts; none when hidden", async () => {
    const echo = raised("echo", { kind: "echoDetected" }, ["keepContinuousSpeak", "dismiss"]);
    const fast = raised("fast", { kind: "speakingTooFast", stream: "me", lagMs: 4100 }, ["dismiss"], "info");
    const failed = raised("failed", { kind: "meetingCaptureFailed", appName: "Zoom" }, ["restartTranslation"], "error");
    await setAlerts([echo, stopped("critical"), fast, failed]);
    await dom.render(<CornerAlertCards hidden={false} />);
    const cards = [...dom.host.querySelectorAll<HTMLElement>(".alert-card")];
    expect(cards.map((c) => [c.dataset.alertId, c.getAttribute("role")])).toEqual([
      ["failed", "alert"],
      ["fast", "status"],
    ]);
    expect(cards[1]?.querySelector(".alert-card-meta")?.textContent).toBe("4.1 s");
    await dom.render(<CornerAlertCards hidden />);
    expect(dom.host.querySelectorAll(".alert-card")).toHaveLength(0);
  });

  it.each([
    ["the settings' binding", "Ctrl+Shift+Space", "Hold<kbd>⌃⇧ Space</kbd>to talk"],
    ["the default before the settings arrive", null, "Hold<kbd>⌥ Space</kbd>to talk"],
  ])("the hold-to-talk hint shows %s", async (_name, binding, hint) => {
    const s = settings();
    settingsStore.setState({ settings: binding === null ? null : { ...s, hotkeys: { ...s.hotkeys, pushToTalk: binding } } });
    await dom.render(<AlertCards alerts={[raised("echo", { kind: "echoDetected" }, ["dismiss"])]} />);
    expect(dom.host.querySelector(".alert-card-hint")?.innerHTML).toBe(hint);
  });

  it("a card shows the hold-to-talk key and never names the microphone", async () => {
    const s = settings();
    settingsStore.setState({ settings: { ...s, hotkeys: { ...s.hotkeys, pushToTalk: "Alt+Space" } } });
    await dom.render(<AlertCards alerts={[raised("echo", { kind: "echoDetected" }, ["dismiss"]), notFed("nf")]} />);
    expect(dom.host.querySelector(".alert-card-hint")?.innerHTML).toBe("Hold<kbd>⌥ Space</kbd>to talk");
    const card = dom.host.querySelector('[data-alert-id="nf"]');
    expect(card?.textContent).toContain("With your real microphone");
    expect(card?.textContent).toContain("Use my real microphone");
  });
});

describe("notices", () => {
  it("draws each notice with its tone and a close button that dismisses it", async () => {
    alertStore.getState().pushNotice({ tone: "error", text: "broken" });
    alertStore.getState().pushNotice({ tone: "success", text: "saved" });
    await dom.render(<NoticeStack />);
    const shown = () => [...dom.host.querySelectorAll<HTMLElement>(".notice")].map((n) => [n.dataset.tone, n.querySelector(".notice-text")?.textContent]);
    expect(shown()).toEqual([
      ["error", "broken"],
      ["success", "saved"],
    ]);
    expect(dom.host.querySelector(".notice-close")?.getAttribute("aria-label")).toBe("Close");
    await act(async () => (dom.host.querySelector(".notice-close") as HTMLElement).click());
    expect(shown()).toEqual([["success", "saved"]]);
  });
});
