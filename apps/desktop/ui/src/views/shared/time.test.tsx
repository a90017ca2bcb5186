// Clocks, durations and dates; times are built in the local time zone like the code reads them.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../runtime/platform", () => ({ isWindows: () => false }));
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const { loadLocale, setLocale } = await import("../../i18n");
const T = await import("./time");

const at = (month: number, day: number, hour = 0, minute = 0) => new Date(2026, month - 1, day, hour, minute).getTime();

beforeAll(async () => {
  await Promise.all([loadLocale("en"), loadLocale("ja"), loadLocale("es")]);
});
beforeEach(() => setLocale("en"));
afterEach(() => {
  vi.useRealTimers();
});

describe("durations", () => {
  it.each([
    [0, "00:00"],
    [-5000, "00:00"],
    [999, "00:00"],
    [61_000, "01:01"],
    [3_599_999, "59:59"],
    [3_600_000, "1:00:00"],
    [36_061_000, "10:01:01"],
  ])("elapsed clock of %d ms is %s", (ms, text) => {
    expect(T.elapsedClock(ms)).toBe(text);
  });

  it.each([
    [2345, "2.3 s"],
    [0, "0.0 s"],
    [12_000, "12.0 s"],
  ])("seconds of %d ms is %s", (ms, text) => {
    expect(T.secondsText(ms)).toBe(text);
  });

  it.each([
    [0, "1 min"],
    [29_999, "1 min"],
    [90_000, "2 min"],
    [45 * 60_000 + 29_000, "45 min"],
  ])("minutes of %d ms is %s", (ms, text) => {
    expect(T.minutesText(ms)).toBe(text);
  });
});

describe("dates", () => {
  const now = at(3, 10, 15, 30);

  it("clock time pads hours and minutes", () => {
    expect(T.clockTime(at(3, 10, 9, 5))).toBe("09:05");
    expect(T.clockTime(at(3, 10, 23, 59))).toBe("23:59");
  });

  it.each([
    ["earlier the same day", at(3, 10, 0, 1), 0],
    ["late the day before", at(3, 9, 23, 59), 1],
    ["across a month", at(2, 28, 12), 10],
    ["tomorrow", at(3, 11, 8), -1],
  ])("calendar days: %s", (_name, time, days) => {
    expect(T.calendarDaysBetween(time, now)).toBe(days);
  });

  it.each<[string, number, boolean, string]>([
    ["today", at(3, 10, 9, 5), false, "Today 09:05"],
    ["yesterday", at(3, 9, 22, 0), false, "Yesterday 22:00"],
    ["older, date only", at(3, 2, 8, 0), false, "Mar 2"],
    ["older, time asked for", at(3, 2, 8, 0), true, "Mar 2 08:00"],
    ["in the future", at(3, 12, 8, 0), false, "Mar 12"],
  ])("relative date %s", (_name, time, alwaysTime, text) => {
    expect(T.relativeDate(time, now, { alwaysTime })).toBe(text);
  });

  it.each<[string, number, string]>([
    ["today", at(3, 10, 9, 5), "Today 09:05"],
    ["yesterday", at(3, 9, 7, 0), "Yesterday 07:00"],
    ["two days ago", at(3, 8, 7, 0), "3/8 07:00"],
    ["in the future", at(3, 12, 8, 0), "Mar 12"],
  ])("list date %s", (_name, time, text) => {
    expect(T.listDate(time, now)).toBe(text);
  });

  it.each<[string, string]>([
    ["en", "Mar 2"],
    ["ja", "3月2日"],
  ])("month and day in %s", (locale, text) => {
    setLocale(locale as "en");
    expect(T.monthDay(at(3, 2))).toBe(text);
  });

  it("month names for Spanish come from Latin-American Spanish", () => {
    setLocale("es");
    const name = new Intl.DateTimeFormat("es-419", { month: "short" }).format(new Date(at(9, 2)));
    expect(T.monthDay(at(9, 2))).toContain(name);
  });
});

describe("session clock", () => {
  it("shows nothing without a start, then counts each second", async () => {
    vi.useFakeTimers();
    vi.setSystemTime(at(3, 10, 15, 0));
    const start = at(3, 10, 14, 59) - 5_000;
    let started: number | null = null;
    const host = document.createElement("div");
    const root = createRoot(host);
    function Clock() {
      return <span>{T.useSessionClock(started) ?? "none"}</span>;
    }
    await act(async () => root.render(<Clock />));
    expect(host.textContent).toBe("none");
    started = start;
    await act(async () => root.render(<Clock />));
    expect(host.textContent).toBe("01:05");
    await act(async () => {
      vi.advanceTimersByTime(1000);
    });
    expect(host.textContent).toBe("01:06");
    await act(async () => root.unmount());
    expect(vi.getTimerCount()).toBe(0);
  });
});
