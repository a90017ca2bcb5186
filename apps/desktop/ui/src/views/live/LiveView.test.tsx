// The live view against a scripted runtime: its page states, the start from the empty
// state, the glossary labels of the terms that came up, the voice-consent dialog and the
// hold-to-talk Speak button.
import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { failedRestartStates, segment, sessionState, settings } from "../../../tests/fixtures";
import type { GlossaryTerm, SessionState, Settings, SpeakMode } from "../../runtime";

const fake = await vi.hoisted(async () => (await import("../../../tests/fake-runtime")).createFakeRuntime());
vi.mock("../../runtime/runtime", () => ({ isNative: () => false, getRuntime: () => Promise.resolve(fake) }));
vi.mock("../../runtime/platform", () => ({ isWindows: () => false, platform: () => "macos", isLinuxKeyboard: () => false }));

const { alertStore, errorText, followStartFailures, sessionStore, settingsStore, startFailureStore } = await import("../../state");
const { settle } = await import("../../../tests/fake-runtime");
const { useLiveView } = await import("../../../tests/live-view");

const { dom, show } = useLiveView(fake, () => ({
  ready: true,
  state: sessionState(),
  segments: [],
  stableLength: {},
  metrics: null,
}));
beforeEach(() => {
  alertStore.setState({ alerts: [], notices: [], acting: [] });
  startFailureStore.setState({ error: null });
});
const q = <E extends Element = HTMLElement>(selector: string) => dom.host.querySelector<E & HTMLElement>(selector);
const click = (element: Element | null) => act(async () => (element as HTMLElement).click());
const live = (change: Partial<SessionState> = {}, speakMode: SpeakMode = "pushToTalk") => {
  const state = sessionState({ status: "live", startedAtUnixMs: 1_000, ...change });
  sessionStore.setState({ state: { ...state, channels: { ...state.channels, speakMode } } });
};

describe("page states", () => {
  it("draws nothing until the session store is ready", async () => {
    sessionStore.setState({ ready: false });
    await show();
    expect(q('[data-testid="live-view"]')?.dataset.state).toBe("loading");
    expect(q('[data-testid="live-view"]')?.children.length).toBe(0);
  });

  it.each(["idle", "error"] as const)("%s: the empty state, with Home and the start hotkey", async (status) => {
    sessionStore.setState({ state: sessionState({ status }) });
    await show();
    expect(q("h1")?.textContent).toBe("Not translating");
    expect(q('a[href="/"]')?.textContent).toBe("Go to Home");
    expect(q('[data-control="start"]')?.textContent).toBe("Start translating ⌥⌘T");
  });

  it.each(["starting", "live", "paused", "stopping"] as const)("%s: header, stream and controls", async (status) => {
    live({ status });
    await show();
    expect(q(".live-header")).not.toBeNull();
    expect(q('[role="log"]')).not.toBeNull();
    expect(q('[role="group"]')?.getAttribute("aria-label")).toBe("Translation controls");
    expect(q(".live-status")?.dataset.status).toBe(status);
  });

  it("waits for settings before a start can be asked", async () => {
    settingsStore.setState({ settings: null });
    await show();
    expect(q<HTMLButtonElement>('[data-control="start"]')?.disabled).toBe(true);
  });
});

describe("start", () => {
  it("sends the settings' defaults; a refusal shows inline until the next attempt", async () => {
    await show();
    const s = settingsStore.getState().settings as Settings;
    await click(q('[data-control="start"]'));
    expect(fake.lastArgs("start_session")).toEqual({
      request: { meetingBundleId: null, languages: s.languages, channels: s.defaultChannels, saveTranscript: s.saveTranscripts },
    });
    expect(q<HTMLButtonElement>('[data-control="start"]')?.disabled).toBe(true);
    await act(() => fake.fail("start_session", { code: "provider.not_configured", message: "x" }));
    expect(q('[role="alert"]')?.textContent).toBe(errorText({ code: "provider.not_configured", message: "x" }));
    expect(alertStore.getState().notices).toEqual([]);

    await click(q('[data-control="start"]'));
    expect(q('[role="alert"]')).toBeNull();
  });

  it("a start that fails after starting shows its failure when the empty state returns", async () => {
    await show();
    await click(q('[data-control="start"]'));
    await act(async () => sessionStore.getState().applyState(sessionState({ status: "starting" })));
    expect(q('[data-testid="live-view"]')?.dataset.state).toBe("session");
    const refused = { code: "translation.unavailable", message: "meter refused" };
    await act(() => fake.fail("start_session", refused));
    await act(async () => sessionStore.getState().applyState(sessionState({ status: "idle", lastError: refused })));
    expect(q('[data-testid="live-view"]')?.dataset.state).toBe("empty");
    expect(q('[role="alert"]')?.textContent).toBe(errorText(refused));
  });
});

it("a start refused for lack of minutes says so and leads to the account", async () => {
  await show();
  await click(q('[data-control="start"]'));
  const refused = { code: "translation.unavailable", message: "out_of_minutes" };
  await act(() => fake.fail("start_session", refused));
  expect(q('[role="alert"]')?.textContent).toBe("Your translation minutes are used up. Add minutes to your account, then try again.");
  expect(q('[data-control="open-account"]')?.getAttribute("href")).toBe("/settings/account");
});

// A language change while a session runs stops it and starts it again. When the new
// start fails, its reply and the session state that tells of it come in either order;
// either way one error shows, and the user can close it.
describe("a restart whose new start fails", () => {
  const refused = { code: "translation.unavailable", message: "meter refused" };
  const shown = () => [
    ...[...dom.host.querySelectorAll('[role="alert"]')].map((e) => e.textContent),
    ...alertStore.getState().notices.map((n) => n.text),
  ];
  const restartStates = () =>
    act(async () => {
      for (const state of failedRestartStates(refused)) sessionStore.getState().applyState(state);
    });

  it.each(["the state", "the reply"])("shows one error, which the user can close, when %s comes first", async (first) => {
    const unfollow = sessionStore.subscribe((now, before) => followStartFailures(before.state, now.state));
    try {
      live();
      await show();
      await click(q('[data-control="languages"]'));
      await click(q('[data-control="swap"]'));
      expect(fake.sent()).toContain("set_languages");
      const reply = () => act(() => fake.fail("set_languages", refused));
      if (first === "the state") {
        await restartStates();
        await reply();
      } else {
        await reply();
        await restartStates();
      }
      expect(shown()).toEqual([errorText(refused)]);
      await click(q('[data-control="close-start-failure"]'));
      expect(shown()).toEqual([]);
    } finally {
      unfollow();
    }
  });
});

describe("terms that came up", () => {
  const term = (id: string, source: string, target: string | null): GlossaryTerm => ({
    id,
    source,
    target,
    mode: "translate",
    scope: "personal",
    sourceLang: "en",
    targetLang: "zh",
    hitCount: 0,
    lastHitUnixMs: null,
    createdAtUnixMs: 0,
  });
  const hitLine = (id: string, termId: string) =>
    segment(id, 0, { targetText: "API", glossaryHits: [{ termId, start: 0, end: 3 }] });
  const listed = () => [...dom.host.querySelectorAll(".live-terms li")].map((li) => li.textContent);
  const loads = () => fake.sent().filter((c) => c === "list_glossary").length;
  const openTerms = () => click(q('[role="tab"][data-tab="terms"]'));

  it("loads the whole glossary once, and again once for each term it does not know", async () => {
    live();
    sessionStore.setState({ segments: [hitLine("a", "api"), hitLine("b", "api")] });
    await show();
    await openTerms();
    expect(fake.lastArgs("list_glossary")).toEqual({ request: { scope: null, search: null, sourceLang: null, targetLang: null } });
    await act(() => fake.reply("list_glossary", [term("api", "API", "接口")]));
    expect(listed()).toEqual(["API → 接口2"]);
    expect(q(".live-terms li")?.getAttribute("title")).toBe("2 times");
    expect(q('[data-tab="terms"] .live-tab-count')?.textContent).toBe("1");

    // A new term: one reload; it stays unknown and unlisted, without further reloads.
    await act(async () => sessionStore.setState((s) => ({ segments: [...s.segments, hitLine("c", "new")] })));
    expect(loads()).toBe(2);
    await act(() => fake.reply("list_glossary", [term("api", "API", "接口")]));
    await act(async () => sessionStore.setState((s) => ({ segments: [...s.segments, hitLine("d", "new")] })));
    expect(loads()).toBe(2);
    expect(listed()).toEqual(["API → 接口2"]);
  });

  it("a failed load is logged and counts as an empty glossary", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    live();
    sessionStore.setState({ segments: [hitLine("a", "api")] });
    await show();
    await openTerms();
    await act(() => fake.fail("list_glossary", { code: "store.io", message: "x" }));
    expect(warn).toHaveBeenCalledWith("[live-session] glossary unavailable for term hits");
    expect(q('[data-section="terms"] p')?.textContent).toBe("No glossary terms have come up yet.");
    expect(alertStore.getState().notices).toEqual([]);
  });
});

describe("voice consent", () => {
  const voice = (change: Partial<Settings> = {}) =>
    settingsStore.setState({ settings: settings({ voiceCloneEnabled: true, voiceCloneConsentUnixMs: null, ...change }) });
  const dialog = () => q('[role="dialog"]');

  it.each<[string, Partial<Settings>, SessionState["status"], SpeakMode, boolean]>([
    ["voice on without consent", {}, "live", "pushToTalk", true],
    ["no session: the default mode counts", {}, "idle", "pushToTalk", true],
    ["consent given", { voiceCloneConsentUnixMs: 5 }, "live", "continuous", false],
    ["own voice off", { voiceCloneEnabled: false }, "live", "continuous", false],
    ["Speak off in the session", {}, "live", "off", false],
  ])("%s: open %s", async (_name, change, status, speakMode, open) => {
    voice(change);
    live({ status }, speakMode);
    await show();
    expect(dialog() !== null).toBe(open);
  });

  it("agreeing needs the box ticked and records the consent time", async () => {
    voice();
    live();
    vi.spyOn(Date, "now").mockReturnValue(42_000);
    await show();
    const agree = q<HTMLButtonElement>('[data-control="agree"]');
    expect(agree?.disabled).toBe(true);
    await click(q('[role="dialog"] input[type="checkbox"]'));
    expect(agree?.disabled).toBe(false);
    await click(agree);
    const sent = fake.lastArgs("update_settings") as { settings: Settings };
    expect([sent.settings.voiceCloneEnabled, sent.settings.voiceCloneConsentUnixMs]).toEqual([true, 42_000]);
    expect(dialog()).toBeNull();
  });

  it.each<[string, () => Promise<void>]>([
    ["the standard voice", () => click(q('[data-control="useStandard"]'))],
    ["Escape", () => act(async () => void document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })))],
  ])("%s turns the own voice off and closes", async (_name, answer) => {
    voice();
    live();
    await show();
    await answer();
    const sent = fake.lastArgs("update_settings") as { settings: Settings };
    expect([sent.settings.voiceCloneEnabled, sent.settings.voiceCloneConsentUnixMs]).toEqual([false, null]);
    expect(dialog()).toBeNull();
    // Answered: a later change of the settings does not ask again.
    await act(async () => voice());
    expect(dialog()).toBeNull();
  });
});

describe("Speak in hold-to-talk mode", () => {
  let clock = 0;
  beforeEach(() => {
    clock = 0;
    vi.spyOn(performance, "now").mockImplementation(() => clock);
  });

  const press = async (ms: number) => {
    const button = q('[data-control="speak"]') as HTMLElement;
    await act(async () => void button.dispatchEvent(new MouseEvent("pointerdown", { bubbles: true, button: 0 })));
    clock += ms;
    await act(async () => void button.dispatchEvent(new MouseEvent("pointerup", { bubbles: true, button: 0 })));
    await act(async () => void button.dispatchEvent(new MouseEvent("click", { bubbles: true, button: 0 })));
    await settle();
  };
  const sent = () => fake.sent().filter((c) => c === "set_push_to_talk" || c === "set_channel");

  it("a 250 ms press talks, then the click turns Speak off", async () => {
    live();
    await show();
    await press(250);
    expect(sent()).toEqual(["set_push_to_talk", "set_push_to_talk", "set_channel"]);
    expect(fake.lastArgs("set_channel")).toEqual({ request: { subtitles: null, listen: null, speakMode: "off" } });
  });

  it("a 300 ms press only talks", async () => {
    live();
    await show();
    await press(300);
    expect(sent()).toEqual(["set_push_to_talk", "set_push_to_talk"]);
  });

  it.each<[string, Partial<SessionState>, boolean]>([
    ["paused", { status: "paused" }, false],
    ["muted", {}, true],
  ])("while %s a press does not talk", async (_name, change, muted) => {
    live(change);
    if (muted) sessionStore.setState((s) => ({ state: s.state && { ...s.state, channels: { ...s.state.channels, micMuted: true } } }));
    await show();
    await press(500);
    expect(fake.sent().includes("set_push_to_talk")).toBe(false);
  });
});
