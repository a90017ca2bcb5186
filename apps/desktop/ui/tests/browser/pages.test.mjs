// Opens each of the three built pages in headless Chromium, running against the browser
// preview: the page fills its state from commands and events, applies the reply and the
// events, and changes its interface language without a reload, fetching only the new
// language's table. Screenshots go to the artifacts folder ($QX_UI_ARTIFACTS_DIR, else
// build-artifacts/).
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { build } from "vite";
import { serveStatic } from "./static-server.mjs";

const uiRoot = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const artifacts = resolve(process.env.QX_UI_ARTIFACTS_DIR ?? join(uiRoot, "build-artifacts"));
const distDir = join(artifacts, "dist");
const shotsDir = join(artifacts, "screenshots");
const chromiumPath = process.env.QX_CHROMIUM ?? "/usr/bin/chromium";

// Keeps the browser off the network and away from any existing profile.
const chromiumFlags = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

let server;
let context;
let profileDir;

before(async () => {
  assert.ok(existsSync(chromiumPath), `Chromium not found at ${chromiumPath} (run scripts/setup)`);
  await build({
    configFile: join(uiRoot, "vite.config.ts"),
    logLevel: "warn",
    build: { outDir: distDir, emptyOutDir: true },
  });
  await mkdir(shotsDir, { recursive: true });
  server = await serveStatic(distDir);
  profileDir = await mkdtemp(join(tmpdir(), "qx-ui-chromium-"));
  context = await chromium.launchPersistentContext(profileDir, {
    executablePath: chromiumPath,
    headless: true,
    args: chromiumFlags,
    viewport: { width: 900, height: 560 },
    timeout: 30_000,
  });
  // Nothing but the local server: every other request fails the test.
  await context.route(
    (url) => url.origin !== server.origin,
    (route) => route.abort(),
  );
});

after(async () => {
  await context?.close();
  await server?.close();
  if (profileDir) await rm(profileDir, { recursive: true, force: true });
});

/** Opens a page and collects its console errors, page errors, failed requests and string-table requests. */
async function open(path) {
  const page = await context.newPage();
  const problems = [];
  const tables = [];
  page.on("request", (request) => {
    const match = /\/assets\/locales\/([A-Za-z-]+)-[\w-]+\.js$/.exec(new URL(request.url()).pathname);
    if (match) tables.push(match[1]);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error" || message.type() === "warning") problems.push(`${message.type()}: ${message.text()}`);
  });
  page.on("requestfailed", (request) => problems.push(`request failed: ${request.url()}`));
  await page.goto(`${server.origin}${path}`);
  return { page, problems, tables };
}

const pages = [
  { file: "/index.html", window: "main", status: "未在翻译" },
  { file: "/overlay.html", window: "overlay", status: "翻译中" },
  { file: "/tray.html", window: "tray", status: "翻译中" },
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
  for (const { file, window, status } of pages) {
    test(`${window}: fills its state, applies the preferences and their change event`, async () => {
      const { page, problems } = await open(`${file}?a11y=reduceTransparency`);
      try {
        assert.equal(await page.getAttribute("html", "data-window"), window);
        await page.getByTestId("window").filter({ hasText: window }).waitFor();
        assert.equal(await page.getByTestId("runtime").textContent(), "preview");
        assert.equal(await page.title(), "Orvandelle");

        // The session status comes from the snapshot, in the default language.
        await page.getByTestId("status").filter({ hasText: status }).waitFor();
        const sent = await page.evaluate(() => window.__qxMock.sentCommands().map((c) => c.command));
        assert.deepEqual([...new Set(sent)].sort(), feedCommands);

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
        await page.getByTestId("alerts").filter({ hasText: "echoDetected" }).waitFor();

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
      await page.getByTestId("status").filter({ hasText: "未在翻译" }).waitFor();
      assert.deepEqual([...tables].sort(), ["en", "zh-CN"]);
      assert.equal(await page.getAttribute("html", "lang"), "zh-CN");
      await page.evaluate(() => {
        window.__sameDocument = true;
      });
      tables.length = 0;

      await announceLanguage(page, "ja");
      await page.getByTestId("status").filter({ hasText: "翻訳していません" }).waitFor();
      assert.equal(await page.getAttribute("html", "lang"), "ja");
      assert.equal(await page.evaluate(() => window.__sameDocument), true);
      assert.deepEqual(tables, ["ja"]);

      // Back to a language already loaded: nothing is fetched.
      await announceLanguage(page, "zh-CN");
      await page.getByTestId("status").filter({ hasText: "未在翻译" }).waitFor();
      assert.deepEqual(tables, ["ja"]);
      await page.screenshot({ path: join(shotsDir, "main-language.png") });
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
    }
  });

  test("the developer panel shows in the preview unless the URL asks for a clean page", async () => {
    const { page, problems } = await open("/index.html");
    try {
      await page.getByText("DEV", { exact: true }).waitFor();
      await page.close();
      const clean = await open("/index.html?clean");
      await clean.page.getByTestId("status").filter({ hasText: "未在翻译" }).waitFor();
      assert.equal(await clean.page.getByTestId("dev-panel").count(), 0);
      assert.deepEqual([...problems, ...clean.problems], []);
      await clean.page.close();
    } finally {
      if (!page.isClosed()) await page.close();
    }
  });
});
