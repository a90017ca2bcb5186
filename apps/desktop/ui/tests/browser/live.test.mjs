// The live view in headless Chromium against the browser preview: both sides' subtitles
// with system lines and glossary terms, the drawn window of the stream, the page forms by
// width, every control's command, and the overlay policy "never". Screenshots are kept.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { emit, liveState, pageRunner, pauseClock, sentArgs, shot, subtitleLine, usePreviewBrowser } from "./harness.mjs";

const withPage = pageRunner(usePreviewBrowser("live"));

// A running sample session that adds no lines of its own, in English.
const livePage = "/index.html?lang=en&session=live&scene=mockup&clean#/live";
const sidebarWidth = 232;
// A press at least this long is a hold (the page's time, in milliseconds).
const holdThresholdMs = 300;
// How long the live view stays after its session ended, in the page's time.
const leaveLiveDelayMs = 400;
// How long the balance slider rests before its volume is sent.
const volumeDebounceMs = 120;

const stream = (page) => page.getByRole("log");
const control = (page, name) => page.locator(`[data-control="${name}"]`);
const clearSent = (page) => page.evaluate(() => window.__qxMock.clearSentCommands());
const sentNames = (page) => page.evaluate(() => window.__qxMock.sentCommands().map((c) => c.command));

/**
 * Returns to the live view once the shell has stopped meaning to leave it: a session that
 * ended keeps the live view only for the leave delay. The page runs on its test clock.
 */
async function backToLiveAfterTheShellLeftIt(page) {
  await pauseClock(page);
  await page.clock.runFor(leaveLiveDelayMs + 100);
  await page.clock.resume();
  await page.evaluate(() => (location.hash = "#/live"));
}

/** Opens the live page with the live page itself `width` px wide (the sidebar shows from 560 px of window). */
async function setPageWidth(page, width) {
  await page.setViewportSize({ width: width < 560 ? width : width + sidebarWidth, height: 600 });
  await page.waitForFunction((w) => Math.round(document.querySelector('[data-testid="live-view"]')?.getBoundingClientRect().width ?? -1) === w, width);
}

const segment = (id, startMs, change = {}) =>
  subtitleLine(id, startMs, { speaker: { id: "spk-9", label: null }, sourceText: `line ${id}`, targetText: `第 ${id} 行`, ...change });

describe("subtitles", () => {
  test("both sides with speaker names, glossary terms, the notes' term counts and the system lines", () =>
    withPage(livePage, async (page) => {
      await setPageWidth(page, 900);
      await page.locator('[data-testid="live-view"][data-form="wide"]').waitFor();
      await stream(page).locator(".live-row").nth(3).waitFor();

      // The others' lines and the user's own bubble.
      assert.equal(await stream(page).locator('.live-row[data-stream="them"]').count(), 3);
      const own = stream(page).locator(".live-row.own");
      assert.equal(await own.count(), 1);
      assert.equal(await own.locator(".live-row-speaker").textContent(), "Me");
      assert.equal(await stream(page).locator('.live-row[data-stream="them"] .live-row-speaker').first().textContent(), "Speaker 1");
      assert.equal(await stream(page).locator(".live-row-original").first().textContent(), "Let's go over the launch plan for next quarter.");

      // Glossary terms inside the translations, and the notes listing each with its count.
      assert.equal(await stream(page).locator('.glossary-term[data-term-id="term-launch"]').textContent(), "发布计划");
      assert.equal(await own.locator('.glossary-term[data-term-id="term-friday"]').textContent(), "Friday");
      const terms = page.locator('.live-notes [data-section="terms"] li');
      await terms.first().waitFor();
      assert.deepEqual(await terms.locator(".live-term-label").allTextContents(), ["launch plan → 发布计划", "beta → 测试版", "周五 → Friday"]);
      assert.equal(await terms.first().getAttribute("title"), "1 times");
      assert.equal(await page.locator(".live-header").getByText("2 speakers").count(), 1);

      // A term seen twice moves up; a partial line shows the speaking mark and "…".
      await emit(page, "session:segment", {
        segment: segment("p1", 10_000, {
          stability: "partial",
          sourceText: "About the beta",
          targetText: "关于测试版",
          glossaryHits: [{ termId: "term-beta", start: 2, end: 5 }],
        }),
      });
      await page.waitForFunction(() => document.querySelector(".live-notes li")?.dataset.termId === "term-beta");
      const partial = stream(page).locator('.live-row[data-stability="partial"]');
      await partial.getByRole("img", { name: "Speaking" }).waitFor();
      assert.equal(await partial.locator(".live-row-original").textContent(), "About the beta…");

      // Pause and resume twice: four system lines, in time order, after the lines before them.
      for (let i = 0; i < 2; i += 1) {
        await control(page, "pause").click();
        await stream(page).locator('.live-system-row[data-event="paused"]').nth(i).waitFor();
        await control(page, "pause").click();
        await stream(page).locator('.live-system-row[data-event="resumed"]').nth(i).waitFor();
      }
      const events = await stream(page).locator(".live-system-row").evaluateAll((rows) => rows.map((r) => r.dataset.event));
      assert.deepEqual(events, ["paused", "resumed", "paused", "resumed"]);
      assert.equal(await stream(page).locator(".live-system-row").first().textContent().then((t) => t.includes("Translation paused")), true);
      // The session started four minutes before the lines (which start at 0:00.5 to 0:10): the system lines come last.
      const last = await stream(page).locator("[data-key]").evaluateAll((rows) => rows.slice(-4).map((r) => r.className));
      assert.deepEqual(last, Array(4).fill("live-system-row"));

      // Listen and languages add their lines too.
      await control(page, "listen").click();
      await stream(page).getByText("Listen turned off").waitFor();
      await control(page, "languages").click();
      await page.getByRole("dialog", { name: "Languages" }).getByRole("button", { name: /Swap languages/ }).click();
      await stream(page).getByText("Languages switched to English ⇄ 中文").waitFor();
      await shot(page, "main-live-wide");
    }));

  test("a new session starts without the earlier session's system lines", () =>
    withPage(
      livePage,
      async (page) => {
        await control(page, "pause").click();
        await stream(page).locator('.live-system-row[data-event="paused"]').waitFor();
        await control(page, "end").click();
        // The session's lines are kept: the window goes to the new meeting's ended page.
        await page.waitForFunction(() => location.hash === "#/meetings/recorded-1/ended");
        await backToLiveAfterTheShellLeftIt(page);
        await control(page, "start").click();
        await page.locator('[data-testid="live-view"][data-state="session"]').waitFor();
        await page.locator(".live-status[data-status='live']").waitFor();
        assert.equal(await stream(page).locator(".live-system-row").count(), 0);
        await stream(page).getByText("Waiting for someone to speak…").waitFor();
      },
      { clock: true },
    ));

  test("the last meeting's lines stay while a new start waits, and go once it has started", () =>
    withPage(
      livePage,
      async (page) => {
        await stream(page).locator(".live-row").nth(3).waitFor();
        await control(page, "end").click();
        await page.waitForFunction(() => location.hash === "#/meetings/recorded-1/ended");
        await backToLiveAfterTheShellLeftIt(page);
        await control(page, "start").waitFor();

        // The start is answered and the session is starting; it goes live only 700 ms later.
        await pauseClock(page);
        await control(page, "start").click();
        await page.clock.runFor(100);
        await page.locator(".live-status[data-status='starting']").waitFor();
        // A start that may still fail leaves the last meeting's lines in place.
        assert.ok((await stream(page).locator(".live-row").count()) >= 4);
        await shot(page, "main-live-starting");

        await page.clock.runFor(700);
        await page.locator(".live-status[data-status='live']").waitFor();
        await stream(page).getByText("Waiting for someone to speak…").waitFor();
        assert.equal(await stream(page).locator("[data-key]").count(), 0);
      },
      { clock: true },
    ));
});

describe("alerts over the live view", () => {
  test("the corner cards leave the header's menu button uncovered at 1280×800", () =>
    withPage(livePage, async (page) => {
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.locator('[data-testid="live-view"][data-form="wide"]').waitFor();
      for (const kind of ["speakingTooFast", "echoDetected"]) await page.evaluate((k) => window.__qxMock.raiseAlert(k), kind);
      await page.waitForFunction(() => document.querySelectorAll(".alert-card").length === 2);
      const [cards, menu] = await Promise.all([page.locator(".alert-cards").boundingBox(), control(page, "more").boundingBox()]);
      const overlaps = cards.x < menu.x + menu.width && menu.x < cards.x + cards.width && cards.y < menu.y + menu.height && menu.y < cards.y + cards.height;
      assert.equal(overlaps, false, `cards ${JSON.stringify(cards)} cover the menu button ${JSON.stringify(menu)}`);
      await shot(page, "live-alert-cards");
    }));
});

describe("restart", () => {
  test("a session stopped and started again (a language change) keeps the live view", () =>
    withPage(
      livePage,
      async (page) => {
        await page.locator(".live-status[data-status='live']").waitFor();
        // What the application sends for a restart: its stop and its start, no ended page.
        await pauseClock(page);
        const state = (status) => liveState(page, { status });
        await emit(page, "session:state", await state("stopping"));
        await emit(page, "session:state", await liveState(page, { status: "idle", startedAtUnixMs: null }));
        await emit(page, "session:state", await state("starting"));
        await page.clock.runFor(leaveLiveDelayMs + 600);
        await emit(page, "session:state", await state("live"));
        await page.clock.runFor(1000);
        assert.equal(await page.evaluate(() => location.hash), "#/live");
        await page.locator(".live-status[data-status='live']").waitFor();
      },
      { clock: true },
    ));
});

describe("stream window", () => {
  test("150 items while following; scrolling to the top reveals 150 more each time without moving the rows", () =>
    withPage(livePage, async (page) => {
      await setPageWidth(page, 900);
      await stream(page).locator(".live-row").nth(3).waitFor();
      // 400 more lines after the four sample ones.
      await page.evaluate((lines) => {
        for (const line of lines) window.__qxMock.emit("session:segment", { segment: line });
      }, Array.from({ length: 400 }, (_, i) => segment(`x${i}`, 20_000 + i * 1000)));
      await page.waitForFunction(() => document.querySelector('[data-key="x399"]') !== null);
      const rows = () => stream(page).locator("[data-key]").count();
      assert.equal(await rows(), 150);
      assert.equal(await stream(page).getAttribute("data-following"), "true");
      // Following: the newest line is in view.
      assert.equal(await page.locator('[data-key="x399"]').isVisible(), true);
      await shot(page, "main-live-following");

      for (const expected of [300, 404]) {
        const before = await stream(page).evaluate((el) => {
          const first = el.querySelector("[data-key]");
          return { key: first.dataset.key };
        });
        await stream(page).evaluate((el) => (el.scrollTop = 0));
        await page.waitForFunction((n) => document.querySelectorAll('[role="log"] [data-key]').length === n, expected);
        // The row that was first is where it was: at the top of the view.
        const offset = await stream(page).evaluate((el, key) => {
          const row = el.querySelector(`[data-key="${key}"]`);
          return row.getBoundingClientRect().top - el.getBoundingClientRect().top;
        }, before.key);
        assert.ok(offset >= 0 && offset < 30, `row ${before.key} moved to ${offset}`);
        assert.equal(await stream(page).getAttribute("data-following"), "false");
      }

      // Not following: new lines still append below; the jump button follows again.
      await emit(page, "session:segment", { segment: segment("late", 900_000) });
      await page.locator('[data-key="late"]').waitFor({ state: "attached" });
      assert.equal(await rows(), 405);
      await shot(page, "main-live-scrolled");
      await page.getByRole("button", { name: "Jump to latest" }).click();
      await page.waitForFunction(() => document.querySelectorAll('[role="log"] [data-key]').length === 150);
      await page.locator('[data-key="late"]').waitFor({ state: "visible" });
      assert.equal(await page.getByRole("button", { name: "Jump to latest" }).count(), 0);
    }));
});

describe("page forms", () => {
  test("559 px narrow, 799 px medium: tabs and the compact bar; 800 px wide: notes beside the stream", () =>
    withPage(livePage, async (page) => {
      const cases = [
        [559, "narrow", "main-live-narrow"],
        [799, "medium", "main-live-medium"],
        [800, "wide", "main-live-800"],
      ];
      for (const [width, form, name] of cases) {
        await setPageWidth(page, width);
        await page.locator(`[data-testid="live-view"][data-form="${form}"]`).waitFor();
        const tabbed = form !== "wide";
        assert.equal(await page.getByRole("tablist").count(), tabbed ? 1 : 0, `${width}: tabs`);
        assert.equal(await page.locator(".live-notes").count(), tabbed ? 0 : 1, `${width}: notes`);
        if (tabbed) assert.equal(await page.locator(".live-controls").getAttribute("data-compact"), "true");
        else assert.equal(await page.locator(".live-notes").evaluate((e) => e.getBoundingClientRect().width), 288);
        // The narrow header puts the chips on a row of their own.
        assert.equal(await page.locator(".live-header-row").count(), form === "narrow" ? 2 : 1, `${width}: header rows`);
        await stream(page).locator(".live-row").first().waitFor();
        await shot(page, name);
      }

      // A wide page whose controls fit has them on one row.
      await setPageWidth(page, 1100);
      await page.waitForFunction(() => document.querySelector(".live-controls")?.dataset.compact === "false");
      assert.equal(await page.locator(".live-controls-row").count(), 1);
      await shot(page, "main-live-1100");

      // The terms tab shows the number of terms and lists them.
      await setPageWidth(page, 559);
      const termsTab = page.getByRole("tab", { name: /Terms/ });
      assert.equal(await termsTab.locator(".live-tab-count").textContent(), "3");
      await termsTab.click();
      await page.locator('[role="tabpanel"] [data-section="terms"] li').nth(2).waitFor();
      await page.getByRole("tab", { name: "Key points" }).click();
      await page.getByText("Key points are written after the meeting ends.").waitFor();
    }));
});

describe("controls", () => {
  test("each control sends its command", () =>
    withPage(
      livePage,
      async (page) => {
        await setPageWidth(page, 1100);
        await page.waitForFunction(() => document.querySelector(".live-controls")?.dataset.compact === "false");
        await clearSent(page);
        const channel = async () => (await sentArgs(page, "set_channel")).at(-1).request;

        await control(page, "listen").click();
        await page.locator('[data-control="listen"][aria-checked="false"]').waitFor();
        assert.deepEqual(await channel(), { subtitles: null, listen: false, speakMode: null });

        // Hold to talk: a long press only talks; a short one talks and then turns Speak off.
        // The press lengths are the page's time, with its clock stopped while the button is held.
        const speak = control(page, "speak");
        const box = await speak.boundingBox();
        const press = async (ms) => {
          await pauseClock(page);
          await page.mouse.down();
          await page.clock.runFor(ms);
          await page.mouse.up();
          await page.clock.resume();
        };
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await press(holdThresholdMs + 150);
        await page.waitForFunction(() => window.__qxMock.sentCommands().filter((c) => c.command === "set_push_to_talk").length === 2);
        assert.deepEqual(await sentArgs(page, "set_push_to_talk"), [{ pressed: true }, { pressed: false }]);
        assert.equal((await sentArgs(page, "set_channel")).length, 1);
        await press(60);
        await page.locator('[data-control="speak"][aria-pressed="false"]').waitFor();
        assert.deepEqual(await channel(), { subtitles: null, listen: null, speakMode: "off" });
        // Turned on again: the mode used last on this page.
        await speak.click();
        await page.locator('[data-control="speak"][aria-pressed="true"]').waitFor();
        assert.deepEqual(await channel(), { subtitles: null, listen: null, speakMode: "pushToTalk" });

        await control(page, "speakMenu").click();
        await page.getByRole("menu", { name: "Speak mode" }).getByRole("menuitem", { name: /Always on/ }).click();
        await page.locator('[data-control="speak"]', { hasText: "Tavrin: On" }).waitFor();
        assert.deepEqual(await channel(), { subtitles: null, listen: null, speakMode: "continuous" });

        await control(page, "mute").click();
        await page.locator('[data-control="mute"][aria-pressed="true"]').waitFor();
        assert.deepEqual(await channel(), { subtitles: null, listen: null, speakMode: null, micMuted: true });
        assert.equal(await speak.isDisabled(), true);
        assert.equal(await speak.getAttribute("title"), "Your mic is muted. Unmute it to use Speak");

        // Ten steps towards the translation: the original from 20 % to 30 %, sent once it rests.
        await control(page, "balance").focus();
        await pauseClock(page);
        for (let i = 0; i < 10; i += 1) await page.keyboard.press("ArrowLeft");
        await page.clock.runFor(volumeDebounceMs - 1);
        assert.deepEqual(await sentArgs(page, "set_original_volume"), []);
        await page.clock.runFor(1);
        await page.clock.resume();
        await page.waitForFunction(() => window.__qxMock.sentCommands().some((c) => c.command === "set_original_volume"));
        assert.deepEqual(await sentArgs(page, "set_original_volume"), [{ percent: 30 }]);
        assert.equal(await page.locator(".live-balance").getByText("Original 30%").count(), 1);

        await control(page, "output").click();
        const outputs = page.getByRole("menu", { name: /Playback device/ });
        await outputs.getByRole("menuitem", { name: "AirPods Pro" }).click();
        await page.locator('[data-control="output"][data-output="headphones"]').waitFor();
        assert.equal((await sentArgs(page, "update_settings")).at(-1).settings.listenOutputDevice, "headphones");
        assert.ok((await sentArgs(page, "list_output_devices")).length >= 2);

        await control(page, "languages").click();
        const popover = page.getByRole("dialog", { name: "Languages" });
        await popover.getByRole("button", { name: "They speak" }).click();
        await page.getByRole("option").filter({ hasText: "日本語" }).click();
        await page.waitForFunction(() => window.__qxMock.sentCommands().some((c) => c.command === "set_languages"));
        assert.deepEqual(await sentArgs(page, "set_languages"), [{ request: { mine: "zh", theirs: "ja" } }]);
        await page.keyboard.press("Escape");
        await popover.waitFor({ state: "detached" });

        await control(page, "pause").click();
        await page.locator(".live-status[data-status='paused']").waitFor();
        await control(page, "pause").click();
        await page.locator(".live-status[data-status='live']").waitFor();

        await control(page, "popOut").click();
        await page.locator('[data-control="popOut"][aria-pressed="true"]').waitFor();
        assert.deepEqual(await sentArgs(page, "set_overlay_visible"), [{ visible: true }]);

        await control(page, "more").click();
        await page.getByRole("menuitem", { name: "Settings" }).click();
        await page.waitForFunction(() => location.hash === "#/settings");
        await page.evaluate(() => (location.hash = "#/live"));
        // The session's lines are kept: the window goes to the new meeting's ended page.
        await control(page, "end").click();
        await page.waitForFunction(() => location.hash === "#/meetings/recorded-1/ended");

        const names = await sentNames(page);
        for (const command of ["pause_session", "resume_session", "stop_session", "set_push_to_talk", "set_languages", "set_overlay_visible"]) {
          assert.ok(names.includes(command), `${command} sent`);
        }
      },
      { clock: true },
    ));

  test("the empty state starts a session with the settings' defaults, and shows a refusal inline", async () => {
    await withPage("/index.html?lang=en&clean#/live", async (page) => {
      await page.getByRole("heading", { name: "Not translating" }).waitFor();
      await shot(page, "main-live-empty");
      await control(page, "start").click();
      await page.locator('[data-testid="live-view"][data-state="session"]').waitFor();
      const [{ request }] = await sentArgs(page, "start_session");
      const settings = await page.evaluate(() => window.__qxMock.settings());
      assert.deepEqual(request, {
        meetingBundleId: null,
        languages: settings.languages,
        channels: settings.defaultChannels,
        saveTranscript: settings.saveTranscripts,
      });
      await stream(page).getByText(/Connecting…|Waiting for someone to speak…/).waitFor();
    });
    await withPage("/index.html?lang=en&clean&update=mandatory#/live", async (page) => {
      await control(page, "start").click();
      const refusal = page.locator(".live-empty").getByRole("alert");
      await refusal.waitFor();
      assert.notEqual((await refusal.textContent()).trim(), "");
      assert.equal(await page.locator(".notice").count(), 0);
      await shot(page, "main-live-start-refused");
    });
  });
});

describe("overlay policy", () => {
  test("with never, neither the pop-out button nor the menu item shows", () =>
    withPage(livePage, async (page) => {
      await setPageWidth(page, 1100);
      await control(page, "popOut").waitFor();
      await control(page, "more").click();
      await page.getByRole("menuitem", { name: "Pop out subtitles" }).waitFor();
      await page.keyboard.press("Escape");

      const settings = await page.evaluate(() => window.__qxMock.settings());
      await emit(page, "settings:changed", { ...settings, overlayPolicy: "never" });
      await control(page, "popOut").waitFor({ state: "detached" });
      await control(page, "more").click();
      await page.getByRole("menuitem", { name: "Settings" }).waitFor();
      assert.equal(await page.getByRole("menuitem", { name: "Pop out subtitles" }).count(), 0);
      await shot(page, "main-live-overlay-never");
    }));
});
