import { describe, expect, it } from "vitest";
import { defaultMockOptions, readMockOptions, type MockOptions } from "./options";

describe("preview options", () => {
  it.each<[string, string | null, Partial<MockOptions>]>([
    ["", "main", { page: "main", session: "idle", account: "signedIn", update: "none", summary: "ready", meeting: "app" }],
    ["", "overlay", { page: "overlay", session: "live" }],
    ["", "tray", { page: "tray", session: "live" }],
    ["", "settings", { page: "main", session: "idle" }],
    ["", null, { page: "main" }],
    ["?session=idle", "overlay", { session: "idle" }],
    ["?session=live", "main", { session: "live" }],
    ["?session=paused", "main", { session: "idle" }],
    ["?scene=mockup&onboarding=1&setup=1", "main", { frozen: true, onboarding: true, setup: true }],
    ["?scene=other&onboarding=true", "main", { frozen: false, onboarding: false }],
    ["?lang=ja&alert=echoDetected", "main", { lang: "ja", alert: "echoDetected" }],
    ["?lang=&alert=", "main", { lang: null, alert: null }],
    ["?a11y=reduceMotion,increaseContrast", "main", { a11y: { reduceTransparency: false, increaseContrast: true, reduceMotion: true } }],
    ["?a11y=bogus", "main", { a11y: { reduceTransparency: false, increaseContrast: false, reduceMotion: false } }],
    ["?meeting=web", "main", { meeting: "web" }],
    ["?meeting=zoom", "main", { meeting: "app" }],
    ["?account=revoked&update=driver&summary=otherAccount", "main", { account: "revoked", update: "driver", summary: "otherAccount" }],
    ["?account=admin&update=soon&summary=done", "main", { account: "signedIn", update: "none", summary: "ready" }],
  ])("%j on %s", (search, page, expected) => {
    expect(readMockOptions(search, page)).toMatchObject(expected);
  });

  it("defaults equal an empty query", () => {
    expect(defaultMockOptions("tray")).toEqual(readMockOptions("", "tray"));
  });
});
