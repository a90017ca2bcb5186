// Every control within reach at the main window's small widths and in wordy and
// wide-glyph languages, the overlay's controls kept inside its bar under a long line, lines
// laid out by their own direction, and failures shown as notices where the user is, in
// headless Chromium against the browser preview. Screenshots are kept.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { describe, test } from "node:test";
import { emit, pageRunner, sentArgs, shot, signedIn, subtitleLine, usePreviewBrowser } from "./harness.mjs";

const open = usePreviewBrowser("reach");
const withPage = pageRunner(open);

const widths = [400, 560, 820];
// Every language of the string tables: the wordy ones run long, the wide-glyph ones tall.
const languages = ["en", "de", "fr", "es", "pt-BR", "it", "vi", "id", "ja", "ko", "zh-CN", "zh-TW"];
const windowHeight = 600;

// Run in the page as `(source)()`; the application's WebDriver tests run the same file.
const unreachableControls = readFileSync(new URL("./unreachable-controls.js", import.meta.url), "utf8");

// The main window's corner cards raised over the pages that show them: none, a warning
// that stays until acted on, and that one under a long error with the newest on top.
const cardSets = [
  { name: "no alert card", kinds: [] },
  { name: "one alert card", kinds: ["virtualMicNotSelected"] },
  { name: "two alert cards", kinds: ["virtualMicNotSelected", "permissionMissing"] },
];

// Pages of their own: each opened once per language (those with `cards` once per set of cards).
const pages = [
  { name: "live view", path: (lang) => `/index.html?lang=${lang}&session=live&scene=mockup&clean#/live`, ready: '[data-testid="live-view"][data-state="session"] [data-control="end"]', cards: true },
  // The overlay's controls also stay inside its bar (the mockup scene draws it narrower than the window).
  { name: "overlay", path: (lang) => `/overlay.html?lang=${lang}&scene=mockup&clean&controls=shown`, ready: ".overlay-end", within: ".overlay-bar" },
  { name: "sign-in start", path: (lang) => `/index.html?lang=${lang}&account=signedOut&clean`, ready: '[data-testid="sign-in"][data-status="signedOut"]' },
  { name: "sign-in waiting", path: (lang) => `/index.html?lang=${lang}&account=waiting&clean`, ready: '[data-testid="sign-in"][data-status="waiting"]' },
];

const settingsSections = ["account", "general", "listen", "speak", "subtitles", "records", "devices", "hotkeys", "about"];
const onboardingSteps = ["permissions", "device", "languages", "try", "connect"];

// The routes of the main window, visited in turn in one page per language: a first run
// with a permission missing, so Home shows its setup checklist.
const mainPage = (lang) => `/index.html?lang=${lang}&setup=1&clean#/`;
// Home shows no corner cards (it has its own notice); every other page does, onboarding too.
const routes = [
  { name: "home with the setup checklist", hash: "/", ready: '[data-testid="home-setup"] [data-step="virtualMic"] button', noCards: true },
  { name: "live view without a session", hash: "/live", ready: '[data-testid="live-view"]' },
  { name: "meetings", hash: "/meetings", ready: '[data-key="sample-local"]' },
  { name: "a meeting", hash: "/meetings/sample-ready", ready: ".transcript-row" },
  { name: "a meeting's ended page", hash: "/meetings/sample-ready/ended", ready: '[data-testid="ended-page"]' },
  { name: "a meeting's summary", hash: "/meetings/sample-ready/summary", ready: '[data-testid="summary-section"]' },
  { name: "glossary", hash: "/glossary", ready: ".glossary-row[data-term-id]" },
  ...settingsSections.map((id) => ({ name: `settings ${id}`, hash: `/settings/${id}`, ready: `.settings-view[data-section="${id}"] .settings-group` })),
  ...onboardingSteps.map((id) => ({ name: `onboarding ${id}`, hash: `/onboarding?step=${id}`, ready: `[data-testid="onboarding"][data-step="${id}"]` })),
];

/**
 * Waits until the page has sent no command for a while (the replies of the views that load
 * their contents are in) and has drawn two frames since.
 */
const settle = (page) =>
  page.evaluate(
    () =>
      new Promise((done) => {
        let count = -1;
        const check = () => {
          const now = window.__qxMock?.sentCommands().length ?? 0;
          if (now === count) requestAnimationFrame(() => requestAnimationFrame(done));
          else {
            count = now;
            setTimeout(check, 40);
          }
        };
        check();
      }),
  );

/** What keeps a control of the page out of reach at each width, with a screenshot of each width that has some. */
async function reachProblems(page, shotName, within, extra) {
  const problems = [];
  for (const width of widths) {
    await page.setViewportSize({ width, height: windowHeight });
    // Two frames: the views that measure their width lay themselves out again.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    const found = await page.evaluate(`(${unreachableControls})()`);
    // A title cut short keeps at least its first letters.
    const title = await page.evaluate(() => {
      const t = document.querySelector(".live-title");
      return t === null ? null : { shown: t.clientWidth, needs: Math.min(t.scrollWidth, 60) };
    });
    if (title !== null && title.shown < title.needs) found.push(`the title is ${title.shown} px wide`);
    if (within !== undefined) found.push(...(await page.evaluate(controlsOutside, within)));
    if (extra !== undefined) found.push(...(await page.evaluate(extra)));
    if (found.length > 0) await shot(page, `reach-${shotName}-${width}`);
    problems.push(...found.map((p) => `${width} px: ${p}`));
  }
  return problems;
}

/** Raises the alerts of `kinds` in turn, so the last one is the newest. */
const raiseAlerts = (page, kinds) =>
  page.evaluate((all) => {
    for (const kind of all) window.__qxMock.raiseAlert(kind);
  }, kinds);

/** Whether the page shows `count` corner cards, as a problem to report when it does not. */
const cardsShown = async (page, count) => {
  const shown = await page.locator(".alert-card").count();
  return shown === count ? [] : [`${shown} alert cards shown, ${count} expected`];
};

/** What a test's title and screenshot add for a set of cards: nothing for no card. */
const withCards = ({ name, kinds }) => (kinds.length > 0 ? ` with ${name}` : "");

/** A screenshot's name: its words joined by dashes. */
const shotName = (words) => words.replace(/[ ']/g, "-");

describe("every control within reach", () => {
  for (const { name, path, ready, within, cards } of pages) {
    for (const lang of languages) {
      for (const set of cards ? cardSets : cardSets.slice(0, 1)) {
        test(`${name} in ${lang}${withCards(set)} at ${widths.join(", ")} px`, () =>
          withPage(path(lang), async (page) => {
            await page.locator(ready).first().waitFor();
            await raiseAlerts(page, set.kinds);
            if (set.kinds.length > 0) await page.waitForFunction((n) => document.querySelectorAll(".alert-card").length === n, set.kinds.length);
            assert.deepEqual(await reachProblems(page, shotName(`${name} ${lang}${withCards(set)}`), within), [], `${name}, ${lang}${withCards(set)}`);
          }));
      }
    }
  }

  for (const lang of languages) {
    for (const set of cardSets) {
      test(`every page of the main window in ${lang}${withCards(set)} at ${widths.join(", ")} px`, () =>
        withPage(mainPage(lang), async (page) => {
          // Raised once the window listens, and kept while the user goes from page to page.
          await page.locator(routes[0].ready).first().waitFor();
          await raiseAlerts(page, set.kinds);
          const problems = [];
          for (const { name, hash, ready, noCards } of routes) {
            await page.evaluate((h) => (location.hash = `#${h}`), hash);
            await page.locator(ready).first().waitFor();
            await settle(page);
            const found = [...(await cardsShown(page, noCards ? 0 : set.kinds.length)), ...(await reachProblems(page, shotName(`${name} ${lang}${withCards(set)}`)))];
            problems.push(...found.map((p) => `${name}, ${p}`));
            await page.setViewportSize({ width: 900, height: windowHeight });
          }
          assert.deepEqual(problems, [], `${lang}${withCards(set)}`);
        }));
    }
  }
});

/**
 * The visible buttons of `selector`'s element that stick out of it, each measured once the
 * box the user scrolls it in (inside the element) has brought it into view.
 */
function controlsOutside(selector) {
  const outer = document.querySelector(selector);
  const box = outer.getBoundingClientRect();
  const inView = (b) => {
    for (let el = b.parentElement; el !== null && el !== outer; el = el.parentElement) {
      if (!["auto", "scroll"].includes(getComputedStyle(el).overflowY)) continue;
      const shown = el.getBoundingClientRect();
      const r = b.getBoundingClientRect();
      if (r.top < shown.top) el.scrollTop -= shown.top - r.top;
      else if (r.bottom > shown.bottom) el.scrollTop += r.bottom - shown.bottom;
    }
    return b;
  };
  return [...document.querySelectorAll(`${selector} button`)]
    .map((b) => ({ name: b.textContent.trim() || b.getAttribute("aria-label"), r: inView(b).getBoundingClientRect() }))
    .filter(({ r }) => r.width > 0 && (r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5))
    .map(({ name }) => `${name}: outside ${selector}`);
}

/** A subtitle line as the application sends it. */
const line = (id, change) => subtitleLine(id, 9_000_000, change);

describe("overlay under a long line", () => {
  test("the controls stay inside the bar, and the line is clipped from its start so its newest words show", () =>
    withPage("/overlay.html?lang=en&scene=mockup&clean&controls=shown", async (page) => {
      await page.setViewportSize({ width: 560, height: 900 });
      await page.locator(".subtitle-row").nth(1).waitFor();
      const words = Array.from({ length: 150 }, (_, i) => `word${i}`).join(" ");
      await emit(page, "session:segment", { segment: line("long-1", { sourceText: `${words} newest`, targetText: `${words} NEWEST` }) });
      await page.locator('.subtitle-row[data-segment-id="long-1"] .subtitle-target').waitFor();
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      const layout = await page.evaluate(() => {
        const box = (el) => el.getBoundingClientRect();
        const bar = box(document.querySelector(".overlay-bar"));
        const region = box(document.querySelector(".overlay-subtitles"));
        // Where the newest word of the translation is drawn, and whether the region shows it.
        const target = document.querySelector('.subtitle-row[data-segment-id="long-1"] .subtitle-target');
        const walker = document.createTreeWalker(target, NodeFilter.SHOW_TEXT);
        let last = null;
        for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) if (node.textContent.includes("NEWEST")) last = node;
        const range = document.createRange();
        range.setStart(last, last.textContent.indexOf("NEWEST"));
        range.setEnd(last, last.textContent.indexOf("NEWEST") + 6);
        const newest = range.getBoundingClientRect();
        return { barHeight: bar.height, newestShown: newest.top >= region.top - 0.5 && newest.bottom <= region.bottom + 0.5 };
      });
      layout.outside = await page.evaluate(controlsOutside, ".overlay-bar");
      await shot(page, "overlay-long-line");
      assert.deepEqual(layout, { barHeight: layout.barHeight, outside: [], newestShown: true });
      assert.ok(layout.barHeight <= 340, `bar ${layout.barHeight} px high`);
    }));
});

// The subtitles' text sizes that the settings offer, smallest to largest.
const subtitleScales = [0.8, 0.9, 1, 1.1, 1.2, 1.3, 1.4, 1.5, 1.6];

describe("overlay notices under a long line", () => {
  // As many long error notices as the store keeps.
  test(`at ${widths.join(", ")} px and every text size four long error notices stay in view beside the line`, () =>
    withFailingCommands(
      "/overlay.html?lang=de&scene=mockup&clean&controls=shown",
      [],
      async (page) => {
        await page.setViewportSize({ width: 820, height: 700 });
        await page.locator(".subtitle-row").first().waitFor();
        const words = Array.from({ length: 150 }, (_, i) => `word${i}`).join(" ");
        await emit(page, "session:segment", { segment: line("long-1", { sourceText: words, targetText: words }) });
        await raiseLongNotices(page, ["set_channel", "show_main_window"], [".overlay-toggle", '.overlay-top .overlay-button:has-text("Hauptfenster")']);
        const settings = await page.evaluate(() => window.__qxMock.settings());
        const problems = [];
        for (const scale of subtitleScales) {
          await emit(page, "settings:changed", { ...settings, overlay: { ...settings.overlay, fontScale: scale } });
          await page.waitForFunction((n) => document.querySelector(".overlay-bar").style.getPropertyValue("--subtitle-scale") === String(n), scale);
          for (const width of widths) {
            await page.setViewportSize({ width, height: 700 });
            await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
            const found = await page.evaluate(`(${unreachableControls})()`);
            found.push(...(await page.evaluate(controlsOutside, ".overlay-bar")));
            // The alerts area has room for its first notice at the least.
            const room = await page.evaluate(() => ({
              shown: document.querySelector(".overlay-alerts").clientHeight,
              needs: document.querySelector(".overlay-alerts .notice").offsetHeight,
            }));
            if (room.shown < room.needs) found.push(`the alerts area is ${room.shown} px high, a notice ${room.needs} px`);
            if (found.length > 0) await shot(page, `overlay-notices-long-line-${scale}-${width}`);
            problems.push(...found.map((p) => `${scale}, ${width} px: ${p}`));
          }
        }
        assert.deepEqual(problems, []);
      },
    ));
});

// Just above the width where a narrow bar gives its notices more room, a French notice
// wraps into three lines beside a line region of full height.
describe("overlay notices between the widths", () => {
  test("at 481 and 500 px and every text size from 1 up a long French error notice stays in view beside the line", () =>
    withFailingCommands(
      "/overlay.html?lang=fr&scene=mockup&clean&controls=shown",
      [],
      async (page) => {
        await page.setViewportSize({ width: 820, height: 700 });
        await page.locator(".subtitle-row").first().waitFor();
        const words = Array.from({ length: 150 }, (_, i) => `word${i}`).join(" ");
        await emit(page, "session:segment", { segment: line("long-1", { sourceText: words, targetText: words }) });
        await raiseLongNotices(page, ["set_channel", "show_main_window"], [".overlay-toggle", ".overlay-top .overlay-button:not(.overlay-close):not(.overlay-font-button)"]);
        const settings = await page.evaluate(() => window.__qxMock.settings());
        const problems = [];
        for (const scale of [1, 1.6]) {
          await emit(page, "settings:changed", { ...settings, overlay: { ...settings.overlay, fontScale: scale } });
          await page.waitForFunction((n) => document.querySelector(".overlay-bar").style.getPropertyValue("--subtitle-scale") === String(n), scale);
          for (const width of [481, 500]) {
            await page.setViewportSize({ width, height: 700 });
            await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
            const room = await page.evaluate(() => ({
              shown: document.querySelector(".overlay-alerts").clientHeight,
              needs: document.querySelector(".overlay-alerts .notice").offsetHeight,
            }));
            if (room.shown < room.needs) problems.push(`${scale}, ${width} px: the alerts area is ${room.shown} px high, a notice ${room.needs} px`);
          }
        }
        assert.deepEqual(problems, []);
      },
    ));
});

// The room the notices keep follows the bar's width and the language's wrapping, not a
// threshold: every width from the narrowest to the widest, in every language, at the
// largest text size (where the line region is tallest).
describe("overlay notices at every width", () => {
  const everyWidth = Array.from({ length: 22 }, (_, i) => 400 + i * 20).concat([481]);
  for (const lang of languages)
    test(`${lang}: from 400 to 820 px at the largest text size a long error notice stays in view beside the line`, () =>
      withFailingCommands(
        `/overlay.html?lang=${lang}&scene=mockup&clean&controls=shown`,
        [],
        async (page) => {
          await page.setViewportSize({ width: 820, height: 700 });
          await page.locator(".subtitle-row").first().waitFor();
          const words = Array.from({ length: 150 }, (_, i) => `word${i}`).join(" ");
          await emit(page, "session:segment", { segment: line("long-1", { sourceText: words, targetText: words }) });
          await raiseLongNotices(page, ["set_channel", "show_main_window"], [".overlay-toggle", ".overlay-top .overlay-button:not(.overlay-close):not(.overlay-font-button)"], 2);
          const settings = await page.evaluate(() => window.__qxMock.settings());
          const scale = subtitleScales.at(-1);
          await emit(page, "settings:changed", { ...settings, overlay: { ...settings.overlay, fontScale: scale } });
          await page.waitForFunction((n) => document.querySelector(".overlay-bar").style.getPropertyValue("--subtitle-scale") === String(n), scale);
          const problems = [];
          for (const width of everyWidth) {
            await page.setViewportSize({ width, height: 700 });
            await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
            const found = await page.evaluate(controlsOutside, ".overlay-bar");
            const room = await page.evaluate(() => ({
              shown: document.querySelector(".overlay-alerts").clientHeight,
              needs: document.querySelector(".overlay-alerts .notice").offsetHeight,
            }));
            if (room.shown < room.needs) found.push(`the alerts area is ${room.shown} px high, a notice ${room.needs} px`);
            if (found.length > 0) await shot(page, `overlay-notices-${lang}-${width}`);
            problems.push(...found.map((p) => `${width} px: ${p}`));
          }
          assert.deepEqual(problems, []);
        },
      ));
});

// Two alert cards above the notice: the cards take what is left, and the notice's room
// never pushes the bottom controls out of the bar.
describe("overlay cards and a notice at every width", () => {
  const everyWidth = Array.from({ length: 11 }, (_, i) => 400 + i * 42);
  test("in every language from 400 to 820 px at the largest text size, two alert cards and a long error notice keep the controls in the bar and the notice its room", async () => {
    const problems = [];
    for (const lang of languages)
      await withFailingCommands(`/overlay.html?lang=${lang}&scene=mockup&clean&controls=shown`, [], async (page) => {
        await page.setViewportSize({ width: 820, height: 700 });
        await page.locator(".subtitle-row").first().waitFor();
        const words = Array.from({ length: 150 }, (_, i) => `word${i}`).join(" ");
        await emit(page, "session:segment", { segment: line("long-1", { sourceText: words, targetText: words }) });
        await raiseAlerts(page, cardSets[2].kinds);
        await page.waitForFunction(() => document.querySelectorAll(".overlay-alerts .alert-card").length === 2);
        await raiseLongNotices(page, ["show_main_window"], [".overlay-top .overlay-button:not(.overlay-close):not(.overlay-font-button)"], 1);
        const settings = await page.evaluate(() => window.__qxMock.settings());
        const scale = subtitleScales.at(-1);
        await emit(page, "settings:changed", { ...settings, overlay: { ...settings.overlay, fontScale: scale } });
        await page.waitForFunction((n) => document.querySelector(".overlay-bar").style.getPropertyValue("--subtitle-scale") === String(n), scale);
        for (const width of everyWidth) {
          await page.setViewportSize({ width, height: 700 });
          await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
          const found = await page.evaluate(controlsOutside, ".overlay-bar");
          const room = await page.evaluate(() => ({
            shown: document.querySelector(".overlay-alerts").clientHeight,
            needs: document.querySelector(".overlay-alerts .notice").offsetHeight,
          }));
          if (room.shown < room.needs) found.push(`the alerts area is ${room.shown} px high, a notice ${room.needs} px`);
          if (found.length > 0) await shot(page, `overlay-cards-notice-${lang}-${width}`);
          problems.push(...found.map((p) => `${lang}, ${width} px: ${p}`));
        }
      });
    assert.deepEqual(problems, []);
  });
});

/**
 * How `selector`'s element lays out its Hebrew text: whether the question mark after the
 * last word is drawn to the left of the first word (as a right-to-left line draws it),
 * and whether the text sits at the right edge of the box that holds its lines.
 */
function hebrewLayout(selector) {
  const el = document.querySelector(selector);
  const texts = [];
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) texts.push(node);
  const rectOf = (needle) => {
    const node = texts.find((t) => t.textContent.includes(needle));
    const range = document.createRange();
    range.setStart(node, node.textContent.indexOf(needle));
    range.setEnd(node, node.textContent.indexOf(needle) + needle.length);
    return range.getBoundingClientRect();
  };
  const first = rectOf("שלום");
  const mark = rectOf("?");
  const whole = document.createRange();
  whole.selectNodeContents(el);
  // The box whose lines hold the text: the element, or the nearest block around it.
  let holder = el;
  while (getComputedStyle(holder).display.startsWith("inline")) holder = holder.parentElement;
  const box = holder.getBoundingClientRect();
  const style = getComputedStyle(holder);
  const contentRight = box.right - parseFloat(style.paddingRight) - parseFloat(style.borderRightWidth);
  return { markLeftOfFirstWord: mark.right <= first.left + 0.5, atRightEdge: Math.abs(whole.getBoundingClientRect().right - contentRight) < 2 };
}

const hebrew = "שלום עולם?";
const rightToLeft = { markLeftOfFirstWord: true, atRightEdge: true };

describe("right-to-left lines", () => {
  test("a Hebrew line in the live stream and in the overlay is laid out right to left", async () => {
    const partial = line("he-1", { stability: "partial", sourceLang: "he", targetLang: "he", sourceText: hebrew, targetText: hebrew });
    await withPage("/index.html?lang=en&session=live&scene=mockup&clean#/live", async (page) => {
      await page.locator('[data-testid="live-view"][data-state="session"]').waitFor();
      await emit(page, "session:segment", { segment: partial });
      await page.locator('[data-key="he-1"] .live-row-original').waitFor();
      assert.deepEqual(await page.evaluate(hebrewLayout, '[data-key="he-1"] .live-row-original'), rightToLeft, "live original");
      assert.deepEqual(await page.evaluate(hebrewLayout, '[data-key="he-1"] .live-row-translation'), rightToLeft, "live translation");
      await shot(page, "rtl-live");
    });
    await withPage("/overlay.html?lang=en&scene=mockup&clean", async (page) => {
      await page.locator(".subtitle-row").first().waitFor();
      await emit(page, "session:segment", { segment: partial });
      await page.locator('.subtitle-row[data-segment-id="he-1"] .subtitle-target').waitFor();
      assert.deepEqual(await page.evaluate(hebrewLayout, '.subtitle-row[data-segment-id="he-1"] .subtitle-target'), rightToLeft, "overlay translation");
      assert.deepEqual(await page.evaluate(hebrewLayout, '.subtitle-row[data-segment-id="he-1"] .subtitle-source'), rightToLeft, "overlay original");
      await shot(page, "rtl-overlay");
    });
  });

  test("a Hebrew line on the meeting page is laid out right to left", () =>
    withPage("/index.html?lang=en&clean#/meetings", async (page) => {
      await page.waitForFunction(() => window.__qxMock !== undefined);
      await page.evaluate((text) => {
        window.__qxMock.answer("list_meeting_segments", async (args, preview) => {
          const reply = await preview(args);
          reply.items[0] = { ...reply.items[0], stream: "them", sourceText: text, targetText: text, polishedTarget: null, glossaryHits: [] };
          return reply;
        });
      }, hebrew);
      await page.evaluate(() => (location.hash = "#/meetings/sample-ready"));
      await page.locator(".transcript-row").first().waitFor();
      const key = await page.locator(".transcript-row").first().getAttribute("data-key");
      assert.deepEqual(await page.evaluate(hebrewLayout, `[data-key="${key}"] .transcript-translation`), rightToLeft, "meeting translation");
      assert.deepEqual(await page.evaluate(hebrewLayout, `[data-key="${key}"] .transcript-original`), rightToLeft, "meeting original");
    }));
});

/**
 * Opens a page whose commands `failing` fail and whose commands in `replies` answer with
 * the reply given there (set up before the page's scripts run), runs the body, and checks
 * that the page reported nothing but those failures on its console.
 */
async function withFailingCommands(path, failing, body, replies = {}) {
  const beforeLoad = (page) =>
    page.addInitScript(([names, answers]) => {
      let mock;
      Object.defineProperty(window, "__qxMock", {
        configurable: true,
        get: () => mock,
        set: (value) => {
          mock = value;
          for (const name of names) mock.answer(name, () => Promise.reject({ code: "translation.unavailable", message: `${name} refused` }));
          for (const [name, reply] of Object.entries(answers)) mock.answer(name, () => Promise.resolve(reply));
        },
      });
    }, [failing, replies]);
  const { page, problems } = await open(path, { beforeLoad });
  try {
    await body(page);
    const expected = /^(error: \[ui\] (translation\.unavailable|account\.token_not_removed): \w+ refused( \d+)?|warning: \[settings\] could not suspend the shortcuts)$/;
    assert.deepEqual(problems.filter((p) => !expected.test(p)), []);
  } finally {
    await page.close();
  }
}

const errorNotice = (page) => page.locator('.notice[data-tone="error"][role="alert"]');

// The longest error text of the string tables, in German, the language that words it longest.
const longErrorCode = "account.token_not_removed";

/**
 * Fills the notices stack: each of `commands` is refused with the long error, each time with a new
 * message so that no failure counts as one already shown, and the controls of `presses`
 * are pressed in turn until the stack holds `count` notices.
 */
async function raiseLongNotices(page, commands, presses, count = 4) {
  await page.waitForFunction(() => window.__qxMock !== undefined);
  await page.evaluate(
    ([names, code]) => {
      for (const name of names) {
        let refused = 0;
        window.__qxMock.answer(name, () => Promise.reject({ code, message: `${name} refused ${(refused += 1)}` }));
      }
    },
    [[commands].flat(), longErrorCode],
  );
  for (let n = 1; n <= count; n += 1) {
    await page.locator(presses[(n - 1) % presses.length]).first().click();
    await page.waitForFunction((k) => document.querySelectorAll('.notice[data-tone="error"]').length === k, n);
  }
}

/**
 * What takes the page's room: the column that holds the page keeps at least
 * min(280 px, 45 % of the window), and the notices' band lies inside the window.
 */
function pageRoom() {
  const problems = [];
  const column = document.querySelector(".shell-content") ?? document.querySelector(".notice-frame-page");
  const keeps = Math.min(280, 0.45 * innerHeight);
  const high = column.getBoundingClientRect().height;
  if (high < keeps - 0.5) problems.push(`the page is ${Math.round(high)} px high, less than ${Math.round(keeps)} px`);
  for (const band of document.querySelectorAll(".notice-stack")) {
    const r = band.getBoundingClientRect();
    if (r.top < -0.5 || r.bottom > innerHeight + 0.5) problems.push(`the notices' band spans ${Math.round(r.top)}–${Math.round(r.bottom)} px`);
  }
  return problems;
}

describe("every error shown", () => {
  // A notice that stays until closed, raised where the user is, over each kind of page:
  // the live view's controls fixed at its bottom, onboarding's footer, the sign-in card
  // and a settings section that scrolls.
  const noticePages = [
    { name: "the live view", path: "/index.html?lang=de&session=live&scene=mockup&clean#/live", failing: "set_channel", press: '[data-control="listen"]' },
    { name: "onboarding", path: "/index.html?lang=de&onboarding=1&setup=1&clean#/onboarding?step=permissions", failing: "request_permission", press: '[data-testid="permission-systemAudio"] button' },
    { name: "the sign-in screen", path: "/index.html?lang=de&account=signedOut&clean", failing: "sign_in", press: '[data-testid="sign-in-start"] button.primary' },
    { name: "settings", path: "/index.html?lang=de&clean#/settings/listen", failing: "update_settings", press: ".settings-view .switch" },
  ];
  for (const { name, path, failing, press } of noticePages) {
    test(`an error notice over ${name} covers none of its controls at ${widths.join(", ")} px`, () =>
      withFailingCommands(path, [failing], async (page) => {
        await page.setViewportSize({ width: 400, height: windowHeight });
        await page.locator(press).first().click();
        await errorNotice(page).waitFor();
        assert.deepEqual(await reachProblems(page, `notice-over-${name.replace(/ /g, "-")}`), []);
      }));

    // As many notices as the store keeps, each with the longest error text of the longest language.
    test(`four long error notices over ${name} leave the page its room and every notice within reach at ${widths.join(", ")} px`, () =>
      withFailingCommands(path, [], async (page) => {
        await page.setViewportSize({ width: 400, height: windowHeight });
        await raiseLongNotices(page, [failing], [press]);
        // The newest shows without the user scrolling the band.
        const newest = await page.evaluate(() => {
          const band = document.querySelector(".notice-stack").getBoundingClientRect();
          const last = [...document.querySelectorAll(".notice-stack .notice")].at(-1).getBoundingClientRect();
          return last.top >= band.top - 0.5 && last.bottom <= band.bottom + 0.5 ? [] : [`the newest notice spans ${Math.round(last.top)}–${Math.round(last.bottom)} px, the band ${Math.round(band.top)}–${Math.round(band.bottom)} px`];
        });
        const problems = [...newest, ...(await reachProblems(page, `four-notices-over-${name.replace(/ /g, "-")}`, undefined, pageRoom))];
        assert.deepEqual(problems, []);
      }));
  }

  test(`two long alert cards and four long error notices together leave the live view its room and its controls at ${widths.join(", ")} px`, () =>
    withFailingCommands("/index.html?lang=de&session=live&scene=mockup&clean#/live", [], async (page) => {
      await page.setViewportSize({ width: 400, height: windowHeight });
      await page.locator('[data-testid="live-view"][data-state="session"] [data-control="end"]').waitFor();
      await raiseAlerts(page, cardSets[2].kinds);
      await page.waitForFunction(() => document.querySelectorAll(".alert-card").length === 2);
      await raiseLongNotices(page, ["set_channel"], ['[data-control="listen"]']);
      assert.deepEqual(await reachProblems(page, "live-view-with-two-cards-and-four-notices", undefined, pageRoom), []);
    }));

  for (const [account, button, command] of [
    ["signedOut", "Sign in with browser", "sign_in"],
    ["waiting", "Cancel", "cancel_sign_in"],
  ]) {
    test(`a failed ${command} on the sign-in screen shows an error notice there`, () =>
      withFailingCommands(`/index.html?lang=en&account=${account}&clean`, [command], async (page) => {
        await page.getByRole("button", { name: button, exact: true }).click();
        await errorNotice(page).waitFor();
        assert.equal((await sentArgs(page, command)).length, 1);
        assert.equal(await errorNotice(page).locator(".notice-text").textContent(), "Can't reach the account service. Check your connection and try again.");
      }));
  }

  test("a notice raised before the sign-in screen shows there, and the sign-in notices go once signed in", () =>
    withFailingCommands("/index.html?lang=en&clean", ["get_account", "sign_in"], async (page) => {
      await errorNotice(page).waitFor();
      await emit(page, "account:changed", { ...signedIn, status: "signedOut", account: null });
      await page.getByTestId("sign-in").waitFor();
      assert.equal(await errorNotice(page).count(), 1, "the failed account load is still shown");
      await page.getByRole("button", { name: "Sign in with browser", exact: true }).click();
      await errorNotice(page).nth(1).waitFor();
      await emit(page, "account:changed", signedIn);
      await page.locator('[data-testid="route"][data-route="home"]').waitFor();
      assert.equal(await errorNotice(page).count(), 0, "no stale notice on Home");
    }));

  test("a failed account load shows an error notice in the language of the settings", () =>
    withFailingCommands("/index.html?lang=de&clean", ["get_account"], async (page) => {
      await errorNotice(page).waitFor();
      await page.waitForFunction(() => document.documentElement.lang === "de");
      assert.equal(await errorNotice(page).locator(".notice-text").textContent(), "Der Kontodienst ist nicht erreichbar. Prüfe deine Verbindung und versuche es erneut.");
    }));

  test("a notice raised before the settings arrive reads in their language, and shows once", () =>
    withFailingCommands(
      "/index.html?lang=de&clean",
      [],
      async (page) => {
        await page.locator(".notice").first().waitFor();
        await page.waitForFunction(() => document.documentElement.lang === "de");
        await page.locator('[data-testid="route"]').first().waitFor();
        assert.deepEqual(await page.locator(".notice .notice-text").allTextContents(), [
          "Ihre Anmeldung konnte nicht im Schlüsselbund gespeichert werden. Sie bleiben angemeldet, bis Sie Orvandelle beenden, und müssen sich beim nächsten Mal erneut anmelden.",
        ]);
      },
      { get_account: { ...signedIn, thisRunOnly: true } },
    ));

  test("a view's failure before the settings arrive shows once, though the view loads again in their language", () =>
    withFailingCommands("/index.html?lang=de&clean#/glossary", ["list_glossary"], async (page) => {
      await page.waitForFunction(() => document.documentElement.lang === "de");
      await page.waitForFunction(() => window.__qxMock.sentCommands().filter((s) => s.command === "list_glossary").length === 2);
      await errorNotice(page).first().waitFor();
      await page.evaluate(() => new Promise((done) => setTimeout(done, 200)));
      assert.deepEqual(await errorNotice(page).locator(".notice-text").allTextContents(), [
        "Der Kontodienst ist nicht erreichbar. Prüfe deine Verbindung und versuche es erneut.",
      ]);
    }));

  test("a failed suspension of the shortcuts stops the recording and says so under the recorder", () =>
    withFailingCommands("/index.html?lang=en&clean#/settings/hotkeys", ["suspend_hotkeys"], async (page) => {
      const recorder = page.locator('.hotkey-recorder[data-action="toggleSession"]');
      await recorder.locator(".hotkey-button").click();
      await recorder.locator(".hotkey-error").waitFor();
      assert.equal(await recorder.getAttribute("data-recording"), "false");
      assert.equal(await recorder.locator(".hotkey-error").textContent(), "Can't reach the account service. Check your connection and try again.");
    }));

  // The shortcuts stay suspended when their resumption is refused, push-to-talk's key
  // included: the user is told, under the recorder, or as a notice once the page is left.
  const refuseResumption = async (page) => {
    await page.waitForFunction(() => window.__qxMock !== undefined);
    await page.evaluate(() =>
      window.__qxMock.answer("suspend_hotkeys", (args, preview) =>
        args.suspended ? preview(args) : Promise.reject({ code: "translation.unavailable", message: "suspend_hotkeys refused" }),
      ),
    );
  };
  for (const [how, end] of [
    ["with Escape", (page) => page.keyboard.press("Escape")],
    ["by a new shortcut", (page) => page.keyboard.press("Control+Alt+KeyJ")],
    ["by a press outside the recorder", (page) => page.locator(".settings-description").click()],
  ]) {
    test(`a refused resumption of the shortcuts after a recording ended ${how} says so under the recorder`, () =>
      withFailingCommands("/index.html?lang=en&clean#/settings/hotkeys", [], async (page) => {
        await refuseResumption(page);
        const recorder = page.locator('.hotkey-recorder[data-action="toggleSession"]');
        await recorder.locator(".hotkey-button").click();
        await page.locator('.hotkey-recorder[data-recording="true"]').waitFor();
        await end(page);
        await recorder.locator(".hotkey-error").waitFor();
        assert.equal(await recorder.getAttribute("data-recording"), "false");
        assert.equal(await recorder.locator(".hotkey-error").textContent(), "Can't reach the account service. Check your connection and try again.");
        assert.deepEqual((await sentArgs(page, "suspend_hotkeys")).map((a) => a.suspended), [true, false]);
      }));
  }

  test("a refused resumption of the shortcuts when the page is left while recording shows an error notice", () =>
    withFailingCommands("/index.html?lang=en&clean#/settings/hotkeys", [], async (page) => {
      await refuseResumption(page);
      await page.locator('.hotkey-recorder[data-action="toggleSession"] .hotkey-button').click();
      await page.locator('.hotkey-recorder[data-recording="true"]').waitFor();
      await page.evaluate(() => (location.hash = "#/meetings"));
      await errorNotice(page).waitFor();
      assert.equal(await errorNotice(page).locator(".notice-text").textContent(), "Can't reach the account service. Check your connection and try again.");
    }));
});

describe("a refused resumption while leaving", () => {
  // The recording ends on the press (before the link is followed); the refusal comes back
  // once the settings page is gone.
  test("a refused resumption of the shortcuts after a recording ended by following a sidebar link shows an error notice", () =>
    withFailingCommands("/index.html?lang=en&clean#/settings/hotkeys", [], async (page) => {
      await page.waitForFunction(() => window.__qxMock !== undefined);
      await page.evaluate(() =>
        window.__qxMock.answer("suspend_hotkeys", (args, preview) =>
          args.suspended
            ? preview(args)
            : new Promise((_resolve, reject) => setTimeout(() => reject({ code: "translation.unavailable", message: "suspend_hotkeys refused" }), 50)),
        ),
      );
      await page.locator('.hotkey-recorder[data-action="toggleSession"] .hotkey-button').click();
      await page.locator('.hotkey-recorder[data-recording="true"]').waitFor();
      await page.locator('.nav-entry[href="#/meetings"]').click();
      await page.locator('[data-testid="route"][data-route="meetings"]').waitFor();
      await page.waitForFunction(() => window.__qxMock.sentCommands().filter((c) => c.command === "suspend_hotkeys").length === 2);
      await errorNotice(page).waitFor({ timeout: 3000 });
      assert.equal(await errorNotice(page).locator(".notice-text").textContent(), "Can't reach the account service. Check your connection and try again.");
    }));
});

const focusedControl = (page) => page.evaluate(() => document.activeElement?.dataset.control ?? document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.tagName);

describe("panels and focus", () => {
  // Each dialog in a window of the minimum width, in a wordy language: it keeps a margin on
  // either side, and its buttons stay inside it.
  for (const { name, path, open } of [
    { name: "sign-out", path: "/index.html?lang=de&clean#/settings/account", open: (page) => page.locator(".settings-identity button").click() },
    { name: "delete meeting", path: "/index.html?lang=de&clean#/meetings/sample-ready", open: (page) => page.locator(".meeting-header .icon-button").last().click() },
    { name: "voice consent", path: "/index.html?lang=de&clean#/settings/speak?consent=1", open: async () => {} },
    { name: "critical alert", path: "/index.html?lang=de&clean#/meetings", open: (page) => page.evaluate(() => window.__qxMock.raiseAlert("virtualMicNotFed")) },
  ]) {
    test(`the ${name} dialog fits a 400 px window`, () =>
      withPage(path, async (page) => {
        await page.setViewportSize({ width: 400, height: windowHeight });
        await page.waitForFunction(() => window.__qxMock !== undefined);
        await page.locator('[data-testid="route"]').first().waitFor();
        await open(page);
        const dialog = page.locator(".dialog");
        await dialog.waitFor();
        const box = await dialog.evaluate((d) => d.getBoundingClientRect().toJSON());
        const problems = await page.evaluate(controlsOutside, ".dialog");
        if (box.left < 8 || box.right > 400 - 8) problems.push(`the dialog spans ${Math.round(box.left)}–${Math.round(box.right)} px`);
        if (problems.length > 0) await shot(page, `dialog-${name.replace(/ /g, "-")}-400`);
        assert.deepEqual(problems, []);
      }));
  }

  test("one Escape closes only the innermost panel, and focus goes back to the control that opened each", () =>
    withPage("/index.html?lang=en&session=live&scene=mockup&clean#/live", async (page) => {
      await page.setViewportSize({ width: 1100, height: 700 });
      const popover = page.getByRole("dialog", { name: "Languages" });
      await page.locator('[data-control="languages"]').click();
      await popover.getByRole("button", { name: "They speak" }).click();
      const picker = page.locator(".language-picker");
      await picker.waitFor();
      await page.keyboard.press("Escape");
      await picker.waitFor({ state: "detached" });
      assert.equal(await popover.isVisible(), true, "the popover stays open");
      assert.equal(await focusedControl(page), "They speak");
      await page.keyboard.press("Escape");
      await popover.waitFor({ state: "detached" });
      assert.equal(await focusedControl(page), "languages");

      // A menu closed with Escape.
      await page.locator('[data-control="more"]').click();
      await page.getByRole("menu").waitFor();
      await page.keyboard.press("Escape");
      await page.getByRole("menu").waitFor({ state: "detached" });
      assert.equal(await focusedControl(page), "more");
    }));

  test("after the sign-out dialog opened from the account popover closes, focus is back on the account button", () =>
    withPage("/index.html?lang=en&clean#/", async (page) => {
      const button = page.locator('[data-testid="account-row"] .account-button');
      await button.click();
      await page.getByTestId("account-popover").getByRole("menuitem", { name: "Sign out" }).click();
      const dialog = page.locator(".sign-out-dialog");
      await dialog.waitFor();
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      assert.equal(await button.evaluate((b) => b === document.activeElement), true);
    }));

  // Every button of each window, its alert cards' buttons included, once enabled and once disabled.
  for (const { name, path, ready } of [
    { name: "the main window", path: "/index.html?lang=en&session=live&scene=mockup&clean#/live", ready: ".alert-card" },
    { name: "the overlay", path: "/overlay.html?lang=en&scene=mockup&clean&controls=shown", ready: ".overlay-alerts .alert-card" },
    { name: "the tray menu", path: "/tray.html?lang=en&scene=mockup&clean", ready: ".tray-entry" },
  ]) {
    test(`every disabled button of ${name} looks disabled`, () =>
      withPage(path, async (page) => {
        await page.waitForFunction(() => window.__qxMock !== undefined);
        await page.evaluate(() => window.__qxMock.raiseAlert("echoDetected"));
        await page.locator(ready).first().waitFor();
        const looksEnabled = await page.evaluate(() =>
          [...document.querySelectorAll("button")]
            .filter((b) => b.getBoundingClientRect().width > 0)
            .flatMap((b) => {
              const was = b.disabled;
              b.disabled = false;
              const enabled = Number(getComputedStyle(b).opacity);
              b.disabled = true;
              const disabled = Number(getComputedStyle(b).opacity);
              b.disabled = was;
              const label = `${b.className || "button"} "${(b.getAttribute("aria-label") ?? b.textContent).trim().slice(0, 30)}"`;
              return disabled <= 0.7 * enabled ? [] : [`${label}: opacity ${disabled} disabled, ${enabled} enabled`];
            }),
        );
        assert.deepEqual(looksEnabled, []);
      }));
  }
});
