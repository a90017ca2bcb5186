// The subtitle overlay and the tray page in headless Chromium against the browser
// preview: the overlay's subtitles, controls, text size, window height and accessibility
// looks; the tray page's menu, its sends and its entries. Screenshots are kept.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { emit, eventually, liveState, pageRunner, pauseClock, sentArgs, shot, subtitleLine as line, usePreviewBrowser } from "./harness.mjs";

const withPage = pageRunner(usePreviewBrowser("overlay-tray"));

const resizeCommand = "window:set_current_height_keeping_bottom";

const rows = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll(".subtitle-row")].map((row) => ({
      id: row.dataset.segmentId,
      row: row.dataset.row,
      target: row.querySelector(".subtitle-target")?.textContent ?? null,
      source: row.querySelector(".subtitle-source")?.textContent ?? null,
    })),
  );

const barHeight = (page) => page.evaluate(() => Math.ceil(document.querySelector(".overlay-bar").getBoundingClientRect().height));
/**
 * The heights asked for so far and the bar's height, once the newest request matches the
 * bar and `holds(heights)`: the page asks only after the bar has been laid out anew.
 */
async function heightsAskedFor(page, holds = () => true) {
  const read = async () => ({ heights: (await sentArgs(page, resizeCommand)).map((a) => a.height), bar: await barHeight(page) });
  const { heights, bar } = await eventually(read, (r) => r.heights.at(-1) === r.bar && holds(r.heights));
  assert.equal(heights.at(-1), bar);
  return heights;
}

describe("subtitle overlay", () => {
  test("shows the newest two lines of the running session as they come, and starts blank for a new session", () =>
    withPage("/overlay.html?lang=en&scene=mockup", async (page) => {
      await page.getByTestId("status").filter({ hasText: "Translating" }).waitFor();
      await page.locator(".subtitle-row").nth(1).waitFor();
      assert.deepEqual(
        (await rows(page)).map((r) => r.row),
        ["previous", "current"],
      );
      await shot(page, "overlay-live");

      await emit(page, "session:segment", { segment: line("late-1", 9_000_000, { stability: "partial", sourceText: "We should", targetText: "" }) });
      await page.locator('.subtitle-row[data-segment-id="late-1"]').waitFor();
      let shown = await rows(page);
      assert.deepEqual(shown.at(-1), { id: "late-1", row: "current", target: null, source: "We should…" });
      assert.equal(shown.length, 2);

      await emit(page, "session:segment", { segment: line("late-1", 9_000_000, { sourceText: "We should ship.", targetText: "我们应该发布。" }) });
      await page.locator('.subtitle-row[data-segment-id="late-1"] .subtitle-target').waitFor();
      shown = await rows(page);
      assert.deepEqual(shown.at(-1), { id: "late-1", row: "current", target: "我们应该发布。", source: "We should ship." });

      // A new session empties the lines.
      await emit(page, "session:state", await liveState(page, { startedAtUnixMs: Date.now() }));
      await page.getByTestId("subtitles-empty").filter({ hasText: "Waiting for someone to speak…" }).waitFor();
      assert.deepEqual(await rows(page), []);
    }));

  test("controls hide two seconds after the pointer leaves, on the page's clock", () =>
    withPage(
      "/overlay.html?lang=en&scene=mockup",
      async (page) => {
        await page.getByTestId("status").filter({ hasText: "Translating" }).waitFor();
        const bar = page.locator(".overlay-bar");
        await page.clock.pauseAt(Date.now() + 10_000);
        await bar.hover();
        assert.equal(await bar.getAttribute("data-controls"), "shown");
        await page.mouse.move(2, 2);
        await page.clock.runFor(1999);
        assert.equal(await bar.getAttribute("data-controls"), "shown");
        await page.clock.runFor(1);
        await page.waitForFunction(() => document.querySelector(".overlay-bar").dataset.controls === "hidden");
        assert.equal(await page.locator(".overlay-bottom").evaluate((e) => getComputedStyle(e).pointerEvents), "none");
        // The subtitles stay.
        assert.equal(await page.locator(".overlay-subtitles").evaluate((e) => getComputedStyle(e).opacity), "1");
        await bar.hover();
        await page.waitForFunction(() => document.querySelector(".overlay-bar").dataset.controls === "shown");
      },
      { clock: true },
    ));

  test("the text-size panel stores the scale that the subtitles follow", () =>
    withPage("/overlay.html?lang=en&scene=mockup&controls=shown", async (page) => {
      await page.locator(".subtitle-row").nth(1).waitFor();
      const target = page.locator('.subtitle-row[data-row="current"] .subtitle-target');
      assert.equal(await target.evaluate((e) => getComputedStyle(e).fontSize), "18px");
      await page.getByRole("button", { name: "Subtitle settings" }).click();
      const panel = page.getByRole("dialog", { name: "Subtitle settings" });
      await panel.waitFor();
      assert.equal(await panel.getByRole("radio", { name: "M" }).getAttribute("aria-checked"), "true");
      await panel.getByRole("radio", { name: "L" }).click();
      await page.waitForFunction(() => window.__qxMock.settings().overlay.fontScale === 1.2);
      assert.equal(await target.evaluate((e) => getComputedStyle(e).fontSize), "21.6px");
      assert.equal(await target.evaluate((e) => getComputedStyle(e).lineHeight), "32.4px");
      await panel.getByRole("switch", { name: "Hide while sharing the screen" }).click();
      await page.waitForFunction(() => window.__qxMock.settings().overlay.hideWhileScreenSharing === true);
      await shot(page, "overlay-text-size");
      await page.keyboard.press("Escape");
      await panel.waitFor({ state: "detached" });
      // The focus, on the panel's switch a moment ago, is back on the button that opened it.
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Subtitle settings");
    }));

  test("asks for a window as high as the bar, and a new one when the bar grows", () =>
    withPage("/overlay.html?lang=en&scene=mockup&native=1", async (page) => {
      await page.locator(".subtitle-row").nth(1).waitFor();
      const first = (await heightsAskedFor(page)).at(-1);

      await page.evaluate(() => window.__qxMock.raiseAlert("echoDetected"));
      await page.locator(".overlay-alerts .alert-card").waitFor();
      const heights = await heightsAskedFor(page, (asked) => asked.at(-1) !== first);
      assert.ok(heights.at(-1) > first && heights.at(-1) <= 340, `${first} → ${heights.at(-1)}`);
      // Only the newest line stays while the alert shows.
      assert.equal((await rows(page)).length, 1);
      await shot(page, "overlay-alert");
    }));

  test("applies the accessibility preferences to its surface", () =>
    withPage("/overlay.html?lang=en&scene=mockup&a11y=reduceTransparency", async (page) => {
      const bar = page.locator(".overlay-bar");
      await bar.waitFor();
      await page.waitForFunction(() => document.documentElement.classList.contains("reduce-transparency"));
      assert.equal(await bar.evaluate((e) => getComputedStyle(e).backgroundColor), "rgb(28, 28, 32)");
      await emit(page, "app:accessibility", { reduceTransparency: false, increaseContrast: true, reduceMotion: true });
      await page.waitForFunction(() => document.documentElement.classList.contains("increase-contrast"));
      assert.equal(await bar.evaluate((e) => getComputedStyle(e).borderTopWidth), "2px");
      assert.notEqual(await bar.evaluate((e) => getComputedStyle(e).backgroundColor), "rgb(28, 28, 32)");
      assert.equal(await page.locator(".overlay-top").evaluate((e) => getComputedStyle(e).transitionDuration), "0s");
      await shot(page, "overlay-contrast");
    }));

  test("an alert's hold-to-talk hint shows the default key before the settings arrive", () =>
    withPage(
      "/overlay.html?lang=en&scene=mockup",
      async (page) => {
        // The page's clock stands still, so no command is answered: the settings never come.
        await page.waitForFunction(() => window.__qxMock !== undefined);
        await emit(page, "app:alert", { id: "echo", kind: { kind: "echoDetected" }, severity: "warning", actions: [{ id: "dismiss", primary: true }], raisedAtUnixMs: 1 });
        const hint = page.locator(".overlay-alerts .alert-card-hint");
        await hint.waitFor();
        assert.equal(await hint.locator("kbd").textContent(), "⌥ Space");
        // Still in the language a page has before its settings.
        assert.equal(await page.getAttribute("html", "lang"), "zh-CN");
      },
      { clock: true, beforeLoad: (page) => pauseClock(page) },
    ));

  test("without a session it shows the idle text", () =>
    withPage("/overlay.html?lang=en&session=idle", async (page) => {
      await page.getByTestId("subtitles-empty").filter({ hasText: "Not translating" }).waitFor();
      assert.equal(await page.getByTestId("status").textContent(), "Not translating");
    }));
});

const menuSends = (page) => sentArgs(page, "set_tray_menu").then((list) => list.map((a) => a.request));
const entry = (menu, id) => {
  for (const item of menu.items) {
    if (item.kind !== "separator" && item.id === id) return item;
    if (item.kind === "submenu") {
      const inner = item.items.find((i) => i.kind !== "separator" && i.id === id);
      if (inner) return inner;
    }
  }
  return undefined;
};

/**
 * The newest menu sent, once `holds(menu)`: the page sends the menu just after it has
 * drawn it, so what the drawing shows can come a moment before the menu is sent.
 */
async function sentMenu(page, holds, what) {
  const menu = await eventually(async () => (await menuSends(page)).at(-1), (m) => m !== undefined && holds(m));
  assert.ok(menu !== undefined && holds(menu), `the menu sent shows ${what}: ${JSON.stringify(menu)}`);
  return menu;
}
const entryText = (id, text) => (menu) => entry(menu, id)?.text.includes(text) === true;

describe("tray page", () => {
  test("sends the menu when it changes and never an unchanged one", () =>
    withPage("/tray.html?lang=en&session=idle", async (page) => {
      await page.locator('[data-id="tray.status"]', { hasText: "Translation service is working" }).waitFor();
      await page.locator('[data-id="tray.meeting"]', { hasText: "in a call" }).waitFor();
      await shot(page, "tray-idle");
      const drawn = (menu) => entryText("tray.meeting", "in a call")(menu) && entryText("tray.mine", "中文")(menu);
      const last = await sentMenu(page, drawn, "what the page draws");
      const before = (await menuSends(page)).length;
      assert.equal(entry(last, "tray.mine").text, "I speak · 中文");

      // The same settings again and a refresh of the same data change nothing; then a real change.
      const settings = await page.evaluate(() => window.__qxMock.settings());
      await emit(page, "settings:changed", settings);
      await emit(page, "tray:opening");
      await emit(page, "settings:changed", { ...settings, languages: { mine: "ja", theirs: "en" } });
      await page.locator('[data-id="tray.mine"]', { hasText: "日本語" }).waitFor();
      await sentMenu(page, entryText("tray.mine", "日本語"), "日本語");
      const after = await menuSends(page);
      assert.equal(after.length, before + 1);
      assert.equal(entry(after.at(-1), "tray.mine").text, "I speak · 日本語");
    }));

  test("a failed start shows as the warning until a session under way takes its place", () =>
    withPage("/tray.html?lang=en&session=idle&update=mandatory", async (page) => {
      const failed = "This version is too old. Update to the latest version to translate.";
      await page.locator('[data-id="tray.start"]:not([disabled])').click();
      await page.locator('[data-id="tray.warning"]', { hasText: failed }).waitFor();
      await sentMenu(page, entryText("tray.warning", failed), "the failed start");

      // The application starts a session (from the main window, say): the warning goes.
      await emit(page, "session:state", await liveState(page));
      await page.locator('[data-id="tray.pause"]').waitFor();
      assert.equal(await page.locator('[data-id="tray.warning"]').count(), 0);
      const live = await sentMenu(page, (menu) => entry(menu, "tray.pause") !== undefined, "the session");
      assert.equal(entry(live, "tray.warning"), undefined);

      // And it does not come back when the session ends.
      await emit(page, "session:state", await liveState(page, { status: "idle", startedAtUnixMs: null }));
      await page.locator('[data-id="tray.start"]').waitFor();
      const idle = await sentMenu(page, (menu) => entry(menu, "tray.start") !== undefined, "no session");
      assert.equal(entry(idle, "tray.warning"), undefined);
      assert.equal(await page.locator('[data-id="tray.warning"]').count(), 0);
    }));

  test("the volume entries hold the current volume, and chosen entries are carried out", () =>
    withPage("/tray.html?lang=en&scene=mockup", async (page) => {
      await page.locator('[data-id="tray.volume"]').waitFor();
      await page.evaluate(() => window.__qxMock.clearSentCommands());
      await page.locator('[data-id="tray.volume"]').click();
      await page.locator('[data-id="tray.volume.50"]').click();
      assert.deepEqual(await sentArgs(page, "set_original_volume"), [{ percent: 50 }]);
      await page.locator('[data-id="tray.volume"]', { hasText: "Original 50%" }).waitFor();

      // A volume between the steps is listed among them, checked.
      await page.evaluate(() => window.__qxMock.clearSentCommands());
      await emit(page, "tray:selected", "tray.volume.30");
      await page.locator('[data-id="tray.volume"]', { hasText: "Original 30%" }).waitFor();
      let volume = entry(await sentMenu(page, entryText("tray.volume", "Original 30%"), "30%"), "tray.volume");
      assert.deepEqual(
        volume.items.map((i) => i.id),
        [0, 10, 20, 30, 50, 100].map((p) => `tray.volume.${p}`),
      );
      await emit(page, "session:state", await liveState(page, { channels: { originalVolumePercent: 25 } }));
      await page.locator('[data-id="tray.volume"]', { hasText: "Original 25%" }).waitFor();
      volume = entry(await sentMenu(page, entryText("tray.volume", "Original 25%"), "25%"), "tray.volume");
      assert.deepEqual(
        volume.items.map((i) => [i.id, i.checked]),
        [0, 10, 20, 25, 30, 50, 100].map((p) => [`tray.volume.${p}`, p === 25]),
      );

      // The microphone entry mutes, and the sent menu shows it unchecked with speak disabled.
      await page.locator('[data-id="tray.mic"]').click();
      await page.locator('[data-id="tray.mic"][aria-checked="false"]').waitFor();
      const muted = await sentMenu(page, (menu) => entry(menu, "tray.mic")?.checked === false, "microphone off");
      assert.equal(entry(muted, "tray.mic").checked, false);
      assert.equal(entry(muted, "tray.speak").enabled, false);
      await shot(page, "tray-live");

      await emit(page, "tray:selected", "tray.quit");
      await page.waitForFunction(() => document.documentElement.dataset.mockQuit === "true");
    }));
});
