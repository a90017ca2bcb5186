// The simulated application behind the preview, on fake timers.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SessionState } from "../runtime/records";
import { mockTiming } from "./engine";
import { polishedLine } from "./samples";
import { recordedNotesMs } from "./meetings";
import { createMockRuntime, replyDelayMs, type MockRuntime } from "./mock";
import { defaultMockOptions, type MockOptions } from "./options";

let runtimes: MockRuntime[] = [];

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  for (const runtime of runtimes) runtime.dispose();
  runtimes = [];
  vi.useRealTimers();
});

function start(options: Partial<MockOptions> = {}) {
  const runtime = createMockRuntime({ ...defaultMockOptions("main"), ...options });
  runtimes.push(runtime);
  const events: [string, unknown][] = [];
  for (const name of [
    "session:state",
    "session:segment",
    "settings:changed",
    "app:alert",
    "app:alert-cleared",
    "account:changed",
    "update:state",
    "app:navigate",
    "meeting:updated",
  ] as const) {
    void runtime.listen(name, (payload) => events.push([name, payload]));
  }
  /** Sends a command and lets the reply arrive; resolves with {value} or {error}. */
  const call = async (command: string, args?: Record<string, unknown>) => {
    const outcome: { value?: unknown; error?: unknown } = {};
    runtime.invoke(command, args).then(
      (value) => (outcome.value = value),
      (error: unknown) => (outcome.error = error),
    );
    await vi.advanceTimersByTimeAsync(replyDelayMs);
    return outcome;
  };
  const statuses = () => events.filter(([e]) => e === "session:state").map(([, s]) => (s as SessionState).status);
  return { runtime, events, call, statuses };
}

const request = (runtime: MockRuntime) => ({
  meetingBundleId: null,
  languages: runtime.engine.settings.languages,
  channels: runtime.engine.settings.defaultChannels,
  saveTranscript: true,
});

describe("simulated session", () => {
  it("starts, goes live after 700 ms, plays lines, and stops after 450 ms", async () => {
    const { runtime, events, call, statuses } = start();
    // Polishing would add a version of the final line (see below).
    runtime.engine.settings.polishEnabled = false;
    const reply = await call("start_session", { request: request(runtime) });
    expect((reply.value as { state: SessionState }).state.status).toBe("starting");
    await vi.advanceTimersByTimeAsync(mockTiming.startToLive - 1);
    expect(statuses()).toEqual(["starting"]);
    await vi.advanceTimersByTimeAsync(1);
    expect(statuses()).toEqual(["starting", "live"]);
    expect(runtime.engine.state.startedAtUnixMs).not.toBeNull();

    await vi.advanceTimersByTimeAsync(mockTiming.firstLine + 10 * mockTiming.lineStep + mockTiming.finalAfterLastStep);
    const segments = events.filter(([e]) => e === "session:segment").map(([, p]) => (p as { segment: { id: string; stability: string } }).segment);
    expect(segments.length).toBeGreaterThan(2);
    expect(new Set(segments.map((s) => s.id)).size).toBe(1);
    expect(segments.at(-1)?.stability).toBe("final");
    expect(segments.slice(0, -1).every((s) => s.stability === "partial")).toBe(true);

    await call("stop_session");
    expect(statuses().at(-1)).toBe("stopping");
    await vi.advanceTimersByTimeAsync(mockTiming.stopToIdle);
    expect(statuses().at(-1)).toBe("idle");
  });

  it.each<[string, Partial<MockOptions>, string, string]>([
    ["a second start", { session: "live" }, "start_session", "session.already_running"],
    ["a start under a mandatory update", { update: "mandatory" }, "start_session", "app.update_required"],
    ["a stop while idle", {}, "stop_session", "session.not_running"],
    ["a pause while idle", {}, "pause_session", "session.not_running"],
    ["a resume while idle", {}, "resume_session", "session.not_running"],
    ["a volume above 100", {}, "set_original_volume", "invalid_argument"],
    ["an update install with nothing downloaded", {}, "install_update", "update.not_ready"],
    ["an update install during a session", { session: "live", update: "ready" }, "install_update", "update.session_active"],
    ["an action of an unknown alert", {}, "run_alert_action", "not_found"],
    ["an export as docx", {}, "export_meeting", "invalid_argument"],
  ])("refuses %s", async (_name, options, command, code) => {
    const { runtime, call } = start(options);
    const args: Record<string, Record<string, unknown>> = {
      start_session: { request: request(runtime) },
      set_original_volume: { percent: 101 },
      run_alert_action: { request: { alertId: "alert-99", action: "dismiss" } },
      export_meeting: { request: { id: "sample-ready", format: "docx" } },
    };
    const outcome = await call(command, args[command]);
    expect(outcome.error).toMatchObject({ code });
  });

  it("fails a start while no provider has credentials after starting, as the application does, and starts once one has", async () => {
    const { runtime, events, call } = start();
    for (const provider of runtime.engine.providers) provider.configured = false;
    const outcome = await call("start_session", { request: request(runtime) });
    // "starting" first; the failure comes back as idle with lastError, and then as the reply.
    const published = () => events.filter(([e]) => e === "session:state").map(([, s]) => s as SessionState);
    expect(published().map((s) => s.status)).toEqual(["starting"]);
    expect(outcome.error).toBeUndefined();
    await vi.advanceTimersByTimeAsync(mockTiming.startFailure);
    expect(published().map((s) => [s.status, s.lastError?.code ?? null])).toEqual([
      ["starting", null],
      ["idle", "provider.not_configured"],
    ]);
    expect(outcome.error).toMatchObject({ code: "provider.not_configured" });
    expect(runtime.engine.state.status).toBe("idle");
    await call("save_provider_credential", { request: { id: "gemini", field: "apiKey", value: "k-1" } });
    expect((await call("start_session", { request: request(runtime) })).error).toBeUndefined();
    expect(runtime.engine.state.status).toBe("starting");
  });

  it("pauses and resumes a live session", async () => {
    const { call, statuses } = start({ session: "live" });
    await call("pause_session");
    await call("resume_session");
    expect(statuses()).toEqual(["paused", "live"]);
  });
});

describe("simulated lines, levels and push-to-talk", () => {
  type Seg = { id: string; stream: string; stability: string; targetText: string; polishedTarget: string | null; glossaryHits: { start: number; end: number }[] };
  const segmentsOf = (events: [string, unknown][]) => events.filter(([e]) => e === "session:segment").map(([, p]) => (p as { segment: Seg }).segment);
  // Long enough for four scripted lines: the fourth is the user's own turn.
  const fourLines = mockTiming.firstLine + 4 * (10 * mockTiming.lineStep + mockTiming.finalAfterLastStep + mockTiming.lineGapMax + mockTiming.polish);

  it.each([true, false])("with polishing %s, final lines get a polished target 1400 ms later", async (polish) => {
    const { runtime, events } = start({ session: "live" });
    runtime.engine.settings.polishEnabled = polish;
    await vi.advanceTimersByTimeAsync(fourLines);
    const polished = segmentsOf(events).filter((s) => s.polishedTarget !== null);
    if (!polish) {
      expect(polished).toEqual([]);
      return;
    }
    expect(polished.length).toBeGreaterThan(0);
    for (const line of polished) {
      expect(line.stability).toBe("final");
      expect(line.polishedTarget).toBe(polishedLine(line.targetText));
      // Glossary hits point into the text shown, the polished one.
      for (const hit of line.glossaryHits) expect(hit.end).toBeLessThanOrEqual((line.polishedTarget as string).length);
    }
    const first = polished[0] as Seg;
    const at = (predicate: (s: Seg) => boolean) => segmentsOf(events).findIndex(predicate);
    expect(at((s) => s.id === first.id && s.stability === "final")).toBeLessThan(at((s) => s.id === first.id && s.polishedTarget !== null));
  });

  it("in push-to-talk mode the user's own turn plays, holding push-to-talk while it does", async () => {
    const { runtime, events } = start({ session: "live" });
    runtime.engine.settings.polishEnabled = false;
    runtime.engine.publishState({ channels: { ...runtime.engine.state.channels, speakMode: "pushToTalk" } });
    const trail: [string, boolean][] = [];
    void runtime.listen("session:state", (s) => trail.push(["state", (s as SessionState).channels.pushToTalkPressed]));
    void runtime.listen("session:segment", (p) => {
      const segment = (p as { segment: Seg }).segment;
      if (segment.stream === "me") trail.push([segment.stability, runtime.engine.state.channels.pushToTalkPressed]);
    });
    await vi.advanceTimersByTimeAsync(fourLines);
    // The gaps between lines are random, so a second own line may be under way by now.
    const own = segmentsOf(events).filter((s) => s.stream === "me");
    expect(own.some((s) => s.stability === "final")).toBe(true);
    // Held from before the first partial until the final line, then released.
    const same = (a: [string, boolean] | undefined, b: [string, boolean]) => a !== undefined && a[0] === b[0] && a[1] === b[1];
    const compact = trail.filter((entry, i) => !same(trail[i - 1], entry));
    expect(compact.slice(0, 4)).toEqual([
      ["state", true],
      ["partial", true],
      ["final", false],
      ["state", false],
    ]);
  });

  it("a stop while the scripted user holds push-to-talk lets go of it", async () => {
    const { runtime, call } = start({ session: "live" });
    runtime.engine.publishState({ channels: { ...runtime.engine.state.channels, speakMode: "pushToTalk" } });
    for (let waited = 0; !runtime.engine.state.channels.pushToTalkPressed && waited < fourLines; waited += mockTiming.lineStep) {
      await vi.advanceTimersByTimeAsync(mockTiming.lineStep);
    }
    expect(runtime.engine.state.channels.pushToTalkPressed).toBe(true);
    await call("stop_session");
    expect(runtime.engine.state).toMatchObject({ status: "stopping", channels: { pushToTalkPressed: false } });
  });

  it("the user's level is loud while push-to-talk is held or an own line plays, quiet otherwise and when muted", async () => {
    const { runtime } = start({ session: "live", frozen: true });
    const levels: { me: { speaking: boolean; rmsDb: number } }[] = [];
    void runtime.listen("session:levels", (l) => levels.push(l as (typeof levels)[number]));
    const meNow = async () => {
      levels.length = 0;
      await vi.advanceTimersByTimeAsync(mockTiming.levels + 1);
      return levels.at(-1)?.me;
    };
    expect(await meNow()).toMatchObject({ speaking: false, rmsDb: -60 });
    runtime.engine.setPushToTalk(true);
    const held = await meNow();
    expect(held?.speaking).toBe(true);
    expect(held?.rmsDb).toBeGreaterThan(-30);
    runtime.engine.publishState({ channels: { ...runtime.engine.state.channels, micMuted: true } });
    expect(await meNow()).toMatchObject({ speaking: false });
    runtime.engine.publishState({ channels: { ...runtime.engine.state.channels, micMuted: false } });
    runtime.engine.setPushToTalk(false);
    expect(await meNow()).toMatchObject({ speaking: false });
  });
});

describe("a first run", () => {
  it.each<[MockOptions["platform"], Record<string, string>]>([
    ["macos", { microphone: "granted", systemAudio: "notDetermined" }],
    ["windows", { microphone: "denied", systemAudio: "granted" }],
  ])("on %s starts with %j", async (platform, permissions) => {
    const { call } = start({ setup: true, platform });
    expect((await call("get_permissions")).value).toEqual(permissions);
  });
});

describe("page sizes", () => {
  it.each([
    [0, 1],
    [50, 50],
    [500, 200],
  ])("a transcript page asked with limit %i holds %i lines", async (limit, held) => {
    const { call } = start();
    const page = (await call("list_meeting_segments", { request: { meetingId: "sample-ready", offset: 0, limit, search: null, speaker: null } })).value as {
      items: unknown[];
      total: number;
    };
    expect(page.total).toBeGreaterThan(200);
    expect(page.items.length).toBe(held);
  });

  it("a meetings page asked with limit 0 holds one meeting", async () => {
    const { call } = start();
    const page = (await call("list_meetings", { request: { limit: 0, offset: 0, search: null } })).value as { items: unknown[] };
    expect(page.items.length).toBe(1);
  });
});

describe("simulated meeting of a stopped session", () => {
  type Detail = { summary: { id: string; title: string; appName: string }; segmentCount: number; summaryStatus: Record<string, unknown>; aiSummary: unknown };
  const navigations = (events: [string, unknown][]) => events.filter(([e]) => e === "app:navigate").map(([, route]) => route);

  // A live session with four final lines, stopped: the lines become a meeting, announced to
  // the main window by its ended page's route just before the session turns idle.
  async function stopLive(options: Partial<MockOptions> = {}) {
    const started = start({ session: "live", ...options });
    await started.call("stop_session");
    await vi.advanceTimersByTimeAsync(mockTiming.stopToIdle);
    return started;
  }

  it("keeps the final lines as a new meeting and sends the main window to its ended page", async () => {
    const { events, call, statuses } = await stopLive();
    expect(navigations(events)).toEqual(["/meetings/recorded-1/ended"]);
    const at = events.findIndex(([e]) => e === "app:navigate");
    expect(events.slice(at).find(([e]) => e === "session:state")?.[1]).toMatchObject({ status: "idle" });
    expect(statuses().at(-1)).toBe("idle");

    const detail = (await call("get_meeting", { id: "recorded-1" })).value as Detail;
    expect(detail.summary).toMatchObject({ id: "recorded-1", title: "Zoom 会议", appName: "Zoom" });
    expect(detail.segmentCount).toBe(4);
    const lines = (await call("list_meeting_segments", { request: { meetingId: "recorded-1", offset: 0, limit: 50, search: null, speaker: null } })).value as {
      items: { id: string }[];
    };
    expect(lines.items.map((l) => l.id)).toEqual(["seg-1", "seg-2", "seg-3", "seg-4"]);
    const newest = (await call("list_meetings", { request: { limit: 1, offset: 0, search: null } })).value as { items: { id: string }[] };
    expect(newest.items.map((m) => m.id)).toEqual(["recorded-1"]);
  });

  it("keeps nothing when the transcript is not saved", async () => {
    const { runtime, events, call } = start();
    await call("update_settings", { settings: { ...runtime.engine.settings, saveTranscripts: false } });
    await call("start_session", { request: { ...request(runtime), saveTranscript: false } });
    await vi.advanceTimersByTimeAsync(mockTiming.startToLive + mockTiming.firstLine + 12 * mockTiming.lineStep);
    await call("stop_session");
    await vi.advanceTimersByTimeAsync(mockTiming.stopToIdle);
    expect(navigations(events)).toEqual([]);
    expect((await call("get_meeting", { id: "recorded-1" })).error).toMatchObject({ code: "not_found" });
  });

  // The summary option decides how the new meeting's notes start and how they end.
  it.each<[MockOptions["summary"], Record<string, unknown>, Record<string, unknown> | null]>([
    ["ready", { state: "pending" }, { state: "ready" }],
    ["failed", { state: "pending" }, { state: "failed", error: "summary.unavailable" }],
    ["pending", { state: "pending" }, null],
    ["skipped", { state: "skipped" }, null],
    ["offline", { state: "pending", offline: true }, null],
    ["uploading", { state: "pending", uploading: true }, null],
    ["otherAccount", { state: "none", otherAccount: true, synced: true }, null],
    ["notSynced", { state: "none", synced: false }, null],
  ])("summary %s", async (summary, first, last) => {
    const { events, call } = await stopLive({ summary });
    const status = async () => ((await call("get_meeting", { id: "recorded-1" })).value as Detail).summaryStatus;
    expect(await status()).toMatchObject(first);
    await vi.advanceTimersByTimeAsync(Math.min(recordedNotesMs.ready, recordedNotesMs.failed) - 100);
    expect(await status()).toMatchObject(first);
    await vi.advanceTimersByTimeAsync(Math.max(recordedNotesMs.ready, recordedNotesMs.failed));
    expect(await status()).toMatchObject(last ?? first);
    const announced = events.filter(([e]) => e === "meeting:updated").map(([, id]) => id);
    expect(announced).toEqual(last === null ? [] : ["recorded-1"]);
  });

  it("the notes written for a recorded meeting carry its title", async () => {
    const { call } = await stopLive();
    await vi.advanceTimersByTimeAsync(recordedNotesMs.ready);
    const detail = (await call("get_meeting", { id: "recorded-1" })).value as Detail;
    expect(detail.aiSummary).toMatchObject({ title: "Zoom 会议" });
  });
});

describe("simulated settings, alerts, account and update", () => {
  it("stores settings as sent, announces them and moves an idle session's languages", async () => {
    const { runtime, events, call } = start();
    const changed = { ...runtime.engine.settings, languages: { mine: "ja", theirs: "de" }, uiLanguage: "en" };
    const reply = await call("update_settings", { settings: changed });
    expect(reply.value).toEqual(changed);
    expect(events.find(([e]) => e === "settings:changed")?.[1]).toEqual(changed);
    expect(runtime.engine.state.languages).toEqual({ mine: "ja", theirs: "de" });
  });

  it("raises an alert with its actions and clears it when an action runs", async () => {
    const { runtime, events, call } = start();
    runtime.controls.raiseAlert("providerFailed");
    await vi.advanceTimersByTimeAsync(0);
    const raised = events.find(([e]) => e === "app:alert")?.[1] as { id: string; actions: { id: string; primary: boolean }[] };
    expect(raised.id).toBe("alert-1");
    expect(raised.actions.map((a) => a.primary)).toEqual([true, false]);
    expect((await call("get_active_alerts")).value).toHaveLength(1);
    await call("run_alert_action", { request: { alertId: "alert-1", action: "restartTranslation" } });
    expect(events.at(-1)).toEqual(["app:alert-cleared", "alert-1"]);
    expect((await call("get_active_alerts")).value).toEqual([]);
  });

  it("signs in after 2500 ms of waiting; cancel and sign-out go back to signed out", async () => {
    const { call } = start({ account: "signedOut" });
    expect(((await call("sign_in")).value as { status: string }).status).toBe("waiting");
    await vi.advanceTimersByTimeAsync(mockTiming.signIn);
    expect(((await call("get_account")).value as { status: string }).status).toBe("signedIn");
    expect(((await call("sign_out", { request: { deleteLocalData: false } })).value as { status: string }).status).toBe("signedOut");
    await call("sign_in");
    expect(((await call("cancel_sign_in")).value as { signInError: string }).signInError).toBe("cancelled");
  });

  it("a download grows by 20 every 600 ms until ready", async () => {
    const { events } = start({ update: "available" });
    await vi.advanceTimersByTimeAsync(5 * 600);
    const progress = events.filter(([e]) => e === "update:state").map(([, u]) => (u as { progress: number }).progress);
    expect(progress).toEqual([20, 40, 60, 80, 100]);
    expect((events.at(-1)?.[1] as { status: string }).status).toBe("ready");
  });
});

describe("simulated overlay and push-to-talk", () => {
  const visible = (runtime: MockRuntime) => runtime.engine.state.overlayVisible;

  it.each<[string, Partial<MockOptions>, boolean]>([
    ["an overlay page's live session under auto shows it", { page: "overlay", session: "live" }, true],
    ["the main page on screen keeps it hidden", { page: "main", session: "live" }, false],
    ["an idle session never shows it", { page: "overlay", session: "idle" }, false],
  ])("%s", (_name, options, want) => {
    expect(visible(start(options).runtime)).toBe(want);
  });

  it("pop-out, close, policy never and the main page's visibility", async () => {
    const { runtime, call } = start({ page: "main", session: "live" });
    await call("set_overlay_visible", { visible: true });
    expect(visible(runtime)).toBe(true);
    runtime.engine.setMainVisible(false);
    runtime.engine.setMainVisible(true);
    expect(visible(runtime)).toBe(false);
    runtime.engine.setMainVisible(false);
    expect(visible(runtime)).toBe(true);
    await call("set_overlay_visible", { visible: false });
    expect(visible(runtime)).toBe(false);
    await call("set_overlay_visible", { visible: true });
    await call("update_settings", { settings: { ...runtime.engine.settings, overlayPolicy: "never" } });
    expect(visible(runtime)).toBe(false);
  });

  it("a release after 500 ms of holding plays an own line; a shorter press does not", async () => {
    const { runtime, events, call } = start({ session: "live" });
    const ownLines = () =>
      events.filter(([e, p]) => e === "session:segment" && (p as { segment: { stream: string } }).segment.stream === "me").length;
    await call("set_push_to_talk", { pressed: true });
    expect(runtime.engine.state.channels.pushToTalkPressed).toBe(true);
    await vi.advanceTimersByTimeAsync(mockTiming.pushToTalkMinHold - replyDelayMs - 1);
    await call("set_push_to_talk", { pressed: false });
    await vi.advanceTimersByTimeAsync(mockTiming.lineStep);
    expect(ownLines()).toBe(0);
    await call("set_push_to_talk", { pressed: true });
    await vi.advanceTimersByTimeAsync(mockTiming.pushToTalkMinHold);
    await call("set_push_to_talk", { pressed: false });
    await vi.advanceTimersByTimeAsync(mockTiming.lineStep);
    expect(ownLines()).toBe(1);
  });
});

describe("simulated shortcuts, credentials, alert actions and meetings", () => {
  it.each<[string, string | null, string | null]>([
    ["Ctrl+Shift+A", "Ctrl+Shift+A", null],
    [" alt + super + x ", " alt + super + x ", null],
    ["A", null, "hotkey.invalid"],
    ["Shift+A", null, "hotkey.invalid"],
    ["Ctrl+", null, "hotkey.invalid"],
    ["super+space", null, "hotkey.taken"],
    ["Space+Cmd", "Space+Cmd", null],
    ["Shift+Meta+K", "Shift+Meta+K", null],
    ["alt+control+m", null, "hotkey.duplicate"],
    ["Alt+Super+T", "Alt+Super+T", null],
  ])("set_hotkey for toggleSession with %j", async (shortcut, stored, code) => {
    const { call, events } = start();
    const outcome = await call("set_hotkey", { request: { action: "toggleSession", shortcut } });
    if (code !== null) {
      expect(outcome.error).toMatchObject({ code });
      expect(events.some(([e]) => e === "settings:changed")).toBe(false);
    } else {
      expect((outcome.value as { hotkeys: Record<string, string> }).hotkeys.toggleSession).toBe(stored);
      expect(events.some(([e]) => e === "settings:changed")).toBe(true);
    }
  });

  it("restores a default binding and keeps the suspension the page asked for", async () => {
    const { runtime, call } = start();
    await call("set_hotkey", { request: { action: "pause", shortcut: "Ctrl+Alt+P" } });
    const reset = await call("set_hotkey", { request: { action: "pause", shortcut: null } });
    expect((reset.value as { hotkeys: Record<string, string> }).hotkeys.pause).toBe("Alt+Super+P");
    await call("suspend_hotkeys", { suspended: true });
    expect(runtime.engine.hotkeysSuspended).toBe(true);
  });

  it("saves a provider credential, refusing an empty one", async () => {
    const { call } = start();
    expect((await call("save_provider_credential", { request: { id: "gemini", field: "apiKey", value: "  " } })).error).toMatchObject({
      code: "invalid_argument",
    });
    await call("save_provider_credential", { request: { id: "gemini", field: "apiKey", value: "k-1" } });
    const statuses = (await call("get_provider_status")).value as { id: string; configured: boolean; credentialSource: string | null }[];
    expect(statuses.find((s) => s.id === "gemini")).toEqual({ id: "gemini", configured: true, credentialSource: "keychain" });
  });

  it.each<[string, string, (state: SessionState, settings: { voiceCloneEnabled: boolean }) => boolean]>([
    ["echoDetected", "keepContinuousSpeak", (state) => state.channels.speakMode === "continuous"],
    ["providerFailed", "restartTranslation", (state) => state.status === "starting"],
  ])("an alert action imitates its effect: %s / %s", async (kind, action, holds) => {
    const { runtime, call } = start();
    runtime.controls.raiseAlert(kind as never);
    await call("run_alert_action", { request: { alertId: "alert-1", action } });
    expect(holds(runtime.engine.state, runtime.engine.settings)).toBe(true);
    expect(runtime.engine.alerts.size).toBe(0);
  });

  it("lists the sample meetings in pages with a case-insensitive search, and deletes one", async () => {
    const { call } = start();
    const page = (await call("list_meetings", { request: { limit: 2, offset: 0, search: null } })).value as { items: { id: string }[]; total: number };
    expect(page.items).toHaveLength(2);
    expect(page.total).toBeGreaterThan(5);
    const found = (await call("list_meetings", { request: { limit: 500, offset: 0, search: "LAUNCH" } })).value as { items: { id: string }[] };
    expect(found.items.map((m) => m.id)).toContain("sample-ready");
    await call("delete_meeting", { id: "sample-ready" });
    expect((await call("get_meeting", { id: "sample-ready" })).error).toMatchObject({ code: "not_found" });
    expect((await call("delete_meeting", { id: "nope" })).error).toMatchObject({ code: "not_found" });
  });
});
