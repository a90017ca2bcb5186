// Which update notice shows, and the update block's hint for each update state.
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { loadLocale, setLocale } from "../../i18n";
import type { DriverStatus, UpdateState } from "../../runtime";
import { bannerKind, updateHint } from "./model";

beforeAll(() => loadLocale("en"));
beforeEach(() => setLocale("en"));

const base: UpdateState = {
  status: "upToDate",
  currentVersion: "0.1.9",
  available: null,
  progress: null,
  lastCheckedMs: null,
  errorCode: null,
  enabled: true,
  skipped: null,
  triedAgain: null,
};
const refusal = { version: "0.2.0", reason: "the new version cannot start: it ended with status 127", rolledBack: false, mandatory: false };
const offered = (mandatory: boolean) => ({ version: "0.2.0", notes: "Faster", pubDate: null, mandatory });
const driver = (needsReinstall: boolean): DriverStatus => ({ installedVersion: "1.0", bundledVersion: "1.1", needsReinstall });

describe("bannerKind", () => {
  it.each<[string, Partial<UpdateState>, DriverStatus | null, boolean, ReturnType<typeof bannerKind>]>([
    ["nothing", {}, driver(false), false, null],
    ["mandatory, downloading", { status: "downloading", available: offered(true) }, null, false, { kind: "required", version: "0.2.0", ready: false }],
    ["mandatory, ready, before a driver", { status: "ready", available: offered(true) }, driver(true), false, { kind: "required", version: "0.2.0", ready: true }],
    ["ready", { status: "ready", available: offered(false) }, driver(true), false, { kind: "ready" }],
    ["downloading, not mandatory", { status: "downloading", available: offered(false) }, null, false, null],
    ["driver", {}, driver(true), false, { kind: "driver" }],
    ["driver on Windows", {}, driver(true), true, null],
  ])("%s", (_name, change, drv, windows, expected) => {
    expect(bannerKind({ ...base, ...change }, drv, windows)).toEqual(expected);
  });

  it("shows nothing before the update state is known", () => {
    expect(bannerKind(null, null, false)).toBeNull();
  });
});

describe("updateHint", () => {
  const at = new Date(2026, 0, 5, 9, 7).getTime();
  it.each<[string, Partial<UpdateState>, boolean, string | null]>([
    ["updates off", { enabled: false, status: "checking" }, false, "Updates are turned off in this build"],
    ["mandatory, not ready", { status: "downloading", available: offered(true), progress: 40 }, false, "This version is no longer supported. Update to keep translating."],
    ["ready", { status: "ready", available: offered(false) }, false, "Version 0.2.0 is downloaded and takes effect after a restart · Restart to finish updating"],
    ["ready during a session", { status: "ready", available: offered(true) }, true, "Version 0.2.0 is downloaded and takes effect after a restart · Restart after translation ends"],
    ["downloading", { status: "downloading", available: offered(false) }, false, "Downloading 0.2.0…"],
    ["downloading with progress", { status: "downloading", available: offered(false), progress: 60 }, false, "Downloading 0.2.0… 60%"],
    ["checking", { status: "checking" }, false, "Checking…"],
    ["failed without a code", { status: "failed" }, false, "Couldn't check for updates: The update failed. Try again later, or download the latest version from our website."],
    ["failed with a code", { status: "failed", errorCode: "update.network" }, false, "Couldn't check for updates: Couldn't reach the update server. Check your connection and try again."],
    ["failed with an unknown code", { status: "failed", errorCode: "update.weird" }, false, "Couldn't check for updates: The update failed. Try again later, or download the latest version from our website."],
    ["up to date", {}, false, "You're up to date"],
    ["up to date, checked", { lastCheckedMs: at }, false, "You're up to date · Last checked: 09:07"],
    ["idle", { status: "idle" }, false, null],
    [
      "install refused",
      { status: "failed", errorCode: "update.invalid", skipped: refusal },
      false,
      "Version 0.2.0 couldn't be installed: it can't start on this computer.",
    ],
    ["refused version found again", { skipped: refusal, lastCheckedMs: at }, false, "Version 0.2.0 couldn't be installed: it can't start on this computer."],
    [
      "rolled back",
      { skipped: { ...refusal, rolledBack: true } },
      false,
      "Version 0.2.0 couldn't be installed: it stopped during its first start, so the previous version was restored.",
    ],
    [
      "a required version that cannot be installed",
      { skipped: { ...refusal, mandatory: true } },
      false,
      "Version 0.2.0 couldn't be installed: it can't start on this computer. It's required to keep translating: download it from our website.",
    ],
    [
      "a version put back, downloaded again",
      { status: "downloading", available: offered(false), triedAgain: { ...refusal, rolledBack: true } },
      false,
      "Downloading 0.2.0… · Version 0.2.0 stopped during its first start last time, so the previous version was restored; it will be tried again.",
    ],
    [
      "a version put back, ready again",
      { status: "ready", available: offered(false), triedAgain: { ...refusal, rolledBack: true } },
      false,
      "Version 0.2.0 is downloaded and takes effect after a restart · Version 0.2.0 stopped during its first start last time, so the previous version was restored; it will be tried again. · Restart to finish updating",
    ],
    [
      "an install that may pass next time",
      { status: "failed", errorCode: "update.failed", available: offered(false), triedAgain: refusal },
      false,
      "Couldn't check for updates: The update failed. Try again later, or download the latest version from our website. · Version 0.2.0 couldn't be installed last time; it will be tried again.",
    ],
    ["tried again, updates off", { enabled: false, triedAgain: refusal }, false, "Updates are turned off in this build"],
    [
      "a later check fails for another reason",
      { status: "failed", errorCode: "update.network", skipped: refusal },
      false,
      "Couldn't check for updates: Couldn't reach the update server. Check your connection and try again.",
    ],
  ])("%s", (_name, change, sessionActive, expected) => {
    expect(updateHint({ ...base, ...change }, sessionActive)).toBe(expected);
  });
});
