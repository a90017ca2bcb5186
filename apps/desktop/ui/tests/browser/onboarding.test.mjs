// The first-run guide in headless Chromium against the browser preview: each step, the
// step routing without new history entries, the connect tab chosen from the running
// meeting app, and finishing. Screenshots are kept.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { emit, pageRunner, pauseClock, sentArgs as sent, shot, usePreviewBrowser } from "./harness.mjs";

const withPage = pageRunner(usePreviewBrowser("onboarding"));

const step = (page, id) => page.locator(`[data-testid="onboarding"][data-step="${id}"]`).waitFor();


describe("first run", () => {
  test("walks through the steps, replacing the address instead of adding history", () =>
    withPage("/index.html?lang=en&onboarding=1&setup=1#/meetings", async (page) => {
      await step(page, "permissions");
      assert.equal(await page.locator(".sidebar").count(), 0);
      assert.equal(await page.locator(".back-link").count(), 0);
      const systemAudio = page.getByTestId("permission-systemAudio");
      await systemAudio.getByRole("button", { name: "Allow" }).waitFor();
      await shot(page, "onboarding-permissions");
      await systemAudio.getByRole("button", { name: "Allow" }).click();
      await systemAudio.getByText("Allowed").waitFor();

      const entries = await page.evaluate(() => history.length);
      await page.getByRole("button", { name: "Continue" }).click();
      await step(page, "device");
      assert.equal(await page.evaluate(() => location.hash), "#/onboarding?step=device");
      await page.getByRole("button", { name: "Back" }).click();
      await step(page, "permissions");
      assert.equal(await page.evaluate(() => location.hash), "#/onboarding?step=permissions");
      assert.equal(await page.evaluate(() => history.length), entries);

      await page.getByRole("button", { name: "Continue" }).click();
      await step(page, "device");
      await page.locator('[data-testid="device-state"][data-state="missing"]').waitFor();
      await shot(page, "onboarding-device");
      await page.getByRole("button", { name: "Install" }).click();
      await page.locator('[data-testid="device-state"][data-state="installed"]').waitFor();
      const [install] = await sent(page, "install_virtual_mic");
      assert.equal(install.prompt, "Orvandelle wants to install the virtual microphone “Orvandelle Mic”.");

      await page.getByRole("button", { name: "Continue" }).click();
      await step(page, "languages");
      await page.getByRole("button", { name: "Swap languages" }).click();
      await page.locator(".onboarding-steps li", { hasText: "English ⇄ 中文" }).waitFor();
      await shot(page, "onboarding-languages");

      await page.getByRole("button", { name: "Continue" }).click();
      await step(page, "try");
      await shot(page, "onboarding-try");

      await page.getByRole("button", { name: "Continue" }).click();
      await step(page, "connect");
      await page.locator('[data-testid="connect-state"][data-state="waiting"]').waitFor();
      await shot(page, "onboarding-connect");

      await page.getByRole("button", { name: "Done" }).click();
      await page.waitForFunction(() => location.hash === "#/");
      await page.locator(".sidebar").waitFor();
      const saved = await page.evaluate(() => window.__qxMock.settings());
      assert.equal(saved.onboardingDone, true);
      assert.deepEqual(saved.languages, { mine: "en", theirs: "zh" });
    }));

  test("Later on any step finishes", () =>
    withPage("/index.html?lang=en&onboarding=1#/onboarding?step=languages", async (page) => {
      await step(page, "languages");
      await page.getByRole("button", { name: "Later" }).click();
      await page.waitForFunction(() => location.hash === "#/");
      assert.equal((await page.evaluate(() => window.__qxMock.settings())).onboardingDone, true);
    }));
});

describe("single steps", () => {
  const tabs = [
    ["app", "zoom"],
    ["web", "meet"],
  ];
  for (const [meeting, tab] of tabs) {
    test(`connect: a ${meeting} meeting preselects ${tab}, and the microphone in use is seen`, () =>
      withPage(`/index.html?lang=en&meeting=${meeting}#/onboarding?step=connect`, async (page) => {
        await page.locator(`[data-testid="connect-panel"][data-tab="${tab}"]`).waitFor();
        assert.equal(await page.getByRole("tab", { selected: true }).count(), 1);
        await page.locator('[data-testid="connect-state"][data-state="connected"]').waitFor();
        assert.equal(await page.locator('[data-testid="connect-panel"] li strong').first().textContent(), "Orvandelle Mic");
        await shot(page, `onboarding-connect-${tab}`);
      }));
  }

  test("opened with onboarding done, a back link returns where the user came from", () =>
    withPage("/index.html?lang=en#/glossary", async (page) => {
      await page.locator('[data-testid="route"][data-route="glossary"]').waitFor();
      await emit(page, "app:navigate", "/onboarding?step=device");
      await step(page, "device");
      await page.getByRole("button", { name: "Continue" }).click();
      await step(page, "languages");
      await page.getByRole("link", { name: "Back" }).click();
      await page.waitForFunction(() => location.hash === "#/glossary");
    }));

  test("try-out: holding the button sends push-to-talk and shows the new line of the user's voice", () =>
    withPage(
      "/index.html?lang=en&session=live#/onboarding?step=try",
      async (page) => {
        await step(page, "try");
        const hold = page.getByTestId("try-hold");
        await hold.focus();
        // Held for 600 ms of the page's time (a line needs half a second), however slowly this machine answers.
        await pauseClock(page);
        await page.keyboard.down("Space");
        await page.clock.runFor(600);
        await page.getByRole("button", { name: "Listening…" }).waitFor();
        // The simulated user speaks while holding: the meter lights.
        assert.ok((await page.locator('.onboarding-try .level-meter-bar[data-lit="true"]').count()) > 0);
        await page.keyboard.up("Space");
        await page.clock.resume();
        await page.getByRole("button", { name: "Hold to talk" }).waitFor();
        const presses = (await sent(page, "set_push_to_talk")).map((a) => a.pressed);
        assert.deepEqual(presses, [true, false]);
        await page.locator('[data-testid="try-result"] .try-translation').waitFor();
        await shot(page, "onboarding-try-result");
      },
      { clock: true },
    ));
});
