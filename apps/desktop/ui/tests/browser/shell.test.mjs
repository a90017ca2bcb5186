// The main window's shell in headless Chromium against the browser preview: the account
// gate, the route rules (session redirects, the remembered ended page, navigation
// requests, the onboarding gate) and how alerts are shown. Screenshots are kept.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { emit, pageRunner, pauseClock, sentArgs, shot, signedIn, usePreviewBrowser } from "./harness.mjs";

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

  test("an alert raised during onboarding shows there as a card, and its action runs from it", () =>
    withPage("/index.html?onboarding=1#/onboarding?step=languages", async (page) => {
      await page.locator('[data-testid="onboarding"][data-step="languages"]').waitFor();
      await page.evaluate(() => window.__qxMock.raiseAlert("virtualMicNotSelected"));
      const card = page.locator(".alert-card");
      await card.waitFor();
      await shot(page, "onboarding-alert-card");
      const id = await card.getAttribute("data-alert-id");
      await card.locator(".alert-card-actions button").last().click();
      await card.waitFor({ state: "detached" });
      assert.deepEqual((await sentArgs(page, "run_alert_action")).map((a) => a.request.alertId), [id]);
    }));
});

/** What lies at a point well below the cards' band, and where it is drawn in the next frame. */
const underPointer = (page) =>
  page.evaluate(async () => {
    await new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn)));
    const at = document.elementFromPoint(600, 420);
    return { text: at.textContent.slice(0, 40), top: Math.round(at.getBoundingClientRect().top) };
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
      // At the top right, below the drag strip, as wide as ever.
      const boxes = await cards.evaluateAll((all) => all.map((c) => c.getBoundingClientRect()).map((r) => ({ width: r.width, right: innerWidth - r.right })));
      assert.deepEqual(boxes, [{ width: 340, right: 16 }, { width: 340, right: 16 }]);
      assert.equal(Math.round((await cards.first().boundingBox()).y), 30);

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

  test("a card raised or cleared while the page is scrolled leaves the page where it is under the pointer", () =>
    withPage("/index.html?lang=de#/meetings", async (page) => {
      await page.setViewportSize({ width: 900, height: 600 });
      await route(page, "meetings");
      await page.locator('[data-key="sample-local"]').waitFor();
      const content = page.locator(".shell-content");
      await content.evaluate((c) => (c.scrollTop = 600));
      const before = await underPointer(page);
      const raise = (kind) => page.evaluate((k) => window.__qxMock.raiseAlert(k), kind);
      for (const [kind, count] of [["virtualMicNotSelected", 1], ["permissionMissing", 2]]) {
        await raise(kind);
        await page.waitForFunction((n) => document.querySelectorAll(".alert-card").length === n, count);
        assert.deepEqual(await underPointer(page), before, `${count} cards raised`);
      }
      // Both go: the page comes back to where it was before the first card.
      for (const [index, count] of [[1, 1], [0, 0]]) {
        await page.locator(".alert-card").first().locator(".alert-card-actions button").last().click();
        await page.waitForFunction((n) => document.querySelectorAll(".alert-card").length === n, count);
        assert.deepEqual(await underPointer(page), before, `down to ${count} cards (${index})`);
      }
      assert.equal(await content.evaluate((c) => c.scrollTop), 600);
    }));

  // No alert raised or cleared: the cards' text is laid out larger and then as before, as
  // when a font with other measures arrives.
  test("a card whose height changes while the page is scrolled leaves the page where it is under the pointer", () =>
    withPage("/index.html?lang=de#/meetings", async (page) => {
      await page.setViewportSize({ width: 900, height: 600 });
      await route(page, "meetings");
      await page.locator('[data-key="sample-local"]').waitFor();
      await page.evaluate(() => window.__qxMock.raiseAlert("echoDetected"));
      await page.locator(".alert-card").waitFor();
      const content = page.locator(".shell-content");
      await content.evaluate((c) => (c.scrollTop = 600));
      const before = await underPointer(page);
      for (const fontSize of ["22px", ""]) {
        const was = await page.locator(".alert-cards").evaluate((b) => b.getBoundingClientRect().height);
        await page.evaluate((size) => (document.querySelector(".alert-cards").style.fontSize = size), fontSize);
        await page.waitForFunction((h) => document.querySelector(".alert-cards").getBoundingClientRect().height !== h, was);
        assert.deepEqual(await underPointer(page), before, `font size "${fontSize}"`);
      }
      assert.equal(await content.evaluate((c) => c.scrollTop), 600);
    }));

  test("a card raised on a page opened from Home, where the cards are hidden, keeps that page still too", () =>
    withPage("/index.html?lang=de#/", async (page) => {
      await page.setViewportSize({ width: 900, height: 600 });
      await route(page, "home");
      await page.evaluate(() => window.__qxMock.raiseAlert("virtualMicNotSelected"));
      await emit(page, "app:navigate", "/meetings");
      await page.locator('[data-key="sample-local"]').waitFor();
      await page.locator(".alert-card").waitFor();
      const content = page.locator(".shell-content");
      await content.evaluate((c) => (c.scrollTop = 600));
      const before = await underPointer(page);
      await page.evaluate(() => window.__qxMock.raiseAlert("permissionMissing"));
      await page.waitForFunction(() => document.querySelectorAll(".alert-card").length === 2);
      assert.deepEqual(await underPointer(page), before);
    }));

  // Onboarding shows the cards above its guide too; in a short window the guide scrolls.
  test("a card raised while an onboarding step is scrolled leaves the step where it is under the pointer", () =>
    withPage("/index.html?lang=de&onboarding=1#/onboarding?step=permissions", async (page) => {
      await page.setViewportSize({ width: 400, height: 400 });
      await page.locator('[data-testid="onboarding"][data-step="permissions"]').waitFor();
      const scrolled = await page.evaluate(() => {
        const guide = document.querySelector(".onboarding");
        guide.scrollTop = 120;
        return guide.scrollTop;
      });
      assert.ok(scrolled > 0, "the step scrolls");
      const at = () =>
        page.evaluate(async () => {
          await new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn)));
          const found = document.elementFromPoint(200, 300);
          return { text: found.textContent.slice(0, 40), top: Math.round(found.getBoundingClientRect().top) };
        });
      const before = await at();
      await page.evaluate(() => window.__qxMock.raiseAlert("virtualMicNotSelected"));
      await page.locator(".alert-card").waitFor();
      assert.deepEqual(await at(), before);
    }));

  test("focus stays in the alert dialog while its action waits, whatever is pressed, and comes back to its first button", () =>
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
      // A press on the backdrop (over the sidebar's links) keeps the focus in the dialog too,
      // and neither Tab, Shift+Tab nor Enter then reaches the page behind.
      await page.mouse.click(40, 130);
      assert.equal(await focusInDialog(), true, "after a press on the backdrop");
      for (const key of ["Tab", "Tab", "Shift+Tab", "Enter"]) {
        await page.keyboard.press(key);
        assert.equal(await focusInDialog(), true, `after ${key}`);
      }
      assert.equal(await page.evaluate(() => location.hash), "#/meetings");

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

  test("a critical alert over an open dialog takes the focus and the presses; the dialog below stays as it was", () =>
    withPage("/index.html?lang=en#/settings/account", async (page) => {
      await page.locator(".settings-identity button").click();
      const below = page.locator(".sign-out-dialog");
      await below.waitFor();
      await page.evaluate(() => window.__qxMock.answer("run_alert_action", () => new Promise(() => {})));
      await page.evaluate(() => window.__qxMock.raiseAlert("virtualMicNotFed"));
      const alert = page.getByRole("alertdialog");
      await alert.waitFor();
      const focus = () => page.evaluate(() => (document.querySelector('[role="alertdialog"]').contains(document.activeElement) ? "alert" : document.activeElement?.textContent));
      await page.waitForFunction(() => document.querySelector('[role="alertdialog"]').contains(document.activeElement));
      // Still there a moment later: the dialog below does not take it back.
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      assert.equal(await focus(), "alert");
      // A press on the backdrop is the alert's (its dismiss action, which waits) and leaves
      // the dialog below open.
      await page.mouse.click(5, 300);
      await page.waitForFunction(() => window.__qxMock.sentCommands().some((c) => c.command === "run_alert_action"));
      assert.deepEqual((await sentArgs(page, "run_alert_action")).map((a) => a.request.action), ["dismiss"]);
      assert.equal(await below.count(), 1, "after a press on the backdrop");
      assert.equal(await focus(), "alert");
      // The alert goes: the focus is back in the dialog below.
      const id = await alert.locator("[data-alert-id]").getAttribute("data-alert-id");
      await emit(page, "app:alert-cleared", id);
      await alert.waitFor({ state: "detached" });
      assert.equal(await page.evaluate(() => document.querySelector(".sign-out-dialog").contains(document.activeElement)), true);
    }));
});
