// The account screens in headless Chromium against the browser preview: the sign-in
// screen in each of its states, signing in, the sidebar's account row with its popover,
// and signing out. Screenshots are kept.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { emit, pageRunner, sentArgs as sent, shot, usePreviewBrowser } from "./harness.mjs";

const withPage = pageRunner(usePreviewBrowser("account"));

const signedOut = {
  status: "signedOut",
  signedOutReason: null,
  signIn: null,
  signInError: null,
  account: null,
  refreshedAtMs: null,
  thisRunOnly: false,
};



describe("sign-in screen", () => {
  test("waiting: the confirmation code in boxes, copy link and cancel", () =>
    withPage("/index.html?lang=en&account=waiting", async (page) => {
      await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(page.url()).origin });
      await page.getByTestId("sign-in-waiting").waitFor();
      const cells = await page.locator('[data-testid="code-boxes"] > span').evaluateAll((all) => all.map((s) => s.textContent || "_"));
      assert.deepEqual(cells, ["K", "7", "Q", "_", "4", "M", "X"]);
      assert.equal(await page.locator(".visually-hidden").textContent(), "Confirmation code: K7Q-4MX");
      await shot(page, "account-sign-in-waiting");

      await page.getByRole("button", { name: "Copy link" }).click();
      await page.getByRole("button", { name: "Copied" }).waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "https://orvandelle.example/app/authorize");

      await page.getByRole("button", { name: "Cancel" }).click();
      await page.getByTestId("sign-in-error").waitFor();
      assert.match(await page.getByTestId("sign-in-error").textContent(), /Sign-in was cancelled\./);
      await shot(page, "account-sign-in-cancelled");
    }));

  const errors = [
    ["expired", "The sign-in request expired.", "Sign in again to get a new code."],
    ["network", "Can’t reach the Orvandelle servers.", "Check your connection and try again."],
    ["server", "Sign-in failed on our side.", "Please try again in a moment."],
  ];
  for (const [error, title, hint] of errors) {
    test(`${error}: the error and its hint above the sign-in button`, () =>
      withPage("/index.html?lang=en&account=signedOut", async (page) => {
        await page.getByTestId("sign-in-start").waitFor();
        await emit(page, "account:changed", { ...signedOut, signInError: error });
        const notice = page.getByTestId("sign-in-error");
        await notice.waitFor();
        assert.equal(await notice.textContent(), title + hint);
        await shot(page, `account-sign-in-${error}`);
      }));
  }

  test("revoked: signing in again, with the warning", () =>
    withPage("/index.html?lang=en&account=revoked", async (page) => {
      await page.getByRole("heading", { name: "Sign in again" }).waitFor();
      await page.getByText("This computer was signed out from your account settings.").waitFor();
      await page.getByText("Wasn't you?").waitFor();
      await shot(page, "account-sign-in-revoked");
    }));

  test("signing in goes through waiting to the main window", () =>
    withPage("/index.html?lang=en&account=signedOut", async (page) => {
      await page.getByRole("button", { name: "Sign in with browser" }).click();
      await page.getByTestId("sign-in-waiting").waitFor();
      await page.locator(".sidebar").waitFor();
      await page.getByRole("button", { name: /^Account: Lin Chen · / }).waitFor();
    }));

  test("the legal links open the account site's pages", () =>
    withPage("/index.html?lang=en&account=signedOut", async (page) => {
      await page.getByRole("button", { name: "Terms of Service" }).click();
      await page.getByRole("button", { name: "Privacy Policy" }).click();
      await page.waitForFunction(() => window.__qxMock.sentCommands().filter((s) => s.command === "open_account_page").length === 2);
      assert.deepEqual(await sent(page, "open_account_page"), [{ page: "terms" }, { page: "privacy" }]);
    }));
});

describe("account row and sign-out", () => {
  test("the row names the account; its popover leads to the account settings", () =>
    withPage("/index.html?lang=en#/meetings", async (page) => {
      const row = page.getByRole("button", { name: /^Account: Lin Chen · / });
      await row.waitFor();
      await row.hover();
      await page.getByRole("tooltip").waitFor();
      await shot(page, "account-row");

      await row.click();
      const popover = page.getByTestId("account-popover");
      await popover.waitFor();
      assert.match(await popover.textContent(), /lin@example\.com/);
      await shot(page, "account-popover");
      await page.getByRole("menuitem", { name: "Account settings" }).click();
      await popover.waitFor({ state: "detached" });
      await page.waitForFunction(() => location.hash === "#/settings/account");
    }));

  test("a press outside closes the popover", () =>
    withPage("/index.html?lang=en#/meetings", async (page) => {
      await page.getByRole("button", { name: /^Account: Lin Chen · / }).click();
      await page.getByTestId("account-popover").waitFor();
      await page.mouse.click(700, 300);
      await page.getByTestId("account-popover").waitFor({ state: "detached" });
    }));

  test("signing out from the popover: the dialog asks, then the sign-in screen shows", () =>
    withPage("/index.html?lang=en#/meetings", async (page) => {
      await page.getByRole("button", { name: /^Account: Lin Chen · / }).click();
      await page.getByRole("menuitem", { name: "Sign out" }).click();
      const dialog = page.getByRole("dialog", { name: "Sign out?" });
      await dialog.waitFor();
      assert.equal(await page.getByTestId("account-popover").count(), 0);
      await shot(page, "account-sign-out-dialog");
      await dialog.getByRole("button", { name: "Sign out" }).click();
      await page.getByTestId("sign-in").waitFor();
      assert.deepEqual(await sent(page, "sign_out"), [{ request: { deleteLocalData: false } }]);
      assert.equal(await page.locator(".sidebar").count(), 0);
    }));
});
