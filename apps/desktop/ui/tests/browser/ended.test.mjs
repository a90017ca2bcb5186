// The ended page and the summary page in headless Chromium against the browser preview:
// server notes, notes being written, notes asked for and announced, a local recap,
// copying, and the ended page of a session ended in the preview with each way its notes
// can go. Screenshots are kept.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { pageRunner, pauseClock, sentArgs, shot, usePreviewBrowser } from "./harness.mjs";

const withPage = pageRunner(usePreviewBrowser("ended"));

const section = (page) => page.getByTestId("summary-section");
const kind = (page, value) => page.locator(`[data-testid="summary-section"][data-kind="${value}"]`).waitFor();

describe("ended page", () => {
  test("server notes with the meeting's facts, and a copy as Markdown", () =>
    withPage("/index.html?lang=en#/meetings/sample-ready/ended", async (page) => {
      await kind(page, "ready");
      assert.equal(await page.locator("h1").textContent(), "Launch plan review");
      assert.equal(await page.locator('[data-stat="duration"] dd').getAttribute("aria-label"), "1 h 02 min");
      assert.equal(await page.locator('[data-stat="lines"] dd').getAttribute("aria-label"), "1,248 lines");
      assert.equal(await section(page).locator('[data-section="decisions"] li').count(), 2);
      await shot(page, "ended-ready");

      await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(page.url()).origin });
      await page.getByRole("button", { name: "Copy notes" }).click();
      await page.locator(".notice", { hasText: "Notes copied" }).waitFor();
      const markdown = await page.evaluate(() => navigator.clipboard.readText());
      assert.ok(markdown.startsWith("# Launch plan review\n\n"), markdown);
      assert.ok(markdown.includes("- Pricing of the team plan (Open)"), markdown);

      await page.getByRole("link", { name: "View transcript" }).click();
      await page.waitForFunction(() => location.hash === "#/meetings/sample-ready");
    }));

  test("notes being written, then asked for on a short meeting and announced when written", () =>
    withPage("/index.html?lang=en#/meetings/sample-writing/ended", async (page) => {
      await kind(page, "generating");
      await shot(page, "ended-generating");
      await page.goto(page.url().replace("sample-writing", "sample-skipped"));
      await kind(page, "skipped");
      assert.equal(await page.locator('[data-stat="duration"] dd').getAttribute("aria-label"), "1 min 05 s");
      await page.getByRole("button", { name: "Write notes" }).click();
      await kind(page, "generating");
      assert.deepEqual(await sentArgs(page, "request_meeting_summary"), [{ id: "sample-skipped" }]);
      await kind(page, "ready");
      await page.getByRole("button", { name: "Copy notes" }).waitFor();
    }));

  test("a meeting kept on this computer shows its recap, and its to-dos can be ticked", () =>
    withPage("/index.html?lang=en#/meetings/sample-local/summary", async (page) => {
      await kind(page, "ready");
      assert.equal(await page.getByRole("button", { name: "Copy notes" }).count(), 0);
      assert.equal(await page.locator(".ended-back").getAttribute("href"), "#/meetings/sample-local");
      const first = section(page).locator('[data-section="todos"] input').first();
      await first.check();
      await page.waitForFunction(() => window.__qxMock.sentCommands().some((c) => c.command === "set_action_item_done"));
      assert.deepEqual(await sentArgs(page, "set_action_item_done"), [{ request: { meetingId: "sample-local", index: 0, done: true } }]);
      await shot(page, "summary-local");
    }));

  test("an unknown meeting shows the back link and the error", () =>
    withPage("/index.html?lang=en#/meetings/nope/ended", async (page) => {
      await page.getByRole("alert").waitFor();
      assert.match(await page.getByRole("alert").textContent(), /Couldn't open this meeting/);
      assert.equal(await page.locator(".ended-back").getAttribute("href"), "#/");
    }));
});

describe("ended page of a session ended in the preview", () => {
  // The preview's summary option, the view its notes show first and the one they show
  // once the simulated server is done (ready notes come after 9 s, a failure after 6 s).
  const outcomes = [
    ["ready", "generating", "ready"],
    ["failed", "generating", "failed"],
    ["pending", "generating", "generating"],
    ["skipped", "skipped", "skipped"],
    ["offline", "offline", "offline"],
    ["uploading", "uploading", "uploading"],
    ["otherAccount", "otherAccount", "otherAccount"],
    ["notSynced", "notSynced", "notSynced"],
  ];
  for (const [summary, first, last] of outcomes) {
    test(`ending the session opens the new meeting's ended page; summary=${summary} shows ${first}, then ${last}`, () =>
      withPage(
        `/index.html?lang=en&session=live&scene=mockup&clean&summary=${summary}#/live`,
        async (page) => {
          await page.locator('[data-control="end"]').click();
          await page.waitForFunction(() => location.hash === "#/meetings/recorded-1/ended");
          await kind(page, first);
          // The sample session's four lines with one other speaker and the user.
          assert.equal(await page.locator("h1").textContent(), "Zoom 会议");
          assert.equal(await page.locator('[data-stat="lines"] dd').getAttribute("aria-label"), "4 lines");
          assert.equal(await page.locator('[data-stat="speakers"] dd').getAttribute("aria-label"), "2");

          await pauseClock(page);
          await page.clock.runFor(10_000);
          await page.clock.resume();
          await kind(page, last);
          await shot(page, `ended-session-${summary}`);
          // The browser profile is shared by the tests: leave no remembered ended page behind.
          await page.evaluate(() => localStorage.clear());
        },
        { clock: true },
      ));
  }
});
