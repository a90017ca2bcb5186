// The settings view, the settings' account section and the update notices in headless
// Chromium against the browser preview: each setting written through its command, the
// shortcut recorder, withdrawing voice consent, signing out from settings, the update
// banner and block. Screenshots are kept, and frozen (scene=mockup) shots of every page.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { pageRunner, sentArgs, settlesTo, shot, usePreviewBrowser } from "./harness.mjs";

const withPage = pageRunner(usePreviewBrowser("settings"));

const settingsAt = (section, extra = "") => `/index.html?lang=en${extra}#/settings/${section}`;
const row = (page, name) => page.locator(`[data-row="${name}"]`);
const lastSaved = async (page) => (await sentArgs(page, "update_settings")).at(-1)?.settings;
const view = (page) => page.locator(".settings-view");

describe("settings sections", () => {
  test("aliases open their section; glossary goes to the glossary; anything else opens General", () =>
    withPage(settingsAt("voice"), async (page) => {
      await page.locator('.settings-view[data-section="speak"]').waitFor();
      assert.equal(await page.locator(".settings-nav-entry.active").textContent(), "Speak");
      for (const [segment, section] of [
        ["update", "about"],
        ["xyz", "general"],
        ["permissions", "devices"],
      ]) {
        await page.evaluate((s) => (location.hash = `#/settings/${s}`), segment);
        await page.locator(`.settings-view[data-section="${section}"]`).waitFor();
      }
      await page.evaluate(() => (location.hash = "#/settings/glossary"));
      await page.locator('[data-route="glossary"]').waitFor();
    }));

  const cases = [
    {
      name: "listen on by default",
      section: "listen",
      act: (page) => page.getByRole("switch", { name: "Listen" }).first().click(),
      check: (s) => s.defaultChannels.listen === false,
    },
    {
      name: "original volume",
      section: "listen",
      act: (page) => page.getByRole("slider").first().fill("55"),
      check: (s) => s.defaultChannels.originalVolumePercent === 55,
    },
    {
      name: "output device",
      section: "listen",
      act: (page) => page.locator("select").first().selectOption("headphones"),
      check: (s) => s.listenOutputDevice === "headphones",
    },
    {
      name: "speak mode",
      section: "speak",
      act: (page) => page.getByRole("radio", { name: "Always on" }).click(),
      check: (s) => s.defaultChannels.speakMode === "continuous",
    },
    {
      name: "overlay policy",
      section: "subtitles",
      act: (page) => page.locator('input[name="overlay-policy"]').nth(2).check(),
      check: (s) => s.overlayPolicy === "never",
    },
    {
      name: "font scale",
      section: "subtitles",
      act: (page) => page.getByRole("slider").fill("1.4"),
      check: (s) => s.overlay.fontScale === 1.4,
    },
    {
      name: "auto-hide",
      section: "subtitles",
      act: (page) => page.locator("select").selectOption("0"),
      check: (s) => s.overlay.autoHideControlsMs === 0,
    },
    {
      name: "save transcripts",
      section: "records",
      act: (page) => page.getByRole("switch").first().click(),
      check: (s) => s.saveTranscripts === false,
    },
    {
      name: "interface language",
      section: "general",
      act: (page) => page.locator("select").selectOption("de"),
      check: (s) => s.uiLanguage === "de",
    },
  ];

  test("each control writes the settings through update_settings", () =>
    withPage(settingsAt("general"), async (page) => {
      await page.locator(".settings-view").waitFor();
      await shot(page, "settings-general");
      for (const { name, section, act, check } of cases) {
        await page.evaluate((s) => (location.hash = `#/settings/${s}`), section);
        await page.locator(`.settings-view[data-section="${section}"] .settings-group`).first().waitFor();
        if (section === "listen" || section === "subtitles") await shot(page, `settings-${section}`);
        const before = (await sentArgs(page, "update_settings")).length;
        await act(page);
        await page.waitForFunction((n) => window.__qxMock.sentCommands().filter((c) => c.command === "update_settings").length > n, before);
        assert.ok(check(await lastSaved(page)), name);
      }
    }));
});

describe("shortcut recorder", () => {
  test("records a shortcut with the shortcuts suspended, refuses a duplicate, Escape cancels", () =>
    withPage(settingsAt("hotkeys"), async (page) => {
      const recorder = page.locator('.hotkey-recorder[data-action="toggleSession"]');
      await recorder.waitFor();
      await shot(page, "settings-hotkeys");
      await recorder.locator(".hotkey-button").click();
      await page.locator('.hotkey-recorder[data-recording="true"]').waitFor();
      assert.deepEqual(await sentArgs(page, "suspend_hotkeys"), [{ suspended: true }]);
      await page.keyboard.press("Shift+KeyA");
      await recorder.getByText("Add Control, Option or Command").waitFor();
      await page.keyboard.press("Control+Shift+KeyA");
      await page.locator('.hotkey-recorder[data-action="toggleSession"][data-recording="false"]').waitFor();
      assert.deepEqual(await sentArgs(page, "set_hotkey"), [{ request: { action: "toggleSession", shortcut: "Ctrl+Shift+A" } }]);
      assert.deepEqual((await sentArgs(page, "suspend_hotkeys")).at(-1), { suspended: false });
      await recorder.getByRole("button", { name: "Reset" }).waitFor();

      const pause = page.locator('.hotkey-recorder[data-action="pause"]');
      await pause.locator(".hotkey-button").click();
      await page.keyboard.press("Control+Alt+KeyM");
      await pause.getByText("Already used for “Mute or unmute the microphone”").waitFor();
      assert.equal(await pause.getAttribute("data-recording"), "true");
      await shot(page, "settings-hotkeys-duplicate");
      await page.keyboard.press("Escape");
      await page.locator('.hotkey-recorder[data-action="pause"][data-recording="false"]').waitFor();
      assert.equal((await sentArgs(page, "set_hotkey")).length, 1);
      assert.deepEqual((await sentArgs(page, "suspend_hotkeys")).at(-1), { suspended: false });

      await recorder.getByRole("button", { name: "Reset" }).click();
      await page.waitForFunction(() => document.querySelector('.hotkey-recorder[data-action="toggleSession"] .link-button') === null);
      assert.deepEqual((await sentArgs(page, "set_hotkey")).at(-1), { request: { action: "toggleSession", shortcut: null } });
    }));
  test("a refused shortcut shows the refusal and keeps recording; leaving the page gives the shortcuts back", () =>
    withPage(settingsAt("hotkeys"), async (page) => {
      const overlay = page.locator('.hotkey-recorder[data-action="toggleOverlay"]');
      await overlay.locator(".hotkey-button").click();
      await page.keyboard.press("Meta+Space");
      await overlay.getByText("Another app or the system uses this combination. Try another one.").waitFor();
      assert.equal(await overlay.getAttribute("data-recording"), "true");
      assert.deepEqual(await sentArgs(page, "set_hotkey"), [{ request: { action: "toggleOverlay", shortcut: "Super+Space" } }]);
      await page.keyboard.press("Control+Insert");
      await overlay.getByText("This key can’t be a shortcut").waitFor();
      await page.evaluate(() => (location.hash = "#/glossary"));
      await page.locator('[data-route="glossary"]').waitFor();
      // Given back as the recorder goes, which can come just after the new route shows.
      await settlesTo(() => sentArgs(page, "suspend_hotkeys"), [{ suspended: true }, { suspended: false }]);
    }));

  test("a dialog that takes the focus while recording ends the recording: its keys go to the dialog", () =>
    withPage(settingsAt("hotkeys"), async (page) => {
      const recorder = page.locator('.hotkey-recorder[data-action="toggleSession"]');
      await recorder.locator(".hotkey-button").click();
      await page.locator('.hotkey-recorder[data-recording="true"]').waitFor();
      await page.evaluate(() => window.__qxMock.raiseAlert("translationStopped"));
      const dialog = page.getByRole("alertdialog");
      await dialog.waitFor();
      await page.locator('.hotkey-recorder[data-action="toggleSession"][data-recording="false"]').waitFor();
      assert.deepEqual((await sentArgs(page, "suspend_hotkeys")).at(-1), { suspended: false });
      // Escape is the dialog's: it runs the alert's dismiss action.
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      assert.deepEqual((await sentArgs(page, "run_alert_action")).map((a) => a.request.action), ["dismiss"]);
      assert.deepEqual(await sentArgs(page, "set_hotkey"), []);
    }));
});

describe("voice consent", () => {
  test("consent from the address turns the voice on; withdrawing turns it off and removes the row", () =>
    withPage(settingsAt("speak?consent=1"), async (page) => {
      const dialog = page.getByRole("dialog");
      await dialog.waitFor();
      await dialog.getByRole("checkbox").check();
      await dialog.locator('[data-control="agree"]').click();
      await row(page, "consent").waitFor();
      assert.equal(await page.getByRole("switch", { name: "Use my voice" }).getAttribute("aria-checked"), "true");
      const saved = await lastSaved(page);
      assert.equal(saved.voiceCloneEnabled, true);
      assert.equal(typeof saved.voiceCloneConsentUnixMs, "number");
      await shot(page, "settings-speak-consented");
      await row(page, "consent").getByRole("button").click();
      await page.locator(".notice").first().waitFor();
      await row(page, "consent").waitFor({ state: "detached" });
      assert.equal(await page.getByRole("switch", { name: "Use my voice" }).getAttribute("aria-checked"), "false");
      const withdrawn = await lastSaved(page);
      assert.equal(withdrawn.voiceCloneEnabled, false);
      assert.equal(withdrawn.voiceCloneConsentUnixMs, null);
    }));
});

describe("account section", () => {
  test("identity, devices page and service; signing out shows the sign-in screen", () =>
    withPage(settingsAt("account"), async (page) => {
      const section = page.getByTestId("settings-account");
      await section.waitFor();
      assert.match(await section.textContent(), /Lin Chen/);
      assert.match(await section.locator(".settings-identity .settings-row-hint").textContent(), /^lin@example\.com · Signed in with email$/);
      await shot(page, "settings-account");
      await section.getByRole("button", { name: "Manage devices" }).click();
      await page.waitForFunction(() => window.__qxMock.sentCommands().some((c) => c.command === "open_account_page"));
      assert.deepEqual(await sentArgs(page, "open_account_page"), [{ page: "devices" }]);
      await section.getByRole("button", { name: "Sign out" }).click();
      await page.locator(".sign-out-dialog").getByRole("button", { name: "Sign out" }).click();
      await page.getByTestId("sign-in-start").waitFor();
      assert.deepEqual(await sentArgs(page, "sign_out"), [{ request: { deleteLocalData: false } }]);
    }));
});

describe("update notices", () => {
  test("a ready update: the banner restarts; the block offers the restart", () =>
    withPage("/index.html?lang=en&update=ready#/settings/update", async (page) => {
      const banner = page.getByTestId("update-banner");
      await banner.waitFor();
      assert.equal(await banner.getAttribute("data-kind"), "ready");
      assert.match(await page.getByTestId("update-hint").textContent(), /Version 0\.2\.0 is downloaded.* · Restart to finish updating/);
      assert.match(await page.getByTestId("update-section").textContent(), /What's new.*Faster subtitles\./);
      await shot(page, "settings-about-update-ready");
      await banner.getByRole("button", { name: "Restart to update" }).click();
      await page.waitForFunction(() => window.__qxMock.sentCommands().some((c) => c.command === "install_update"));
    }));

  test("during a session the ready update waits and the restart button is disabled", () =>
    withPage("/index.html?lang=en&update=ready&session=live#/settings/about", async (page) => {
      const banner = page.getByTestId("update-banner");
      await banner.getByText("Installs after translation ends").waitFor();
      assert.equal(await banner.getByRole("button").count(), 0);
      await page.getByRole("button", { name: "Restart and update" }).waitFor();
      assert.equal(await page.getByRole("button", { name: "Restart and update" }).isDisabled(), true);
      assert.match(await page.getByTestId("update-hint").textContent(), /Restart after translation ends$/);
    }));

  test("a mandatory update that is ready offers the restart as a required notice", () =>
    withPage("/index.html?lang=en&update=mandatory#/", async (page) => {
      const banner = page.getByTestId("update-banner");
      await banner.waitFor();
      assert.equal(await banner.getAttribute("role"), "alert");
      assert.equal(await banner.getAttribute("data-kind"), "required");
      await banner.getByRole("button", { name: "Restart to update" }).waitFor();
      await shot(page, "update-banner-required");
    }));

  test("a driver to reinstall: the banner leads to About, which reinstalls it", () =>
    withPage("/index.html?lang=en&update=driver#/", async (page) => {
      const banner = page.getByTestId("update-banner");
      await banner.waitFor();
      assert.equal(await banner.getAttribute("role"), "status");
      await banner.getByRole("link", { name: "Reinstall" }).click();
      await page.locator('.settings-view[data-section="about"]').waitFor();
      const driverRow = page.locator('[data-row="driver"]');
      assert.match(await driverRow.textContent(), /Installed: 1\.0\.0 · included with the app: 1\.1\.0 A newer version is included\./);
      await shot(page, "settings-about-driver");
      await driverRow.getByRole("button", { name: "Reinstall" }).click();
      await page.getByText("The virtual microphone was updated").waitFor();
      assert.equal((await sentArgs(page, "install_virtual_mic")).length, 1);
      await page.waitForFunction(() => window.__qxMock.sentCommands().filter((c) => c.command === "get_driver_status").length >= 2);
      await banner.waitFor({ state: "detached" });
      assert.equal(await page.locator('[data-row="driver"]').getByRole("button").count(), 0);
    }));

  test("a download in progress shows its percentage and blocks checking", () =>
    withPage("/index.html?lang=en&update=available#/settings/about", async (page) => {
      await page.getByTestId("update-hint").getByText(/Downloading 0\.2\.0… \d+%/).waitFor();
      assert.equal(await page.getByRole("button", { name: "Check for updates" }).isDisabled(), true);
    }));
});

describe("frozen preview", () => {
  const pages = [
    ["mockup-home", "/index.html?lang=en&scene=mockup&clean#/"],
    ["mockup-live", "/index.html?lang=en&scene=mockup&session=live&clean#/live"],
    ["mockup-meetings", "/index.html?lang=en&scene=mockup&clean#/meetings"],
    ["mockup-ended", "/index.html?lang=en&scene=mockup&clean#/meetings/sample-ready/ended"],
    ["mockup-summary", "/index.html?lang=en&scene=mockup&clean#/meetings/sample-ready/summary"],
    ["mockup-glossary", "/index.html?lang=en&scene=mockup&clean#/glossary"],
    ["mockup-settings", "/index.html?lang=en&scene=mockup&clean#/settings/subtitles"],
    ["mockup-onboarding", "/index.html?lang=en&scene=mockup&onboarding=1&clean#/onboarding"],
    ["mockup-sign-in", "/index.html?lang=en&scene=mockup&account=signedOut&clean#/"],
    ["mockup-overlay", "/overlay.html?lang=en&scene=mockup&clean"],
    ["mockup-tray", "/tray.html?lang=en&scene=mockup&clean"],
  ];
  test("every page renders frozen, without the developer panel", async () => {
    for (const [name, path] of pages) {
      await withPage(path, async (page) => {
        await page.locator("#root > *").first().waitFor();
        await page.waitForTimeout(400);
        assert.equal(await page.getByRole("button", { name: "DEV", exact: true }).count(), 0, name);
        await shot(page, name);
      });
    }
  });
});
