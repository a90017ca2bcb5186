// Every page in headless Chromium against the browser preview, with its menus, dialogs,
// alerts and notices open, read for icons drawn with emoji or font symbols: those need a
// font that a machine may not have (without an emoji font they show as empty boxes), so
// the interface draws its icons itself. Screenshots are kept.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { emit, liveState, pageRunner, shot, usePreviewBrowser } from "./harness.mjs";

const withPage = pageRunner(usePreviewBrowser("icons"));

/**
 * In the page: every emoji or symbol-font character that stands as an icon, with where it
 * is. A symbol inside a sentence (an arrow between two words, "中文 ⇄ English") is text;
 * one alone, or at the start or end of its text, is an icon. The modifier symbols of
 * shortcut keys (⌘ ⌥ ⇧ ⌃) are text too. Generated content of ::before and ::after counts.
 */
function symbolIcons() {
  // Pictographs, and the blocks of arrows, mathematical and technical symbols, enclosed
  // characters, box drawing, shapes, symbols and dingbats.
  const symbol = /[\p{Extended_Pictographic}\u2190-\u21FF\u2200-\u23FF\u2460-\u24FF\u2500-\u27BF\u2900-\u2BFF\uFE0F]/gu;
  const keySymbols = /[⌘⌥⇧⌃]/gu;
  const word = /[\p{L}\p{N}]/u;
  const where = (element) => {
    const parts = [];
    for (let e = element; e !== null && e !== document.body && parts.length < 3; e = e.parentElement) {
      parts.unshift(e.tagName.toLowerCase() + (e.className && typeof e.className === "string" ? `.${e.className.trim().split(/\s+/).join(".")}` : ""));
    }
    return parts.join(" > ");
  };
  const found = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
    const text = node.data.replace(keySymbols, " ");
    for (const match of text.matchAll(symbol)) {
      const before = text.slice(0, match.index);
      const after = text.slice(match.index + match[0].length);
      if (!(word.test(before) && word.test(after))) found.push(`${JSON.stringify(node.data.trim())} in ${where(node.parentElement)}`);
    }
  }
  for (const element of document.body.querySelectorAll("*")) {
    for (const pseudo of ["::before", "::after"]) {
      const content = getComputedStyle(element, pseudo).content;
      if (content !== "none" && content !== "normal" && content.replace(keySymbols, " ").match(symbol) !== null) {
        found.push(`${content} in ${where(element)}${pseudo}`);
      }
    }
  }
  return found;
}

const openMenu = (control) => async (page) => {
  await page.locator(`[data-control="${control}"]`).first().click();
  await page.getByRole("menu").waitFor();
};

// A live session whose subtitles are off, as the application would announce it.
async function subtitlesOff(page) {
  await emit(page, "session:state", await liveState(page, { channels: { subtitles: false } }));
  await page.getByTestId("subtitles-off").waitFor();
}

const main = (route, options = "") => `/index.html?lang=en&scene=mockup${options}#${route}`;
const liveOptions = "&session=live";

// Each state: its name (and screenshot), the page, and what brings the state about.
const states = [
  ["home", main("/"), (page) => page.locator('[data-control="listen"]').waitFor()],
  ["home-meeting-menu", main("/"), openMenu("meeting-app")],
  ["home-listen-menu", main("/"), openMenu("listen")],
  ["home-speak-menu", main("/"), openMenu("speak")],
  [
    "home-language-picker",
    main("/"),
    async (page) => {
      await page.getByRole("button", { name: /^I speak:/ }).click();
      await page.getByRole("dialog", { name: "Language I speak" }).waitFor();
    },
  ],
  [
    "home-setup-step-done",
    main("/", "&onboarding=1&setup=1"),
    async (page) => {
      await page.getByTestId("onboarding").waitFor();
      await page.evaluate(() => (location.hash = "#/"));
      const setup = page.getByTestId("home-setup");
      await setup.locator('[data-step="permissions"] button').click();
      await setup.locator('[data-step="permissions"][data-done="true"]').waitFor();
    },
  ],
  ["live", main("/live", liveOptions), (page) => page.locator('[data-control="popOut"]').waitFor()],
  ["live-output-menu", main("/live", liveOptions), openMenu("output")],
  ["live-speak-menu", main("/live", liveOptions), openMenu("speakMenu")],
  ["live-more-menu", main("/live", liveOptions), openMenu("more")],
  [
    "live-languages",
    main("/live", liveOptions),
    async (page) => {
      await page.locator('[data-control="languages"]').click();
      await page.getByRole("dialog", { name: "Languages" }).waitFor();
    },
  ],
  [
    "alerts",
    main("/meetings"),
    async (page) => {
      await page.locator('[data-key="sample-ready"]').waitFor();
      await page.evaluate(() => {
        for (const kind of window.__qxMock.alertKinds) window.__qxMock.raiseAlert(kind);
      });
      await page.getByRole("alertdialog").waitFor();
    },
  ],
  [
    "alert-cards",
    main("/meetings"),
    async (page) => {
      await page.locator('[data-key="sample-ready"]').waitFor();
      await page.evaluate(() => {
        for (const kind of ["screenShareStarted", "echoDetected", "virtualMicNotSelected"]) window.__qxMock.raiseAlert(kind);
      });
      await page.locator(".alert-card").first().waitFor();
    },
  ],
  ["meetings", main("/meetings"), (page) => page.locator('[data-key="sample-ready"]').waitFor()],
  ["meeting", main("/meetings/sample-ready"), (page) => page.locator('[data-testid="summary-section"][data-kind="ready"]').waitFor()],
  ["ended", main("/meetings/sample-ready/ended"), (page) => page.locator('[data-testid="summary-section"][data-kind="ready"]').waitFor()],
  [
    "notice",
    main("/meetings/sample-ready/ended"),
    async (page) => {
      await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(page.url()).origin });
      await page.getByRole("button", { name: "Copy notes" }).click();
      await page.locator(".notice").waitFor();
    },
  ],
  ["glossary", main("/glossary"), (page) => page.locator('[data-control="more"], .glossary-row').first().waitFor()],
  [
    "glossary-row-menu",
    main("/glossary"),
    async (page) => {
      await page.getByRole("button", { name: /^More actions/ }).first().click();
      await page.getByRole("menu").waitFor();
    },
  ],
  ...["account", "general", "listen", "speak", "subtitles", "records", "devices", "hotkeys", "about"].map((section) => [
    `settings-${section}`,
    main(`/settings/${section}`),
    (page) => page.locator(`.settings-view[data-section="${section}"]`).waitFor(),
  ]),
  ["settings-voice-consent", main("/settings/speak?consent=1"), (page) => page.getByRole("dialog").waitFor()],
  ...["permissions", "device", "languages", "try", "connect"].map((step) => [
    `onboarding-${step}`,
    main(`/onboarding?step=${step}`, "&onboarding=1"),
    (page) => page.locator(`[data-testid="onboarding"][data-step="${step}"]`).waitFor(),
  ]),
  ["sign-in", main("/", "&account=signedOut"), (page) => page.getByRole("button").first().waitFor()],
  ["overlay", "/overlay.html?lang=en&scene=mockup", (page) => page.locator(".overlay-close").waitFor()],
  ["overlay-subtitles-off", "/overlay.html?lang=en&scene=mockup", subtitlesOff],
  [
    "tray",
    "/tray.html?lang=en&scene=mockup",
    async (page) => {
      await page.locator('[data-id="tray.volume"]').click();
      await page.locator('[data-id="tray.volume.50"]').waitFor();
    },
  ],
];

describe("icons", () => {
  test("no page shows an emoji or a font symbol as an icon", async () => {
    for (const [name, path, bringAbout] of states) {
      await withPage(path, async (page) => {
        await page.locator("#root > *").first().waitFor();
        await bringAbout(page);
        assert.deepEqual(await page.evaluate(symbolIcons), [], name);
        await shot(page, `icons-${name}`);
      });
    }
  });
});
