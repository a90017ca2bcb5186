// Home in headless Chromium against the browser preview: the setup checklist of a first
// run, starting a session with the proposed web meeting, follow-ups and recent meetings,
// the language sides with their channels and the Listen chip's playback devices, and a
// mandatory update. Screenshots are kept.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { liveState, pageRunner, sentArgs, shot, usePreviewBrowser } from "./harness.mjs";

const withPage = pageRunner(usePreviewBrowser("home"));

describe("home", () => {
  test("a first run shows the setup checklist; allowing audio access leaves the virtual microphone notice", () =>
    withPage("/index.html?lang=en&setup=1#/", async (page) => {
      const setup = page.getByTestId("home-setup");
      await setup.waitFor();
      assert.equal(await setup.locator("h2").textContent(), "Setup steps left: 2");
      assert.equal(await page.locator(".home-footer").getByText("Finish setup to start translating.").count(), 1);
      assert.equal(await page.getByRole("button", { name: /Start translating/ }).isDisabled(), true);
      const allow = setup.locator('[data-step="permissions"] button');
      assert.equal(await allow.getAttribute("class"), "primary");
      assert.equal(await setup.locator('[data-step="virtualMic"] button').getAttribute("class"), "secondary");
      await shot(page, "home-setup");

      await allow.click();
      // After onboarding only missing permissions keep the checklist; the missing driver becomes the notice.
      await setup.waitFor({ state: "detached" });
      assert.deepEqual(await sentArgs(page, "request_permission"), [{ kind: "systemAudio" }]);
      const notice = page.locator('.home-notice[data-notice="virtualMicNotInstalled"]');
      await notice.waitFor();
      assert.equal(await notice.getAttribute("role"), "status");
      await notice.getByRole("button", { name: "How to fix it" }).click();
      await page.waitForFunction(() => location.hash === "#/onboarding?step=device");
    }));

  test("the proposed web meeting, follow-ups and recent meetings; starting opens the live view", () =>
    withPage("/index.html?lang=en&meeting=web#/", async (page) => {
      const meeting = page.getByTestId("home-meeting");
      await meeting.locator("h2").waitFor();
      assert.equal(await meeting.getAttribute("data-app"), "com.google.Chrome");
      assert.match(await meeting.locator("h2").textContent(), /web meeting/);
      assert.match(await meeting.locator(".home-meeting-status").textContent(), /In a call · 12 min · sound from other tabs is included/);

      const todos = page.locator(".home-todos li");
      await todos.first().waitFor();
      assert.equal(await todos.count(), 4);
      const recent = page.locator("[data-recent]");
      await recent.first().waitFor();
      assert.deepEqual(await recent.evaluateAll((links) => links.map((a) => a.dataset.recent)), ["sample-writing", "sample-ready", "sample-skipped"]);
      await shot(page, "home-web");

      const first = await todos.first().getAttribute("data-todo");
      await todos.first().locator("input").click();
      await page.locator(`[data-todo="${first}"]`).waitFor({ state: "detached" });
      const [meetingId, index] = first.split(":");
      assert.deepEqual(await sentArgs(page, "set_action_item_done"), [{ request: { meetingId, index: Number(index), done: true } }]);

      // The supported-apps dialog: the running browser is a pressed button, the others plain text.
      await page.getByRole("button", { name: "Change" }).click();
      await page.getByRole("menuitem", { name: /^Supported apps \(\d+\)/ }).click();
      const dialog = page.getByRole("dialog", { name: "Supported apps" });
      await dialog.waitFor();
      assert.equal(await dialog.locator('[data-app-key="chrome"] button').getAttribute("aria-pressed"), "true");
      assert.equal(await dialog.locator('[data-app-key="zoom"] button').count(), 0);
      await shot(page, "home-supported-apps");
      await dialog.getByRole("button", { name: /Chrome/ }).click();
      await dialog.waitFor({ state: "detached" });

      const before = await page.evaluate(() => window.__qxMock.settings().languages);
      await page.getByRole("button", { name: /Start translating/ }).click();
      await page.waitForFunction(() => location.hash === "#/live");
      const [start] = await sentArgs(page, "start_session");
      assert.equal(start.request.meetingBundleId, "com.google.Chrome");
      assert.deepEqual(start.request.languages, before);
    }));

  test("the language sides carry their captions and channels; the Listen chip chooses the playback device", () =>
    withPage("/index.html?lang=en#/", async (page) => {
      const mine = page.locator('.home-side[data-side="mine"]');
      const theirs = page.locator('.home-side[data-side="theirs"]');
      await theirs.locator('[data-control="listen"]').waitFor();
      // Visible captions over the language buttons; Speak under mine, Listen under theirs, Subtitles in the footer.
      assert.equal(await mine.getByText("I speak", { exact: true }).isVisible(), true);
      assert.equal(await theirs.getByText("They speak", { exact: true }).isVisible(), true);
      assert.equal(await mine.locator('[data-control="speak"]').count(), 1);
      assert.equal(await page.locator('.home-footer [data-control="subtitles"]').count(), 1);
      const channels = page.getByRole("group", { name: "Translation channels" });
      assert.equal(await channels.locator("[data-control]").count(), 3);

      // Each language button opens a picker named for its side.
      for (const [side, button, picker] of [
        [mine, "I speak: 中文", "Language I speak"],
        [theirs, "They speak: English", "Language they speak"],
      ]) {
        await side.getByRole("button", { name: button }).click();
        await page.getByRole("dialog", { name: picker }).waitFor();
        await page.keyboard.press("Escape");
        await page.getByRole("dialog", { name: picker }).waitFor({ state: "detached" });
      }

      const listen = theirs.locator('[data-control="listen"]');
      const entries = () =>
        page.getByRole("menu").locator(".menu-item").evaluateAll((items) => items.map((i) => [i.dataset.id, i.querySelector(".menu-item-label").textContent, i.querySelector(".menu-item-mark") !== null]));
      const before = (await sentArgs(page, "list_output_devices")).length;
      await listen.click();
      assert.deepEqual(await entries(), [
        ["system", "Same as system (MacBook Pro Speakers)", true],
        ["builtin-speakers", "MacBook Pro Speakers", false],
        ["headphones", "AirPods Pro", false],
        ["off", "Off", false],
      ]);
      // Opening the menu loads the devices again.
      assert.equal((await sentArgs(page, "list_output_devices")).length, before + 1);
      await shot(page, "home-listen-menu");
      await page.getByRole("menuitem", { name: "Off" }).click();
      await page.locator('[data-control="listen"]', { hasText: "Listen · Off" }).waitFor();

      // With Listen off, choosing a device turns it on and keeps the device.
      await listen.click();
      assert.deepEqual((await entries()).map(([id, , checked]) => [id, checked]), [
        ["system", false],
        ["builtin-speakers", false],
        ["headphones", false],
        ["off", true],
      ]);
      await page.getByRole("menuitem", { name: "AirPods Pro" }).click();
      await page.locator('[data-control="listen"]', { hasText: "Listen · AirPods Pro" }).waitFor();
      const settings = await page.evaluate(() => window.__qxMock.settings());
      assert.equal(settings.defaultChannels.listen, true);
      assert.equal(settings.listenOutputDevice, "headphones");
      await shot(page, "home-sides");
    }));

  // The application publishes "starting", then idle with the failure as `lastError`, and
  // its reply comes on another channel: before, between or after those events.
  for (const [order, timeline] of [
    ["after both events", { starting: 0, idle: 40, reply: 80 }],
    ["before both events", { starting: 40, idle: 80, reply: 0 }],
    ["between the events", { starting: 0, idle: 80, reply: 40 }],
    ["before both events, which come together", { starting: 40, idle: 40, reply: 0 }],
  ]) {
    test(`a start that fails after "starting", its reply ${order}: Home shows the failure with its text`, () =>
      withPage("/index.html?lang=en#/", async (page) => {
        await page.getByRole("button", { name: /Start translating/ }).waitFor();
        const starting = await liveState(page, { status: "starting", startedAtUnixMs: null, overlayVisible: false });
        const failure = { code: "translation.unavailable", message: "the meter refused the session" };
        const idle = { ...starting, status: "idle", lastError: failure, them: { ...starting.them, status: "off" } };
        await page.evaluate(
          ([states, failure, at]) => {
            const later = (ms, fn) => new Promise((resolve) => setTimeout(() => resolve(fn()), ms));
            window.__qxMock.answer("start_session", () => {
              void later(at.starting, () => window.__qxMock.emit("session:state", states[0]));
              void later(at.idle, () => window.__qxMock.emit("session:state", states[1]));
              return later(at.reply, () => Promise.reject(failure));
            });
          },
          [[starting, idle], failure, timeline],
        );
        await page.getByRole("button", { name: /Start translating/ }).click();
        // The window went to the live view at "starting" and comes back Home.
        await page.waitForFunction(() => location.hash === "#/" && document.querySelector(".home-notice") !== null);
        const notice = page.locator('.home-notice[data-notice="startFailed"]');
        await notice.waitFor();
        assert.equal(await notice.getAttribute("role"), "alert");
        assert.match(await notice.textContent(), /Can't reach the account service\. Check your connection and try again\./);
        assert.equal(await page.getByRole("button", { name: /Start translating/ }).isEnabled(), true);
        // It stays until it is dismissed (or the next start).
        await page.waitForTimeout(600);
        assert.equal(await notice.count(), 1);
        await notice.getByRole("button", { name: "Close" }).click();
        await notice.waitFor({ state: "detached" });
      }));
  }

  // The sidebar takes 232 px: at 800 px the column has about 570, at 900 px about 670.
  for (const [width, stacked] of [
    [800, true],
    [900, false],
  ]) {
    test(`follow-ups and recent meetings in a ${width} px window: ${stacked ? "stacked" : "side by side"}, by the column's width`, () =>
      withPage("/index.html?lang=en#/", async (page) => {
        await page.setViewportSize({ width, height: 700 });
        await page.locator("[data-recent]").first().waitFor();
        const column = await page.getByTestId("home-view").evaluate((e) => e.getBoundingClientRect().width);
        assert.equal(column <= 639, stacked, `column ${column} px`);
        const [todos, recent] = await Promise.all([".home-todos", ".home-recent"].map((css) => page.locator(css).boundingBox()));
        assert.equal(recent.y >= todos.y + todos.height, stacked, JSON.stringify({ todos, recent }));
      }));
  }

  test("a mandatory update replaces the start button and shows its notice", () =>
    withPage("/index.html?lang=en&update=mandatory#/", async (page) => {
      const notice = page.locator('.home-notice[data-notice="update"]');
      await notice.waitFor();
      assert.match(await notice.textContent(), /^Update required\. This version is no longer supported\. Update to 0\.2\.0/);
      assert.equal(await notice.getAttribute("role"), "status");
      await shot(page, "home-update");
      await page.getByRole("button", { name: "Update now" }).click();
      await page.waitForFunction(() => location.hash === "#/settings/update");
    }));
});
