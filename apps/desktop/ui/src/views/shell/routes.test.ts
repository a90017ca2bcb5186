// The route rules: visited locations, the remembered ended page, back targets, the
// session redirects and the onboarding gate.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SessionStatus } from "../../runtime";
import {
  backTarget,
  createOnboardingGate,
  createSessionRedirects,
  endedPageKey,
  isEndedPage,
  leaveLiveDelayMs,
  recordLocation,
  rememberedEndedPage,
  resetVisitedLocations,
  visitedLocations,
} from "./routes";

/** A router that records where it was sent and moves there. */
function fakeRouter(start: string) {
  const moves: string[] = [];
  let path = start;
  return {
    moves,
    pathname: () => path,
    navigate: (to: string) => {
      moves.push(to);
      path = to;
    },
    goTo: (to: string) => {
      path = to;
    },
  };
}

beforeEach(() => {
  resetVisitedLocations();
  localStorage.clear();
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
});

describe("ended pages", () => {
  it.each<[string, boolean]>([
    ["/meetings/abc/ended", true],
    ["/meetings/a b%20c/ended", true],
    ["/meetings/abc/ended/x", false],
    ["/meetings//ended", false],
    ["/meetings/abc/ended?x=1", false],
    ["/meetings/abc", false],
    ["meetings/abc/ended", false],
    ["/meetings/a/b/ended", false],
  ])("%j is an ended page: %s", (path, ended) => {
    expect(isEndedPage(path)).toBe(ended);
    localStorage.setItem(endedPageKey, path);
    expect(rememberedEndedPage()).toBe(ended ? path : null);
  });

  it("visiting an ended page remembers it; visiting any other route forgets it", () => {
    recordLocation("/meetings/m1/ended", "");
    expect(localStorage.getItem(endedPageKey)).toBe("/meetings/m1/ended");
    recordLocation("/glossary", "?add=x");
    expect(localStorage.getItem(endedPageKey)).toBeNull();
  });

  it("storage that throws counts as absent and does not stop the bookkeeping", () => {
    const broken = {
      getItem: () => {
        throw new Error("disabled");
      },
      setItem: () => {
        throw new Error("quota");
      },
      removeItem: () => {
        throw new Error("disabled");
      },
    } as unknown as Storage;
    expect(rememberedEndedPage(broken)).toBeNull();
    recordLocation("/meetings/m1/ended", "", broken);
    recordLocation("/", "", broken);
    expect(visitedLocations()).toEqual(["/meetings/m1/ended", "/"]);
    expect(vi.mocked(console.warn).mock.calls.map((c) => c[0])).toEqual([
      "[routes] cannot read the remembered ended page",
      "[routes] cannot remember the ended page",
      "[routes] cannot remember the ended page",
    ]);
  });
});

describe("visited locations and back targets", () => {
  const visit = (...locations: string[]) => {
    for (const location of locations) {
      const at = location.indexOf("?");
      recordLocation(at < 0 ? location : location.slice(0, at), at < 0 ? "" : location.slice(at));
    }
  };

  it.each<[string, string[], string, string]>([
    ["the newest location outside settings", ["/", "/meetings/m1?at=2000", "/settings/general", "/settings/speak"], "/settings", "/meetings/m1?at=2000"],
    ["only settings entries go Home", ["/settings", "/settings/speak"], "/settings", "/"],
    ["nothing visited goes Home", [], "/settings", "/"],
    ["onboarding goes back to where it was opened from", ["/glossary", "/onboarding?step=2", "/onboarding?step=3"], "/onboarding", "/glossary"],
  ])("%s", (_name, locations, prefix, target) => {
    visit(...locations);
    expect(backTarget(prefix)).toBe(target);
  });

  it("keeps the newest 20 locations", () => {
    visit(...Array.from({ length: 25 }, (_, i) => `/meetings/m${i}`));
    expect(visitedLocations()).toHaveLength(20);
    expect(visitedLocations()[0]).toBe("/meetings/m5");
    expect(visitedLocations().at(-1)).toBe("/meetings/m24");
  });
});

describe("session redirects", () => {
  function run(start: string, statuses: (SessionStatus | null)[]) {
    const router = fakeRouter(start);
    const redirects = createSessionRedirects(router);
    for (const status of statuses) redirects.onStatus(status);
    return { router, redirects };
  }

  it.each<[string, string, (SessionStatus | null)[], string[]]>([
    ["a start on Home opens the live view", "/", ["idle", "starting"], ["/live"]],
    ["a start elsewhere stays", "/meetings", ["idle", "starting", "live"], []],
    ["the first state after start-up never redirects", "/", ["live"], []],
    ["a state that is still unknown is no previous state", "/", [null, "live"], []],
    ["after an error a new start opens the live view", "/", ["error", "live"], ["/live"]],
    ["from paused to live is no start", "/", ["paused", "live"], []],
  ])("%s", (_name, start, statuses, moves) => {
    expect(run(start, statuses).router.moves).toEqual(moves);
  });

  it.each<[string, SessionStatus[]]>([
    ["from live", ["live", "idle"]],
    ["from stopping", ["live", "stopping", "idle"]],
    ["from paused", ["paused", "idle"]],
  ])("an end %s leaves the live view for Home after 400 ms", (_name, statuses) => {
    vi.useFakeTimers();
    const { router } = run("/live", statuses);
    vi.advanceTimersByTime(leaveLiveDelayMs - 1);
    expect(router.moves).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(router.moves).toEqual(["/"]);
  });

  it("an end does nothing once the user has moved on within the 400 ms", () => {
    vi.useFakeTimers();
    const { router } = run("/live", ["live", "idle"]);
    vi.advanceTimersByTime(200);
    router.goTo("/meetings");
    vi.advanceTimersByTime(1000);
    expect(router.moves).toEqual([]);
  });

  it("a restart (its session stops and starts again) stays on the live view", () => {
    vi.useFakeTimers();
    const { router, redirects } = run("/live", ["live", "stopping", "idle", "starting"]);
    vi.advanceTimersByTime(leaveLiveDelayMs + 600);
    redirects.onStatus("live");
    vi.advanceTimersByTime(1000);
    expect(router.moves).toEqual([]);
  });

  it("a change to error stays on the live view", () => {
    vi.useFakeTimers();
    const { router } = run("/live", ["live", "error"]);
    vi.advanceTimersByTime(1000);
    expect(router.moves).toEqual([]);
  });

  it("a second end restarts the timer; dispose cancels it", () => {
    vi.useFakeTimers();
    const { router, redirects } = run("/live", ["live", "idle"]);
    vi.advanceTimersByTime(300);
    redirects.onStatus("starting");
    redirects.onStatus("idle");
    vi.advanceTimersByTime(300);
    expect(router.moves).toEqual([]);
    vi.advanceTimersByTime(100);
    expect(router.moves).toEqual(["/"]);

    const again = run("/live", ["live", "idle"]);
    again.redirects.dispose();
    vi.advanceTimersByTime(1000);
    expect(again.router.moves).toEqual([]);
  });
});

describe("onboarding gate", () => {
  it.each<[string, string, (boolean | undefined)[], string[]]>([
    ["settings arriving with false", "/glossary", [undefined, false], ["/onboarding"]],
    ["settings arriving with true", "/", [undefined, true], []],
    ["while settings are unknown", "/", [undefined, undefined], []],
    ["already on onboarding", "/onboarding", [false], []],
    ["a change back to false opens it again", "/settings/about", [false, true, false], ["/onboarding", "/onboarding"]],
  ])("%s", (_name, start, values, moves) => {
    const router = fakeRouter(start);
    const gate = createOnboardingGate(router);
    for (const value of values) {
      gate(value);
      if (router.pathname() === "/onboarding") router.goTo("/settings/about");
    }
    expect(router.moves).toEqual(moves);
  });

  it("does not act on later navigation while the value stays false", () => {
    const router = fakeRouter("/");
    const gate = createOnboardingGate(router);
    gate(false);
    router.goTo("/meetings");
    gate(false);
    expect(router.moves).toEqual(["/onboarding"]);
  });
});
