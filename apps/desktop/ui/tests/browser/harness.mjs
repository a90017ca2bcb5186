// Shared set-up of the browser tests: builds the pages, serves them on 127.0.0.1 and
// drives them in headless Chromium against the browser preview. Each test file gets its
// own build folder under the artifacts folder ($QX_UI_ARTIFACTS_DIR, else
// build-artifacts/); screenshots go to its screenshots/ folder.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";
import { isDeepStrictEqual } from "node:util";
import { chromium } from "playwright-core";
import { build } from "vite";
import { serveStatic } from "./static-server.mjs";

const uiRoot = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const artifacts = resolve(process.env.QX_UI_ARTIFACTS_DIR ?? join(uiRoot, "build-artifacts"));
export const shotsDir = join(artifacts, "screenshots");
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

/**
 * Registers the before/after hooks of a test file (`name` names its build folder) and
 * returns `open(path, { beforeLoad })`, which opens a page (after `beforeLoad(page)`, when
 * given) and collects its console errors and warnings, page errors, failed requests and
 * string-table requests.
 */
export function usePreviewBrowser(name) {
  const distDir = join(artifacts, name === "pages" ? "dist" : `dist-${name}`);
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

  return async function open(path, { beforeLoad } = {}) {
    const page = await context.newPage();
    // For what must be in place before the page's scripts run (a fake clock).
    if (beforeLoad) await beforeLoad(page);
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
  };
}

/** Keeps a screenshot of the page under the screenshots folder. */
export const shot = (page, name) => page.screenshot({ path: join(shotsDir, `${name}.png`) });

/** A signed-in account state as the application sends it. */
export const signedIn = {
  status: "signedIn",
  signedOutReason: null,
  signIn: null,
  signInError: null,
  account: { userId: "user-1", name: "Lin Chen", email: "lin@example.com", avatarUrl: null, signInMethods: ["email"] },
  refreshedAtMs: 1,
  thisRunOnly: false,
};

/** A subtitle line as the application sends it. */
export function subtitleLine(id, startMs, change = {}) {
  return {
    id,
    stream: "them",
    speaker: { id: "spk-1", label: null },
    sourceLang: "en",
    targetLang: "zh",
    sourceText: "",
    targetText: "",
    polishedTarget: null,
    stability: "final",
    startMs,
    endMs: null,
    glossaryHits: [],
    spoken: false,
    ...change,
  };
}

/** Sends an event to the page as the application would. */
export const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__qxMock.emit(e, p), [event, payload]);

/**
 * A live session's state as the application would announce it, built from the preview's
 * settings; `change.channels` changes single channel fields.
 */
export async function liveState(page, { channels = {}, ...change } = {}) {
  // The preview's runtime loads apart from the page, which can draw before it is there.
  await page.waitForFunction(() => window.__qxMock !== undefined);
  const settings = await page.evaluate(() => window.__qxMock.settings());
  const provider = (kind) => ({ kind, status: "streaming", provider: "openai", lastError: null });
  return {
    status: "live",
    meeting: { bundleId: "us.zoom.xos", name: "Zoom", pid: 4242, inCall: true, callStartedAtUnixMs: null, isBrowser: false, producingAudio: true },
    languages: settings.languages,
    channels: { ...settings.defaultChannels, ...channels },
    them: provider("them"),
    me: provider("me"),
    overlayVisible: true,
    saveTranscript: true,
    startedAtUnixMs: Date.now() - 60_000,
    lastError: null,
    ...change,
  };
}

/** The arguments of every `command` the page has sent, oldest first. */
export const sentArgs = (page, command) =>
  page.evaluate((c) => window.__qxMock.sentCommands().filter((s) => s.command === c).map((s) => s.args), command);

/**
 * Returns `withPage(path, body, options)`: opens a page with `open`, runs the body, checks
 * that nothing went wrong on the page, and closes it. With `{ clock: true }` the page runs
 * on Playwright's clock (see `pauseClock`); the clock belongs to the browser context, so
 * it flows again afterwards, whatever the body did with it.
 */
export function pageRunner(open) {
  return async function withPage(path, body, { clock = false, ...options } = {}) {
    const { beforeLoad } = options;
    const install = clock
      ? async (page) => {
          await page.clock.install();
          if (beforeLoad) await beforeLoad(page);
        }
      : beforeLoad;
    const { page, problems } = await open(path, { ...options, beforeLoad: install });
    try {
      await body(page);
      assert.deepEqual(problems, []);
    } finally {
      if (clock && !page.isClosed()) await page.clock.resume();
      await page.close();
    }
  };
}

/**
 * Stops the page's clock (installed with the `clock` option), a second ahead of the page's
 * own time, so that what the page times is measured in its time rather than in how fast
 * this machine answers; `page.clock.runFor` then moves it on, `page.clock.resume()` lets it
 * flow again. What falls due on the way still runs.
 */
export async function pauseClock(page) {
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 1000);
}

/**
 * Reads `read()` until `holds(value)` or `timeoutMs` have gone, and returns the last value
 * read: for what the page does in its effects, a moment after the render that a test
 * waits for. The caller asserts on the value, so one that never comes fails with it.
 */
export async function eventually(read, holds, timeoutMs = 20_000) {
  const deadline = Date.now() + timeoutMs;
  let value = await read();
  while (!holds(value) && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 25));
    value = await read();
  }
  return value;
}

/** Reads `read()` until it deep-equals `expected` (see `eventually`), then asserts it. */
export async function settlesTo(read, expected, message) {
  assert.deepEqual(await eventually(read, (value) => isDeepStrictEqual(value, expected)), expected, message);
}
