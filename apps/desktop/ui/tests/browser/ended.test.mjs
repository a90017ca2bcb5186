// The ended page and the summary page in headless Chromium against the browser preview:
// server notes, notes being written, notes asked for and announced, a local recap,
// copying, and the ended page of a session ended in the preview with each way its notes
// can go. Screenshots are kept.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { eventually, pageRunner, pauseClock, sentArgs, shot, usePreviewBrowser } from "./harness.mjs";

const withPage = pageRunner(usePreviewBrowser("ended"));

const section = (page) => page.getByTestId("summary-section");
const kind = (page, value) => page.locator(`[data-testid="summary-section"][data-kind="${value}"]`).waitFor();

// A start away from Home, which would reopen the ended page an earlier test left.
const startPage = "/index.html?lang=en#/meetings";

/**
 * Goes to `route` of the main window once `install(page)` has set the application's answers
 * (see `__qxMock.answer`), so that the page loads the meeting with them.
 */
async function goWithAnswers(page, route, install) {
  await page.waitForFunction(() => window.__qxMock !== undefined);
  await page.evaluate(install);
  await page.evaluate((r) => (location.hash = r), route);
}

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

  test("notes not asked for: uploading, then the upload ends unannounced and the page says there are none", () =>
    withPage(
      startPage,
      async (page) => {
        // The application's answers for a meeting without recap while its upload runs
        // (state pending, uploading) and after it (state none); the end is not announced.
        await goWithAnswers(page, "#/meetings/sample-writing/ended", () => {
          window.__uploaded = false;
          const status = () => ({
            state: window.__uploaded ? "none" : "pending",
            error: null,
            synced: true,
            offline: false,
            otherAccount: false,
            uploading: !window.__uploaded,
          });
          window.__qxMock.answer("get_meeting", (args, preview) => {
            const detail = preview(args);
            detail.recap = null;
            detail.summaryStatus = status();
            detail.summary.summaryState = status().state;
            return detail;
          });
          window.__qxMock.answer("refresh_meeting_summary", status);
        });
        await kind(page, "uploading");
        assert.equal(await section(page).getByRole("status").textContent(), "Uploading…");

        await pauseClock(page);
        await page.evaluate(() => (window.__uploaded = true));
        const refreshes = async () => (await sentArgs(page, "refresh_meeting_summary")).length;
        const before = await refreshes();
        await page.clock.runFor(5_000);
        await kind(page, "none");
        assert.equal(await section(page).textContent(), "AI notesNo notes for this meeting.");
        assert.equal(await section(page).locator(".spinner").count(), 0);
        assert.equal(await refreshes(), before + 1);

        // Polling has stopped.
        await page.clock.runFor(30_000);
        assert.equal(await eventually(refreshes, (n) => n !== before + 1, 500), before + 1);
        await shot(page, "ended-none");
      },
      { clock: true },
    ));

  test("a to-do owner and notes the meeting has no name for", () =>
    withPage(startPage, async (page) => {
      await goWithAnswers(page, "#/meetings/sample-ready/ended", () =>
        window.__qxMock.answer("get_meeting", (args, preview) => {
          const detail = preview(args);
          detail.aiSummary.title = null;
          detail.aiSummary.actionItems[1].owner = { key: "spk-2", me: false, name: null };
          return detail;
        }),
      );
      await kind(page, "ready");
      const details = section(page).locator('[data-section="todos"] .summary-detail');
      assert.deepEqual(await details.allTextContents(), ["Me · Dec 18", "Them · next week"]);

      await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(page.url()).origin });
      await page.getByRole("button", { name: "Copy notes" }).click();
      await page.locator(".notice", { hasText: "Notes copied" }).waitFor();
      const markdown = await page.evaluate(() => navigator.clipboard.readText());
      assert.ok(markdown.includes("- [x] Book the pricing meeting — Them · next week"), markdown);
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
