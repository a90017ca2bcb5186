// The main window's shell in headless Chromium against the browser preview: the account
// gate, the route rules (session redirects, the remembered ended page, navigation
// requests, the onboarding gate) and how alerts are shown. Screenshots are kept.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { emit, pageRunner, pauseClock, shot, signedIn, usePreviewBrowser } from "./harness.mjs";

const withPage = pageRunner(usePreviewBrowser("shell"));

const provider = (kind) => ({ kind, status: "off", provider: null, lastError: null });
const sessionState = (status, startedAtUnixMs) => ({
  status,
  meeting: null,
  languages: { mine: "zh", theirs: "en" },
  channels: { subtitles: true, listen: true, speakMode: "pushToTalk", pushToTalkPressed: false, originalVolumePercent: 20, micMuted: false },
  them: provider("them"),
  me: provider("me"),
  overlayVisible: false,
  saveTranscript: true,
  startedAtUnixMs,
  lastError: null,
});

const route = (page, name) => page.locator(`[data-testid="route"][data-route="${name}"]`).waitFor();
const hash = (page) => page.evaluate(() => location.hash);
const liveEntryGone = (page) => page.waitForFunction(() => !document.querySelector('.nav-entry[href="#/live"]'));
// How long the live view stays after its session ended, in the page's time.
const leaveLiveDelayMs = 400;


describe("account gate", () => {
  for (const account of ["signedOut", "waiting"]) {
    test(`${account}: only the sign-in screen`, () =>
      withPage(`/index.html?account=${account}`, async (page) => {
        await page.locator(`[data-testid="sign-in"][data-status="${account}"]`).waitFor();
        assert.equal(await page.locator(".sidebar").count(), 0);
        assert.equal(await page.getByTestId("route").count(), 0);
        await shot(page, `main-sign-in-${account}`);
      }));
  }

  test("loading: an empty window", () =>
    withPage("/index.html?account=loading", async (page) => {
      await page.getByTestId("blank-window").waitFor();
      assert.equal(await page.getByTestId("sign-in").count(), 0);
      assert.equal(await page.getByTestId("route").count(), 0);
    }));

  test("a navigation request while waiting is the route shown once signed in", () =>
    withPage("/index.html?account=waiting", async (page) => {
      await page.getByTestId("sign-in").waitFor();
      await emit(page, "app:navigate", "/glossary");
      await page.waitForFunction(() => location.hash === "#/glossary");
      assert.equal(await page.getByTestId("route").count(), 0);
      await emit(page, "account:changed", signedIn);
      await route(page, "glossary");
      await page.locator(".sidebar").waitFor();
    }));
});

describe("session redirects", () => {
  test("a session that starts on Home opens the live view; when it ends the window goes Home after a moment", () =>
    withPage(
      "/index.html",
      async (page) => {
        await route(page, "home");
        await emit(page, "session:state", sessionState("starting", null));
        await route(page, "live");
        assert.equal(await hash(page), "#/live");
        await emit(page, "session:state", sessionState("live", Date.now()));
        await page.locator('.nav-entry[href="#/live"]').waitFor();
        await shot(page, "main-live-entry");

        // Not at once: the live view stays for a moment of the page's time.
        await pauseClock(page);
        await emit(page, "session:state", sessionState("idle", null));
        await liveEntryGone(page);
        await page.clock.runFor(leaveLiveDelayMs - 1);
        assert.equal(await hash(page), "#/live");
        await page.clock.runFor(1);
        await route(page, "home");
      },
      { clock: true },
    ));

  test("a session that starts elsewhere leaves the user there; one that ends after the user moved on changes nothing", () =>
    withPage(
      "/index.html#/meetings",
      async (page) => {
        await route(page, "meetings");
        await emit(page, "session:state", sessionState("live", Date.now()));
        await page.locator('.nav-entry[href="#/live"]').waitFor();
        assert.equal(await hash(page), "#/meetings");

        await emit(page, "app:navigate", "/live");
        await route(page, "live");
        await pauseClock(page);
        await emit(page, "session:state", sessionState("idle", null));
        await emit(page, "app:navigate", "/glossary");
        await route(page, "glossary");
        await liveEntryGone(page);
        // Well past the moment the live view would have gone Home.
        await page.clock.runFor(leaveLiveDelayMs + 200);
        assert.equal(await hash(page), "#/glossary");
      },
      { clock: true },
    ));
});

describe("remembered ended page", () => {
  test("a start at Home reopens it; a start elsewhere forgets it; bad values are ignored", async (t) => {
    // The browser profile is shared by the tests: leave no remembered page behind.
    t.after(() => withPage("/index.html#/glossary", (page) => page.evaluate(() => localStorage.clear())));
    await withPage("/index.html", async (page) => {
      await route(page, "home");
      await page.evaluate(() => localStorage.setItem("qx.main.endedPage", "/meetings/abc/ended"));
    });
    await withPage("/index.html", async (page) => {
      await route(page, "ended");
      assert.equal(await hash(page), "#/meetings/abc/ended");
      await shot(page, "main-ended-placeholder");
      // The start page was replaced, not kept behind the ended page: back leaves the page.
      await page.goBack();
      assert.equal(page.url(), "about:blank");
    });
    await withPage("/index.html#/glossary", async (page) => {
      await route(page, "glossary");
      assert.equal(await page.evaluate(() => localStorage.getItem("qx.main.endedPage")), null);
    });
    for (const bad of ["/meetings/abc/ended/x", "/meetings//ended"]) {
      await withPage("/index.html#/glossary", async (page) => {
        await page.evaluate((value) => localStorage.setItem("qx.main.endedPage", value), bad);
      });
      await withPage("/index.html", async (page) => {
        await route(page, "home");
        assert.equal(await page.evaluate(() => localStorage.getItem("qx.main.endedPage")), null);
      });
    }
  });
});

describe("navigation requests", () => {
  test("replace the live view, push elsewhere; an unknown path goes Home", () =>
    withPage("/index.html", async (page) => {
      await route(page, "home");
      await emit(page, "app:navigate", "/live");
      await route(page, "live");
      await emit(page, "app:navigate", "/settings");
      await route(page, "settings");
      await page.goBack();
      await route(page, "home");

      await emit(page, "app:navigate", "/meetings");
      await route(page, "meetings");
      await emit(page, "app:navigate", "/glossary?add=API");
      await route(page, "glossary");
      assert.equal(await hash(page), "#/glossary?add=API");
      await page.goBack();
      await route(page, "meetings");

      await emit(page, "app:navigate", "/no/such/place");
      await route(page, "home");
      assert.equal(await hash(page), "#/");
    }));
});

describe("layout", () => {
  test("the sidebar goes below 560 px of window width", () =>
    withPage("/index.html#/meetings", async (page) => {
      await route(page, "meetings");
      assert.equal(await page.locator(".sidebar").isVisible(), true);
      assert.equal(await page.locator(".sidebar").evaluate((e) => e.getBoundingClientRect().width), 232);
      await page.setViewportSize({ width: 559, height: 560 });
      await page.locator(".sidebar").waitFor({ state: "hidden" });
      await page.setViewportSize({ width: 560, height: 560 });
      await page.locator(".sidebar").waitFor({ state: "visible" });
    }));
});

describe("onboarding gate", () => {
  test("unfinished onboarding opens it without the sidebar; a later request is still followed", () =>
    withPage(
      "/index.html?onboarding=1#/meetings",
      async (page) => {
        await page.getByTestId("onboarding").waitFor();
        assert.equal(await page.locator(".sidebar").count(), 0);
        await pauseClock(page);
        await emit(page, "app:navigate", "/glossary");
        await route(page, "glossary");
        // A while of the page's time, replies included: the gate does not take the window back.
        await page.clock.runFor(1000);
        assert.equal(await hash(page), "#/glossary");
      },
      { clock: true },
    ));
});

describe("alerts", () => {
  test("a critical alert is a dialog; others are corner cards, the newest two, none on Home", () =>
    withPage("/index.html#/meetings", async (page) => {
      await route(page, "meetings");
      const raise = (kind) => page.evaluate((k) => window.__qxMock.raiseAlert(k), kind);
      await raise("echoDetected");
      await raise("speakingTooFast");
      await raise("meetingCaptureFailed");
      await raise("translationStopped");

      const dialog = page.getByRole("alertdialog");
      await dialog.waitFor();
      assert.equal(await dialog.locator("[data-alert-id]").count(), 1);
      await shot(page, "main-critical-alert");

      const cards = page.locator(".alert-card");
      await page.waitForFunction(() => document.querySelectorAll(".alert-card").length === 2);
      const shown = await cards.evaluateAll((all) => all.map((c) => [c.querySelector(".alert-card-title").firstChild.textContent, c.getAttribute("role")]));
      assert.deepEqual(shown.map(([, role]) => role), ["alert", "status"]);

      // Escape runs the dialog's dismiss action; the dialog goes once it has run.
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      await shot(page, "main-alert-cards");

      // A card's action runs and removes its alert; the next older one moves up.
      const clicked = await cards.first().getAttribute("data-alert-id");
      await cards.first().locator("button").last().click();
      // The count stays at two (the next older alert takes the freed place), so wait for the
      // clicked card itself to go.
      await page.waitForFunction((id) => document.querySelector(`.alert-card[data-alert-id="${id}"]`) === null, clicked);
      await page.waitForFunction(() => document.querySelectorAll(".alert-card").length === 2);
      const after = await cards.evaluateAll((all) => all.map((c) => c.getAttribute("role")));
      assert.deepEqual(after, ["status", "status"]);

      await emit(page, "app:navigate", "/");
      await route(page, "home");
      assert.equal(await cards.count(), 0);
    }));

  test("focus stays in the alert dialog while its action waits, and comes back to its first button", () =>
    withPage("/index.html#/meetings", async (page) => {
      await route(page, "meetings");
      // The action's reply waits until the test lets it fail.
      await page.evaluate(() =>
        window.__qxMock.answer(
          "run_alert_action",
          () => new Promise((_resolve, reject) => (window.__failAction = () => reject({ code: "store.io", message: "disk full" }))),
        ),
      );
      await page.evaluate(() => window.__qxMock.raiseAlert("translationStopped"));
      const dialog = page.getByRole("alertdialog");
      await dialog.waitFor();
      const focusInDialog = () => page.evaluate(() => document.querySelector('[role="alertdialog"]').contains(document.activeElement));
      const focused = () => page.evaluate(() => document.activeElement?.getAttribute("data-action") ?? null);

      await dialog.locator('[data-action="signIn"]').click();
      await page.waitForFunction(() => window.__failAction !== undefined);
      // The buttons wait for the reply; Tab goes nowhere behind the dialog meanwhile.
      assert.equal(await dialog.locator("button:disabled").count(), 2);
      assert.equal(await focusInDialog(), true);
      await page.keyboard.press("Tab");
      assert.equal(await focusInDialog(), true);

      // A failed reply gives the buttons back, and the focus to the first of them (the page
      // logs the failure it shows, which this test means).
      await page.evaluate(() => {
        const log = console.error;
        console.error = (...args) => (String(args.join(" ")).includes("disk full") ? undefined : log(...args));
        window.__failAction();
      });
      await page.waitForFunction(() => document.querySelectorAll('[role="alertdialog"] button:disabled').length === 0);
      assert.equal(await focused(), "signIn");
      await page.keyboard.press("Tab");
      assert.equal(await focused(), "dismiss");
      await page.keyboard.press("Tab");
      assert.equal(await focused(), "signIn");
    }));
});
