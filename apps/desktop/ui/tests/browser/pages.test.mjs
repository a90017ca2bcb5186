// Opens each of the three built pages in headless Chromium, running against the browser
// preview: the page sends a command, gets the reply, and receives an event that the
// test emits. Screenshots go to the artifacts folder ($QX_UI_ARTIFACTS_DIR, else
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

/** Opens a page and collects its console errors, page errors and requests that left the server. */
async function open(path) {
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error" || message.type() === "warning") problems.push(`${message.type()}: ${message.text()}`);
  });
  page.on("requestfailed", (request) => problems.push(`request failed: ${request.url()}`));
  await page.goto(`${server.origin}${path}`);
  return { page, problems };
}

const pages = [
  { file: "/index.html", window: "main" },
  { file: "/overlay.html", window: "overlay" },
  { file: "/tray.html", window: "tray" },
];

describe("pages in the browser preview", () => {
  for (const { file, window } of pages) {
    test(`${window}: invokes a command and receives an event`, async () => {
      const { page, problems } = await open(`${file}?a11y=reduceTransparency`);
      try {
        assert.equal(await page.getAttribute("html", "data-window"), window);
        await page.getByTestId("window").filter({ hasText: window }).waitFor();
        assert.equal(await page.getByTestId("runtime").textContent(), "preview");

        // The command: the page asked for the preferences and shows the reply.
        const reply = page.getByTestId("reply");
        await reply.filter({ hasText: "reduceTransparency" }).waitFor();
        assert.deepEqual(JSON.parse(await reply.textContent()), {
          reduceTransparency: true,
          increaseContrast: false,
          reduceMotion: false,
        });
        const sent = await page.evaluate(() => window.__qxMock.sentCommands());
        assert.ok(
          sent.some((c) => c.command === "get_accessibility_prefs"),
          `commands sent: ${JSON.stringify(sent)}`,
        );

        // The event: the test emits it, the page shows it and applies it.
        const prefs = { reduceTransparency: false, increaseContrast: true, reduceMotion: true };
        await page.evaluate((p) => window.__qxMock.emit("app:accessibility", p), prefs);
        const event = page.getByTestId("event");
        await event.filter({ hasText: "increaseContrast" }).waitFor();
        assert.deepEqual(JSON.parse(await event.textContent()), prefs);
        const classes = await page.evaluate(() => [...document.documentElement.classList].sort());
        assert.deepEqual(classes, ["increase-contrast", "preview", "reduce-motion"]);

        await page.screenshot({ path: join(shotsDir, `${window}.png`) });
        assert.deepEqual(problems, []);
      } finally {
        await page.close();
      }
    });
  }
});
