// The main window's route rules that need no view: the visited locations, the
// remembered ended page, back targets, the session redirects and the onboarding gate.
import type { SessionStatus } from "../../runtime";

/** How many visited locations the page remembers. */
export const maxVisited = 20;

/** The local-storage key of the remembered ended page. */
export const endedPageKey = "qx.main.endedPage";

const endedPagePattern = /^\/meetings\/[^/]+\/ended$/;

/** Whether a path is a meeting's ended page ("/meetings/<id>/ended", nothing after). */
export function isEndedPage(path: string): boolean {
  return endedPagePattern.test(path);
}

// This page's visited locations (path and query), oldest first; memory only.
let visited: string[] = [];

/** The locations visited so far, oldest first. */
export function visitedLocations(): readonly string[] {
  return visited;
}

/** Forgets the visited locations (a new page starts empty). */
export function resetVisitedLocations(): void {
  visited = [];
}

/** The first visited location, newest first, outside `prefix`; "/" when there is none. */
export function backTarget(prefix: string): string {
  for (let i = visited.length - 1; i >= 0; i -= 1) {
    const location = visited[i] as string;
    if (!location.startsWith(prefix)) return location;
  }
  return "/";
}

/** The remembered ended page, or null when none (or storage cannot be read). */
export function rememberedEndedPage(storage: Storage | undefined = globalThis.localStorage): string | null {
  try {
    const value = storage?.getItem(endedPageKey) ?? null;
    return value !== null && isEndedPage(value) ? value : null;
  } catch {
    console.warn("[routes] cannot read the remembered ended page");
    return null;
  }
}

/**
 * Records a location the window now shows: appends it to the visited list (keeping the
 * newest `maxVisited`), and remembers it when it is an ended page, else forgets any.
 */
export function recordLocation(pathname: string, search: string, storage: Storage | undefined = globalThis.localStorage): void {
  visited = [...visited, pathname + search].slice(-maxVisited);
  try {
    if (isEndedPage(pathname)) storage?.setItem(endedPageKey, pathname);
    else storage?.removeItem(endedPageKey);
  } catch {
    console.warn("[routes] cannot remember the ended page");
  }
}

/** What the shell's router offers to the rules below. */
export interface RouterPort {
  pathname(): string;
  navigate(path: string): void;
}

/** How long the live view stays after a session ended before going Home, in milliseconds. */
export const leaveLiveDelayMs = 400;

const isActive = (status: SessionStatus | null | undefined) => status === "starting" || status === "live" || status === "paused";

/**
 * Moves between Home and the live view as the session starts and ends: a session that
 * starts while Home shows opens the live view; one that ends while the live view shows
 * goes back Home after `leaveLiveDelayMs`, unless the user has moved on meanwhile or a
 * session has started again (a restart: a language change, "Restart translation"). The
 * first status seen never redirects. Returns the function to call with each status, and
 * one that cancels a pending return.
 */
export function createSessionRedirects(router: RouterPort): { onStatus(status: SessionStatus | null): void; dispose(): void } {
  let previous: SessionStatus | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  return {
    onStatus(status) {
      const before = previous;
      previous = status;
      if (before === null || status === null || before === status) return;
      if (!isActive(before) && isActive(status)) {
        cancel();
        if (router.pathname() === "/") router.navigate("/live");
      } else if ((isActive(before) || before === "stopping") && status === "idle" && router.pathname() === "/live") {
        cancel();
        timer = setTimeout(() => {
          timer = null;
          if (router.pathname() === "/live") router.navigate("/");
        }, leaveLiveDelayMs);
      }
    },
    dispose: cancel,
  };
}

/**
 * Sends the window to onboarding each time `onboardingDone` becomes exactly false (the
 * first known value included), unless onboarding already shows. Returns the function to
 * call with each value (undefined while settings are unknown).
 */
export function createOnboardingGate(router: RouterPort): (onboardingDone: boolean | undefined) => void {
  let previous: boolean | undefined;
  return (done) => {
    const before = previous;
    previous = done;
    if (done === false && before !== false && !router.pathname().startsWith("/onboarding")) router.navigate("/onboarding");
  };
}
