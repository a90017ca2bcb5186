import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { alert } from "../../tests/fixtures";

const fake = await vi.hoisted(async () => (await import("../../tests/fake-runtime")).createFakeRuntime());
vi.mock("../runtime/runtime", () => ({ isNative: () => false, getRuntime: () => Promise.resolve(fake) }));

const { loadLocale, setLocale } = await import("../i18n");
const { alertStore, chooseAlertAction, maxNotices, noticeLifetimeMs, notify, reportError } = await import("./alerts");
const { noteStartFailure, startFailureStore } = await import("./startFailure");

const store = () => alertStore.getState();

beforeAll(() => loadLocale("en"));

beforeEach(() => {
  setLocale("en");
  fake.reset();
  alertStore.setState({ alerts: [], notices: [], acting: [] });
  startFailureStore.setState({ error: null });
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
});

describe("alerts", () => {
  it("an alert re-sent with the same id replaces the old one and moves to the end", () => {
    store().add(alert("a"));
    store().add(alert("b"));
    store().add(alert("a", { severity: "error" }));
    expect(store().alerts.map((a) => [a.id, a.severity])).toEqual([
      ["b", "warning"],
      ["a", "error"],
    ]);
    store().clear("b");
    expect(store().alerts.map((a) => a.id)).toEqual(["a"]);
  });

  it("a chosen action removes the alert once the application has run it", async () => {
    store().add(alert("a"));
    const done = chooseAlertAction(alert("a"), "dismiss");
    await vi.waitFor(() => expect(fake.sent()).toContain("run_alert_action"));
    expect(fake.lastArgs("run_alert_action")).toEqual({ request: { alertId: "a", action: "dismiss" } });
    expect(store().alerts).toHaveLength(1);
    await fake.reply("run_alert_action", null);
    await done;
    expect(store().alerts).toEqual([]);
  });

  it("a failed action keeps the alert and shows the error", async () => {
    store().add(alert("a"));
    const done = chooseAlertAction(alert("a"), "restartTranslation");
    await vi.waitFor(() => expect(fake.sent()).toContain("run_alert_action"));
    await fake.fail("run_alert_action", { code: "session.no_meeting", message: "no meeting app detected" });
    await done;
    expect(store().alerts.map((a) => a.id)).toEqual(["a"]);
    expect(store().notices.map((n) => [n.tone, n.text])).toEqual([
      ["error", "No meeting detected. Join a meeting, then start translating."],
    ]);
  });
});

describe("a failed restart", () => {
  // "Restart translation" whose new start failed: the start failure shows it (the pages
  // keep it until the user closes it), not a notice beside it, in either order.
  it.each(["the start failure", "the reply"])("shows its start failure once when %s comes first", async (first) => {
    const refused = { code: "session.no_meeting", message: "no meeting app detected" };
    store().add(alert("a"));
    if (first === "the start failure") noteStartFailure(refused);
    const done = chooseAlertAction(alert("a"), "restartTranslation");
    await vi.waitFor(() => expect(fake.sent()).toContain("run_alert_action"));
    await fake.fail("run_alert_action", refused);
    await done;
    if (first === "the reply") {
      expect(store().notices).toHaveLength(1);
      noteStartFailure(refused);
    }
    expect(store().notices).toEqual([]);
    expect(startFailureStore.getState().error).toEqual(refused);
  });

  it("shows a failure of its own, other than the start failure, as a notice", async () => {
    const done = chooseAlertAction(alert("a"), "restartTranslation");
    await vi.waitFor(() => expect(fake.sent()).toContain("run_alert_action"));
    await fake.fail("run_alert_action", { code: "store.io", message: "disk full" });
    await done;
    noteStartFailure({ code: "session.no_meeting", message: "no meeting app detected" });
    expect(store().notices.map((n) => n.tone)).toEqual(["error"]);
  });
});

describe("notices", () => {
  it("keeps at most four: a fifth pushes out the oldest", () => {
    for (const text of ["1", "2", "3", "4", "5"]) store().pushNotice({ tone: "error", text });
    expect(store().notices.map((n) => n.text)).toEqual(["2", "3", "4", "5"]);
    expect(maxNotices).toBe(4);
  });

  it("numbers notices per page from notice-1 on", async () => {
    vi.resetModules();
    const fresh = await import("./alerts");
    expect(fresh.alertStore.getState().pushNotice({ tone: "info", text: "x" })).toBe("notice-1");
    expect(fresh.alertStore.getState().pushNotice({ tone: "info", text: "y" })).toBe("notice-2");
  });

  it("a success notice goes after 3200 ms; an error notice stays", () => {
    vi.useFakeTimers();
    notify("Saved");
    reportError({ code: "store.io", message: "disk full" });
    expect(store().notices.map((n) => n.tone)).toEqual(["success", "error"]);
    vi.advanceTimersByTime(noticeLifetimeMs - 1);
    expect(store().notices).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(store().notices.map((n) => n.tone)).toEqual(["error"]);
    vi.advanceTimersByTime(60_000);
    expect(store().notices).toHaveLength(1);
  });

  it("dismissing a notice already pushed out removes nothing else", () => {
    vi.useFakeTimers();
    notify("first", "info");
    for (const text of ["2", "3", "4", "5"]) store().pushNotice({ tone: "error", text });
    vi.advanceTimersByTime(noticeLifetimeMs);
    expect(store().notices.map((n) => n.text)).toEqual(["2", "3", "4", "5"]);
  });

  it.each([
    ["a known code shows its text", { code: "session.no_meeting", message: "m" }, "No meeting detected. Join a meeting, then start translating."],
    ["an unknown code shows the generic text", { code: "provider.exploded", message: "m" }, "Something went wrong. Please try again."],
    ["a bare text is internal", "boom", "Something went wrong. Please try again."],
  ])("reportError: %s and prints the code", (_name, failure, text) => {
    reportError(failure);
    expect(store().notices.map((n) => [n.tone, n.text])).toEqual([["error", text]]);
    expect(console.error).toHaveBeenCalledWith(expect.stringMatching(/^\[ui\] [\w.]+: /));
  });
});
