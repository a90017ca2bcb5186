// The meetings list and a meeting's page in headless Chromium against the browser
// preview: search, a long list held in a window with the scroll position kept, jumping
// to a line, the transcript's search and the side column. Screenshots are kept.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { pageRunner, pauseClock, sentArgs, shot, usePreviewBrowser } from "./harness.mjs";

const withPage = pageRunner(usePreviewBrowser("meetings"));

const listRequests = (page) => sentArgs(page, "list_meetings").then((all) => all.map((a) => a.request));
// How long the search text rests before it is searched, in the page's time.
const searchDelayMs = 250;
const rowKeys = (page) => page.locator("[data-key]").evaluateAll((rows) => rows.map((r) => r.dataset.key));

/**
 * Waits until the page has sent more than `count` requests of `command` and the list is
 * idle with their rows in: it shows other rows than `keys`, and loads nothing. (The list
 * shows that it loads only a moment after the request went out.)
 */
async function waitForRequests(page, command, count, keys) {
  await page.waitForFunction(([c, n]) => window.__qxMock.sentCommands().filter((s) => s.command === c).length > n, [command, count]);
  await page.waitForFunction(
    (before) =>
      [...document.querySelectorAll("[data-key]")].map((r) => r.dataset.key).join("\n") !== before &&
      !document.querySelector(".list-edge button[disabled]"),
    keys.join("\n"),
  );
}

describe("meetings list", () => {
  test("day groups with badges, and a quickly typed search sends one request", () =>
    withPage(
      "/index.html?lang=en#/meetings",
      async (page) => {
        await page.locator('[data-key="sample-ready"]').waitFor();
        const groups = await page.locator(".meetings-group").evaluateAll((all) =>
          all.map((g) => ({ group: g.dataset.group, count: g.querySelector(".meetings-count")?.textContent ?? null, rows: g.querySelectorAll("[data-key]").length })),
        );
        const order = ["today", "yesterday", "week", "earlier"];
        assert.deepEqual(groups.map((g) => g.group), order.filter((o) => groups.some((g) => g.group === o)));
        // Every group shows its count but the last, below which more meetings can be loaded.
        assert.deepEqual(groups.map((g) => g.count), groups.map((g, i) => (i === groups.length - 1 ? null : String(g.rows))));
        assert.equal(await page.locator('[data-key="sample-ready"] .summary-badge').textContent(), "Notes");
        assert.equal(await page.locator('[data-key="sample-writing"] .summary-badge').textContent(), "Writing notes");
        assert.equal(await page.locator('[data-key="sample-local"] .summary-badge').count(), 0);
        await shot(page, "meetings-list");

        await page.evaluate(() => window.__qxMock.clearSentCommands());
        // Typed within the page's search delay whatever this machine's speed: its clock stands still meanwhile.
        await pauseClock(page);
        await page.getByRole("searchbox", { name: "Search meetings" }).pressSequentially("  launch", { delay: 30 });
        await page.clock.runFor(searchDelayMs - 1);
        assert.deepEqual(await listRequests(page), []);
        await page.clock.runFor(1);
        await page.clock.resume();
        await page.waitForFunction(() => document.querySelectorAll("[data-key]").length === 1);
        assert.deepEqual(await listRequests(page), [{ offset: 0, limit: 50, search: "launch" }]);
        assert.deepEqual(await rowKeys(page), ["sample-ready"]);

        await page.getByRole("searchbox", { name: "Search meetings" }).fill("nothing like this");
        await page.getByText("No meetings match your search.").waitFor();
        await page.getByRole("searchbox", { name: "Search meetings" }).fill("");
        await page.locator('[data-key="sample-writing"]').waitFor();
        await page.locator('[data-key="sample-ready"]').click();
        await page.waitForFunction(() => location.hash === "#/meetings/sample-ready");
      },
      { clock: true },
    ));

  test("scrolling far holds at most 300 meetings, and going back keeps the row in place", () =>
    withPage("/index.html?lang=en#/meetings", async (page) => {
      await page.locator('[data-key="sample-ready"]').waitFor();
      const scroller = page.locator(".shell-content");
      for (let i = 0; i < 6; i += 1) {
        const sent = (await listRequests(page)).length;
        const shown = await rowKeys(page);
        await scroller.evaluate((el) => el.scrollTo({ top: el.scrollHeight, behavior: "instant" }));
        await waitForRequests(page, "list_meetings", sent, shown);
      }
      const keys = await rowKeys(page);
      assert.ok(keys.length <= 300, `${keys.length} rows`);
      assert.ok(!keys.includes("sample-writing"), "the first rows were dropped");
      assert.deepEqual((await listRequests(page)).at(-1), { offset: 300, limit: 50, search: null });

      const sent = (await listRequests(page)).length;
      const shown = await rowKeys(page);
      const before = await scroller.evaluate((el) => {
        el.scrollTo({ top: 0, behavior: "instant" });
        const row = el.querySelector("[data-key]");
        return { key: row.dataset.key, top: row.getBoundingClientRect().top };
      });
      await waitForRequests(page, "list_meetings", sent, shown);
      assert.deepEqual((await listRequests(page)).at(-1), { offset: 0, limit: 50, search: null });
      await page.locator('[data-key="sample-writing"]').waitFor({ state: "attached" });
      const after = await page.locator(`[data-key="${before.key}"]`).evaluate((row) => row.getBoundingClientRect().top);
      assert.ok(Math.abs(after - before.top) <= 2, `the row moved from ${before.top} to ${after}`);
      assert.ok((await rowKeys(page)).length <= 300);
    }));
});

describe("meeting page", () => {
  test("?at= loads the line's page at once, marks the line and centres it; the side column shows notes and terms", () =>
    withPage("/index.html?lang=en#/meetings/sample-ready?at=1500000", async (page) => {
      const focused = page.locator('.transcript-row[data-focused="true"]');
      await focused.waitFor();
      assert.equal(await focused.getAttribute("data-start"), "1500000");
      // The line's page by time, then the page above it, named by its first line and uncounted.
      const requests = (await sentArgs(page, "list_meeting_segments")).map((a) => a.request);
      assert.equal(requests[0].at, 1500000);
      assert.equal(requests.length, 2);
      assert.equal(requests[1].before, await page.locator(".transcript-row").nth(100).getAttribute("data-key"));
      assert.equal(requests[1].count, false);
      const centred = await focused.evaluate((row) => {
        const box = row.getBoundingClientRect();
        const view = document.querySelector(".shell-content").getBoundingClientRect();
        return Math.abs(box.top + box.height / 2 - (view.top + view.height / 2));
      });
      assert.ok(centred < 40, `${centred}px from the centre`);
      await page.locator('[data-testid="summary-section"][data-form="column"]').waitFor();
      assert.match(await page.locator(".meeting-hits").textContent(), /launch → 发布/);
      assert.match(await page.locator(".meeting-meta").textContent(), /Zoom · .* · 62 min · .* · 2 speakers/);
      await shot(page, "meeting-jump");
    }));

  test("an ?at= that matches no line shows the page from that time with no line marked", () =>
    withPage("/index.html?lang=en#/meetings/sample-ready?at=600001", async (page) => {
      await page.locator(".transcript-row").first().waitFor();
      await page.waitForFunction(() => window.__qxMock.sentCommands().filter((s) => s.command === "list_meeting_segments").length >= 2);
      await page.waitForTimeout(300);
      const requests = (await sentArgs(page, "list_meeting_segments")).map((a) => a.request);
      assert.equal(requests[0].at, 600001);
      assert.ok(requests.slice(1).every((r) => r.count === false && (r.after ?? r.before) !== undefined));
      assert.equal(await page.locator('.transcript-row[data-focused="true"]').count(), 0);
    }));

  test("search and speaker filter, a single-language view, export and delete", () =>
    withPage("/index.html?lang=en#/meetings/sample-ready", async (page) => {
      await page.locator(".transcript-row").first().waitFor();
      await page.getByRole("searchbox", { name: "Search the transcript" }).fill("pricing");
      await page.waitForFunction(() => {
        const rows = [...document.querySelectorAll(".transcript-row")];
        return rows.length > 0 && rows.every((r) => r.textContent.includes("pricing"));
      });
      await page.getByRole("combobox", { name: "Speaker" }).selectOption({ label: "Me" });
      await page.waitForFunction(() => document.querySelector(".transcript-row .transcript-speaker")?.textContent === "Me" && [...document.querySelectorAll(".transcript-speaker")].every((s) => s.textContent === "Me"));
      assert.deepEqual((await sentArgs(page, "list_meeting_segments")).at(-1).request, { meetingId: "sample-ready", offset: 0, limit: 100, search: "pricing", speaker: "me" });
      await shot(page, "meeting-search");

      await page.getByRole("combobox", { name: "View" }).selectOption({ index: 2 });
      const text = await page.locator(".transcript-row .transcript-text").first().textContent();
      assert.match(text, /^Line \d+: let's go over the pricing\.$/);

      await page.getByRole("button", { name: "Export" }).click();
      await page.getByRole("menuitem", { name: /Markdown/ }).click();
      await page.locator(".notice", { hasText: "Exported" }).waitFor();
      assert.deepEqual(await sentArgs(page, "export_meeting"), [{ request: { id: "sample-ready", format: "markdown" } }]);

      await page.getByRole("button", { name: "Delete meeting" }).click();
      await page.getByRole("dialog", { name: "Delete this meeting?" }).getByRole("button", { name: "Delete" }).click();
      await page.waitForFunction(() => location.hash === "#/meetings");
      await page.locator('[data-key="sample-writing"]').waitFor();
      assert.equal(await page.locator('[data-key="sample-ready"]').count(), 0);
    }));

  test("Tab passes by what the clipped notes cut off: the clip never scrolls, and all the notes are one link away", () =>
    withPage("/index.html?lang=en#/meetings/sample-ready", async (page) => {
      await page.setViewportSize({ width: 820, height: 600 });
      const clip = page.locator('.summary-clip[data-overflows="true"]');
      await clip.waitFor();
      await page.locator(".transcript-row").first().waitFor();
      await page.locator(".meeting-back").focus();
      const stops = [];
      for (let i = 0; i < 80 && stops.at(-1)?.full !== true; i += 1) {
        await page.keyboard.press("Tab");
        stops.push(
          await clip.evaluate((box) => {
            const focused = document.activeElement;
            const cut = box.contains(focused) && focused.getBoundingClientRect().bottom > box.getBoundingClientRect().bottom + 0.5;
            return { scrollTop: box.scrollTop, cut, full: focused.classList.contains("summary-view-full") };
          }),
        );
      }
      assert.equal(stops.at(-1)?.full, true, "Tab reaches the link to all the notes");
      assert.deepEqual(stops.filter((s) => s.scrollTop !== 0 || s.cut), []);
    }));

  test("an unknown meeting shows the back link and the error", () =>
    withPage("/index.html?lang=en#/meetings/nope", async (page) => {
      await page.getByRole("alert").waitFor();
      assert.match(await page.getByRole("alert").textContent(), /Couldn't open this meeting/);
      assert.equal(await page.locator(".meeting-back").getAttribute("href"), "#/meetings");
    }));
});
