// Times, dates and durations as the pages write them. Times are milliseconds since
// the Unix epoch, durations milliseconds; dates are read in the local time zone.
import { useEffect, useState } from "react";
import { formatLocale, translate } from "../../i18n";

const dayMs = 86_400_000;

const two = (n: number) => String(n).padStart(2, "0");

/** A running time: "mm:ss", or "h:mm:ss" from one hour on; negative counts as zero. */
export function elapsedClock(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const seconds = s % 60;
  return hours > 0 ? `${hours}:${two(minutes)}:${two(seconds)}` : `${two(minutes)}:${two(seconds)}`;
}

/** Seconds with one decimal: 2345 → "2.3 s". */
export function secondsText(ms: number): string {
  return `${(ms / 1000).toFixed(1)} s`;
}

/** Whole minutes, at least one. */
export function minutesText(ms: number): string {
  return translate("common.minutes", { n: Math.max(1, Math.round(ms / 60_000)) });
}

/** Local hours and minutes, "HH:MM". */
export function clockTime(ms: number): string {
  const date = new Date(ms);
  return `${two(date.getHours())}:${two(date.getMinutes())}`;
}

function localMidnight(ms: number): number {
  const date = new Date(ms);
  return new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();
}

/** Calendar days from `from` to `to` (local midnights; a daylight-saving day still counts as one). */
export function calendarDaysBetween(from: number, to: number): number {
  return Math.round((localMidnight(to) - localMidnight(from)) / dayMs);
}

const monthFormats = new Map<string, Intl.DateTimeFormat>();

function shortMonthName(date: Date): string {
  const tag = formatLocale();
  let format = monthFormats.get(tag);
  if (format === undefined) {
    format = new Intl.DateTimeFormat(tag, { month: "short" });
    monthFormats.set(tag, format);
  }
  return format.format(date);
}

export function monthDay(ms: number): string {
  const date = new Date(ms);
  return translate("common.monthDay", {
    month: date.getMonth() + 1,
    day: date.getDate(),
    monthName: shortMonthName(date),
  });
}

/** "Today 09:05", "Yesterday 09:05", else the month and day (with the time only when asked). */
export function relativeDate(ms: number, now: number, options: { alwaysTime?: boolean } = {}): string {
  const daysAgo = calendarDaysBetween(ms, now);
  if (daysAgo === 0) return `${translate("common.today")} ${clockTime(ms)}`;
  if (daysAgo === 1) return `${translate("common.yesterday")} ${clockTime(ms)}`;
  const day = monthDay(ms);
  return options.alwaysTime === true ? `${day} ${clockTime(ms)}` : day;
}

/** The date in lists: relative within the last day or in the future, else the short date with its time. */
export function listDate(ms: number, now: number): string {
  if (calendarDaysBetween(ms, now) <= 1) return relativeDate(ms, now);
  const date = new Date(ms);
  return translate("common.shortDate", { month: date.getMonth() + 1, day: date.getDate(), time: clockTime(ms) });
}

/** The current time, refreshed every `intervalMs`. */
export function useNow(intervalMs = 1000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), intervalMs);
    return () => clearInterval(timer);
  }, [intervalMs]);
  return now;
}

/** The running time of a session started at `startedAtUnixMs`, redrawn every second; null while unknown. */
export function useSessionClock(startedAtUnixMs: number | null | undefined): string | null {
  const now = useNow(1000);
  return startedAtUnixMs == null ? null : elapsedClock(now - startedAtUnixMs);
}
