import type { AccessibilityPrefs, Platform, WindowLabel } from "../runtime/types";

export type SessionOption = "live" | "idle";
export type MeetingOption = "app" | "web" | "stream";
export type AccountOption = "signedIn" | "signedOut" | "waiting" | "replaced" | "revoked" | "expired" | "loading";
export type UpdateOption = "none" | "available" | "ready" | "mandatory" | "failed" | "driver";
export type SummaryOption =
  | "ready"
  | "pending"
  | "skipped"
  | "failed"
  | "offline"
  | "uploading"
  | "otherAccount"
  | "notSynced";

/** What the preview simulates, read once from the page URL's query parameters. */
export interface MockOptions {
  /** The page the preview runs in, from the root element's `data-window` (anything else: main). */
  page: WindowLabel;
  /** A live session already in progress, or idle; default idle on the main page, live elsewhere. */
  session: SessionOption;
  /** "mockup" freezes the simulation for screenshots. */
  frozen: boolean;
  /** Starts with onboarding not done. */
  onboarding: boolean;
  /** Overrides the settings' interface language. */
  lang: string | null;
  a11y: AccessibilityPrefs;
  meeting: MeetingOption;
  account: AccountOption;
  update: UpdateOption;
  summary: SummaryOption;
  /** Starts with a permission missing: System Audio undecided on macOS, the microphone refused on Windows. */
  setup: boolean;
  /** The platform the page is written for, as the runtime decides it. */
  platform: Platform;
  /** An alert kind raised 600 ms after start. */
  alert: string | null;
}

const accountStates: readonly AccountOption[] = ["signedOut", "waiting", "replaced", "revoked", "expired", "loading"];
const updateStates: readonly UpdateOption[] = ["available", "ready", "mandatory", "failed", "driver"];
const summaryStates: readonly SummaryOption[] = [
  "ready",
  "pending",
  "skipped",
  "failed",
  "offline",
  "uploading",
  "otherAccount",
  "notSynced",
];

function oneOf<T extends string>(value: string | null, allowed: readonly T[], fallback: T): T {
  return value !== null && (allowed as readonly string[]).includes(value) ? (value as T) : fallback;
}

export function pageKind(windowAttribute: string | null | undefined): WindowLabel {
  return windowAttribute === "overlay" || windowAttribute === "tray" ? windowAttribute : "main";
}

/**
 * Reads the preview options from a query string ("?session=live&…") and the page's
 * `data-window`; `platform` is the page's own (the runtime's platform switch).
 */
export function readMockOptions(search: string, windowAttribute: string | null | undefined, platform: Platform = "macos"): MockOptions {
  const q = new URLSearchParams(search);
  const page = pageKind(windowAttribute);
  const a11y = new Set((q.get("a11y") ?? "").split(",").map((s) => s.trim()));
  const session = q.get("session");
  const lang = q.get("lang");
  const alert = q.get("alert");
  return {
    page,
    session: session === "live" || session === "idle" ? session : page === "main" ? "idle" : "live",
    frozen: q.get("scene") === "mockup",
    onboarding: q.get("onboarding") === "1",
    lang: lang !== null && lang !== "" ? lang : null,
    a11y: {
      reduceTransparency: a11y.has("reduceTransparency"),
      increaseContrast: a11y.has("increaseContrast"),
      reduceMotion: a11y.has("reduceMotion"),
    },
    meeting: oneOf(q.get("meeting"), ["web", "stream"] as const, "app"),
    account: oneOf(q.get("account"), accountStates, "signedIn"),
    update: oneOf(q.get("update"), updateStates, "none"),
    summary: oneOf(q.get("summary"), summaryStates, "ready"),
    setup: q.get("setup") === "1",
    platform,
    alert: alert !== null && alert !== "" ? alert : null,
  };
}

/** The options of a page opened without any query parameters. */
export function defaultMockOptions(page: WindowLabel = "main"): MockOptions {
  return readMockOptions("", page);
}
