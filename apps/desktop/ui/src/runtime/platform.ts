import { findBridge } from "./bridge";
import { isNative } from "./runtime";
import type { AccessibilityPrefs, Platform } from "./types";
import { queryParam } from "./url";

let pagePlatform: Platform | null = null;

/**
 * The platform the page is written for, taken once per page: the URL's `platform`
 * parameter when it is exactly "windows" or "macos", else guessed from the user agent.
 */
export function platform(): Platform {
  if (pagePlatform === null) {
    const asked = queryParam("platform");
    if (asked === "windows" || asked === "macos") pagePlatform = asked;
    else pagePlatform = userAgent().includes("Windows NT") ? "windows" : "macos";
  }
  return pagePlatform;
}

export function isWindows(): boolean {
  return platform() === "windows";
}

/**
 * True when the application says the user types on a Linux PC keyboard. Only the way
 * shortcuts are written follows it; the platform switch above does not.
 */
export function isLinuxKeyboard(): boolean {
  return findBridge()?.keyboard === "linux";
}

function userAgent(): string {
  return typeof navigator === "undefined" ? "" : navigator.userAgent;
}

/** Sets the root classes the shared stylesheet keys on: native-glass, platform-windows, preview. */
export function applyRootClasses(): void {
  const root = document.documentElement;
  const native = isNative();
  const ua = userAgent();
  const onMac = ua.includes("Mac OS X") || ua.includes("Macintosh");
  root.classList.toggle("native-glass", (native && onMac) || queryParam("native") === "1");
  root.classList.toggle("platform-windows", isWindows());
  root.classList.toggle("preview", !native);
}

const accessibilityClasses: Record<keyof AccessibilityPrefs, string> = {
  reduceTransparency: "reduce-transparency",
  increaseContrast: "increase-contrast",
  reduceMotion: "reduce-motion",
};

const accessibilityQueries: Record<keyof AccessibilityPrefs, string> = {
  reduceTransparency: "(prefers-reduced-transparency: reduce)",
  increaseContrast: "(prefers-contrast: more)",
  reduceMotion: "(prefers-reduced-motion: reduce)",
};

const prefKeys = Object.keys(accessibilityClasses) as (keyof AccessibilityPrefs)[];

export function applyAccessibilityClasses(prefs: AccessibilityPrefs): void {
  const root = document.documentElement;
  for (const key of prefKeys) root.classList.toggle(accessibilityClasses[key], prefs[key]);
}

/** The first guess, before the application's preferences arrive; false where media queries are unavailable. */
export function accessibilityFromMediaQueries(): AccessibilityPrefs {
  const matches = (query: string) =>
    typeof window !== "undefined" && typeof window.matchMedia === "function" && window.matchMedia(query).matches;
  return {
    reduceTransparency: matches(accessibilityQueries.reduceTransparency),
    increaseContrast: matches(accessibilityQueries.increaseContrast),
    reduceMotion: matches(accessibilityQueries.reduceMotion),
  };
}

export function accessibilityFromRootClasses(): AccessibilityPrefs {
  const classes = document.documentElement.classList;
  return {
    reduceTransparency: classes.contains(accessibilityClasses.reduceTransparency),
    increaseContrast: classes.contains(accessibilityClasses.increaseContrast),
    reduceMotion: classes.contains(accessibilityClasses.reduceMotion),
  };
}
