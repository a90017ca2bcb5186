// Opens each of the three built pages in headless Chromium, running against the browser
// preview: the page fills its state from commands and events, applies the reply and the
// events, and changes its interface language without a reload, fetching only the new
// language's table.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { settlesTo, shotsDir, usePreviewBrowser } from "./harness.mjs";

const open = usePreviewBrowser("pages");

// Home's main button, which reads "start" while no session runs.
const homeShows = (page, text) => page.locator(".home-start", { hasText: text }).waitFor();

// Each page shows the session status and an alert in its own way.
const pages = [
  // The main window opens Home: without a session its main button starts one. The shell
  // also asks for the providers and the devices, and Home for what it lists (the playback
  // devices among them, for its Listen chip).
  {
    file: "/index.html",
    window: "main",
    status: "开始翻译",
    shellCommands: ["get_device_status", "get_provider_status", "get_permissions", "list_meeting_apps", "list_meetings", "list_open_action_items", "list_output_devices"],
    showsStatus: (page, status) => homeShows(page, status),
    // Home leaves alerts to its notice; the corner cards show on the other routes.
    async showsAlert(page) {
      await page.evaluate(() => {
        location.hash = "#/meetings";
      });
      await page.locator(".alert-card").first().waitFor();
    },
  },
  {
    file: "/overlay.html",
    window: "overlay",
    status: "翻译中",
    shellCommands: [],
    showsStatus: (page, status) => page.getByTestId("status").filter({ hasText: status }).waitFor(),
    showsAlert: (page) => page.locator(".overlay-alerts .alert-card").first().waitFor(),
  },
  // The tray page fetches the outside data of its menu and sends the menu.
  {
    file: "/tray.html",
    window: "tray",
    status: "翻译中",
    shellCommands: ["get_device_status", "get_provider_status", "list_meeting_apps", "set_tray_menu"],
    showsStatus: (page, status) => page.locator('[data-id="tray.status"]', { hasText: status }).waitFor(),
    showsAlert: (page) => page.locator('[data-id="tray.warning"]').waitFor(),
  },
];

// What every page fetches once its feeds are held.
const feedCommands = [
  "get_accessibility_prefs",
  "get_account",
  "get_active_alerts",
  "get_driver_status",
  "get_session_snapshot",
  "get_settings",
  "get_update_state",
];

// Announces a change of the interface language as the application would: the whole
// settings record with the new language.
const announceLanguage = (page, uiLanguage) =>
  page.evaluate((language) => {
    const settings = { ...window.__qxMock.settings(), uiLanguage: language };
    window.__qxMock.emit("settings:changed", settings);
  }, uiLanguage);

const rootClasses = (page) => page.evaluate(() => [...document.documentElement.classList].sort());

describe("pages in the browser preview", () => {
  for (const { file, window, status, shellCommands, showsStatus, showsAlert } of pages) {
    test(`${window}: fills its state, applies the preferences and their change event`, async () => {
      const { page, problems } = await open(`${file}?a11y=reduceTransparency`);
      try {
        assert.equal(await page.getAttribute("html", "data-window"), window);
        assert.equal(await page.title(), "Orvandelle");

        // The session status comes from the snapshot, in the default language.
        await showsStatus(page, status);
        // The views ask for their data when they mount, which can come just after the status shows.
        const sent = () => page.evaluate(() => [...new Set(window.__qxMock.sentCommands().map((c) => c.command))].sort());
        await settlesTo(sent, [...feedCommands, ...shellCommands].sort());

        // The reply of get_accessibility_prefs is applied to the root classes.
        await page.waitForFunction(() => document.documentElement.classList.contains("reduce-transparency"));
        assert.deepEqual(await rootClasses(page), ["preview", "reduce-transparency"]);

        // The event: the test sends it, the page applies it.
        const prefs = { reduceTransparency: false, increaseContrast: true, reduceMotion: true };
        await page.evaluate((p) => window.__qxMock.emit("app:accessibility", p), prefs);
        await page.waitForFunction(() => document.documentElement.classList.contains("increase-contrast"));
        assert.deepEqual(await rootClasses(page), ["increase-contrast", "preview", "reduce-motion"]);

        // An alert the application raises shows up.
        await page.evaluate(() => window.__qxMock.raiseAlert("echoDetected"));
        await showsAlert(page);

        await page.screenshot({ path: join(shotsDir, `${window}.png`) });
        assert.deepEqual(problems, []);
      } finally {
        await page.close();
      }
    });
  }

  test("a change of interface language re-renders without a reload, fetching only that table", async () => {
    const { page, problems, tables } = await open("/index.html");
    try {
      await homeShows(page, "开始翻译");
      // The default language and English are part of the shared script.
      assert.deepEqual(tables, []);
      assert.equal(await page.getAttribute("html", "lang"), "zh-CN");
      await page.evaluate(() => {
        window.__sameDocument = true;
      });
      tables.length = 0;

      await announceLanguage(page, "ja");
      await homeShows(page, "翻訳を開始");
      assert.equal(await page.getAttribute("html", "lang"), "ja");
      assert.equal(await page.evaluate(() => window.__sameDocument), true);
      assert.deepEqual(tables, ["ja"]);

      // Back to a language already loaded: nothing is fetched.
      await announceLanguage(page, "zh-CN");
      await homeShows(page, "开始翻译");
      assert.deepEqual(tables, ["ja"]);
      await page.screenshot({ path: join(shotsDir, "main-language.png") });
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
    }
  });

  // The tray page still sends its menu, in English.
  for (const { file, shows } of [
    { file: "/index.html", shows: (page) => homeShows(page, "Start translating") },
    {
      file: "/tray.html",
      shows: (page) =>
        page.waitForFunction(() =>
          window.__qxMock
            ?.sentCommands()
            .some((c) => c.command === "set_tray_menu" && c.args.request.items.some((i) => i.id === "tray.start" && i.text === "Start translating")),
        ),
    },
  ]) {
    test(`${file}: a language whose table cannot be loaded shows English`, async () => {
      const { page, problems } = await open(`${file}?lang=ja&session=idle`, {
        beforeLoad: (p) => p.route(/\/assets\/locales\//, (route) => route.abort()),
      });
      try {
        await shows(page);
        assert.equal(await page.getAttribute("html", "lang"), "en");
        // The failed request as the browser reports it, and the page's one line about it.
        const expected = [
          /^request failed: .*\/assets\/locales\/ja-[\w-]+\.js$/,
          /^error: Failed to load resource/,
          /^error: \[ui\] string table for ja unavailable; falling back to en/,
        ];
        assert.deepEqual(
          problems.map((p) => expected.findIndex((e) => e.test(p))).sort(),
          [0, 1, 2],
          problems.join("\n"),
        );
      } finally {
        await page.close();
      }
    });
  }

  test("the developer panel shows in the preview unless the URL asks for a clean page", async () => {
    const { page, problems } = await open("/index.html");
    try {
      await page.getByText("DEV", { exact: true }).waitFor();
      await page.close();
      const clean = await open("/index.html?clean");
      await homeShows(clean.page, "开始翻译");
      assert.equal(await clean.page.getByTestId("dev-panel").count(), 0);
      assert.deepEqual([...problems, ...clean.problems], []);
      await clean.page.close();
    } finally {
      if (!page.isClosed()) await page.close();
    }
  });
});
