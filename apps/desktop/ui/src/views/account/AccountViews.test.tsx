// The sign-in screen, the account row with its popover and the sign-out dialog, against
// a scripted runtime.
import { act } from "react";
import { MemoryRouter, useLocation } from "react-router";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { useDomRoot } from "../../../tests/dom";
import { sampleAccount } from "../../preview/samples";
import type { AccountState } from "../../runtime";
const fake = await vi.hoisted(async () => (await import("../../../tests/fake-runtime")).createFakeRuntime());
vi.mock("../../runtime/runtime", () => ({ isNative: () => false, getRuntime: () => Promise.resolve(fake) }));
vi.mock("../../runtime/platform", () => ({ isWindows: () => false, platform: () => "macos", isLinuxKeyboard: () => false }));

const { loadLocale, setLocale } = await import("../../i18n");
const { accountStore, alertStore } = await import("../../state");
const { AccountRow, Avatar, SettingsAccountSection, SignInScreen, avatarInitial, codeCells, copiedMs, startPanelTexts, useThisRunOnlyNotice } =
  await import("./AccountViews");
const { MainPage } = await import("../shell/MainShell");

const dom = useDomRoot();

const lin = { userId: "user-1", name: "Lin Chen", email: "lin@example.com", avatarUrl: null, signInMethods: ["email"] };
const signedOut: AccountState = sampleAccount("signedOut", 0);
const waiting: AccountState = {
  ...signedOut,
  status: "waiting",
  signIn: { confirmationCode: "K7Q-4MX", url: "https://example.test/authorize?x=1", expiresAtMs: 1 },
};
const signedIn: AccountState = { ...signedOut, status: "signedIn", account: lin, refreshedAtMs: 1 };

beforeAll(() => loadLocale("en"));
beforeEach(() => {
  setLocale("en");
  fake.reset();
  alertStore.setState({ alerts: [], notices: [], acting: [] });
  accountStore.setState({ state: null });
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());

const text = () => dom.host.textContent ?? "";
const button = (label: string) => {
  const found = [...dom.host.querySelectorAll("button")].find((b) => b.textContent === label);
  if (found === undefined) throw new Error(`no button "${label}"`);
  return found;
};
const click = (element: Element) => act(async () => (element as HTMLElement).click());
const press = (key: string) =>
  act(async () => {
    document.activeElement?.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));
  });

describe("start panel texts", () => {
  it.each([
    [{ signedOutReason: null, signInError: null }, "account.signIn.title", "account.signIn.lead", false, null],
    [{ signedOutReason: "userSignedOut", signInError: "expired" }, "account.signIn.title", "account.signIn.lead", false, "account.signIn.errorExpired"],
    [{ signedOutReason: "replaced", signInError: null }, "account.signIn.againTitle", "account.signIn.replacedLead", true, null],
    [{ signedOutReason: "revoked", signInError: "network" }, "account.signIn.againTitle", "account.signIn.revokedLead", true, "account.signIn.errorNetwork"],
    [{ signedOutReason: null, signInError: "cancelled" }, "account.signIn.title", "account.signIn.lead", false, "account.signIn.errorCancelled"],
    [{ signedOutReason: null, signInError: "server" }, "account.signIn.title", "account.signIn.lead", false, "account.signIn.errorServer"],
  ] as const)("%o", (state, title, lead, again, error) => {
    const texts = startPanelTexts(state);
    expect([texts.title, texts.lead, texts.again, texts.error?.title ?? null]).toEqual([title, lead, again, error]);
    if (texts.error !== null) expect(texts.error.hint).toBe(`${texts.error.title}Hint`);
  });
});

describe("code boxes and initials", () => {
  it("draws a hyphen as a gap between the character boxes", () => {
    const cells = codeCells("K7Q-4MX");
    expect(cells.map((c) => (c.kind === "gap" ? "_" : c.char)).join("")).toBe("K7Q_4MX");
    expect(cells.filter((c) => c.kind === "char")).toHaveLength(6);
  });

  it.each([
    ["lin", "x@y", "L"],
    ["  ", " zoe@example.com", "Z"],
    ["", null, "?"],
    [" ", "  ", "?"],
    ["émile", null, "É"],
    ["😀 smile", null, "😀"],
  ])("name %j, e-mail %j → %s", (name, email, initial) => {
    expect(avatarInitial(name, email)).toBe(initial);
  });
});

describe("sign-in screen", () => {
  it("revoked with a network error shows the again title, the revoked lead, the warning and the error", async () => {
    await dom.render(<SignInScreen account={{ ...signedOut, signedOutReason: "revoked", signInError: "network" }} />);
    expect(dom.host.querySelector("h1")?.textContent).toBe("Sign in again");
    expect(text()).toContain("This computer was signed out from your account settings.");
    expect(text()).toContain("Wasn't you?");
    expect(dom.host.querySelector('[data-testid="sign-in-error"]')?.textContent).toContain("Can’t reach the Orvandelle servers.");
  });

  it("waiting without a sign-in request shows the start panel", async () => {
    await dom.render(<SignInScreen account={{ ...waiting, signIn: null }} />);
    expect(dom.host.querySelector('[data-testid="sign-in-start"]')).not.toBeNull();
    expect(dom.host.querySelector('[data-testid="code-boxes"]')).toBeNull();
  });

  it("waiting shows the code in boxes and for screen readers, and cancels", async () => {
    await dom.render(<SignInScreen account={waiting} />);
    const boxes = [...dom.host.querySelectorAll('[data-testid="code-boxes"] > span')].map((s) => s.className);
    expect(boxes).toEqual(["code-box", "code-box", "code-box", "code-gap", "code-box", "code-box", "code-box"]);
    expect(dom.host.querySelector(".visually-hidden")?.textContent).toBe("Confirmation code: K7Q-4MX");
    expect(text()).toContain("orvandelle.example");
    await click(button("Cancel"));
    expect(fake.sent()).toContain("cancel_sign_in");
    await act(() => fake.reply("cancel_sign_in", { ...signedOut, signInError: "cancelled" }));
    expect(accountStore.getState().state?.signInError).toBe("cancelled");
  });

  it("a failed sign-in shows the error and keeps the state", async () => {
    accountStore.setState({ state: signedOut });
    await dom.render(<SignInScreen account={signedOut} />);
    await click(button("Sign in with browser"));
    await act(() => fake.fail("sign_in", { code: "account.network", message: "offline" }));
    expect(accountStore.getState().state).toBe(signedOut);
    expect(alertStore.getState().notices.map((n) => n.tone)).toEqual(["error"]);
  });

  it("the legal line opens the terms and the privacy pages", async () => {
    await dom.render(<SignInScreen account={signedOut} />);
    await click(button("Terms of Service"));
    await click(button("Privacy Policy"));
    expect(fake.sent().filter((c) => c === "open_account_page")).toHaveLength(2);
    expect(fake.lastArgs("open_account_page")).toEqual({ page: "privacy" });
  });

  it("copies the link and reads copied for a while; a clipboard failure is only logged", async () => {
    vi.useFakeTimers();
    const writeText = vi.fn().mockResolvedValueOnce(undefined).mockRejectedValueOnce(new Error("denied"));
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await dom.render(<SignInScreen account={waiting} />);
    await click(button("Copy link"));
    expect(writeText).toHaveBeenCalledWith(waiting.signIn?.url);
    expect(button("Copied")).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(copiedMs - 1));
    expect(button("Copied")).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(1));
    await click(button("Copy link"));
    expect(warn).toHaveBeenCalledWith("[account] clipboard unavailable");
    expect(button("Copy link")).toBeTruthy();
    expect(alertStore.getState().notices).toEqual([]);
  });
});

describe("avatar", () => {
  it("falls back to the initial for a picture that failed, and tries a new address", async () => {
    const account = { name: "", email: "max@example.com", avatarUrl: "https://example.test/a.png" };
    await dom.render(<Avatar account={account} />);
    const img = dom.host.querySelector("img");
    expect(img?.getAttribute("referrerpolicy")).toBe("no-referrer");
    await act(async () => img?.dispatchEvent(new Event("error")));
    expect(dom.host.querySelector('[data-testid="avatar-initial"]')?.textContent).toBe("M");
    await dom.render(<Avatar account={{ ...account, avatarUrl: "https://example.test/b.png" }} />);
    expect(dom.host.querySelector("img")?.getAttribute("src")).toBe("https://example.test/b.png");
  });
});

function Where() {
  return <output data-testid="where">{useLocation().pathname}</output>;
}

const renderRow = () =>
  dom.render(
    <MemoryRouter initialEntries={["/"]}>
      <AccountRow settingsLink={<a href="#/settings">gear</a>} />
      <Where />
    </MemoryRouter>,
  );

describe("account row", () => {
  it("shows only the settings link unless signed in", async () => {
    accountStore.setState({ state: signedOut });
    await renderRow();
    expect(dom.host.querySelectorAll('[data-testid="account-row"] button')).toHaveLength(0);
    expect(text()).toContain("gear");
  });

  it("without a profile retries the refresh, disabled while it runs; a failure is only logged", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    accountStore.setState({ state: { ...signedIn, account: null } });
    await renderRow();
    const retry = dom.host.querySelector<HTMLButtonElement>('[data-testid="account-retry"]');
    expect(retry?.textContent).toContain("Offline");
    await click(retry as HTMLButtonElement);
    expect(retry?.disabled).toBe(true);
    await act(() => fake.fail("refresh_account", { code: "account.network", message: "offline" }));
    expect(retry?.disabled).toBe(false);
    expect(warn).toHaveBeenCalledWith("[account] refresh failed");
    expect(alertStore.getState().notices).toEqual([]);
  });

  it("names the account and the service; the popover refreshes and leads to the account settings", async () => {
    accountStore.setState({ state: signedIn });
    await renderRow();
    const row = dom.host.querySelector<HTMLButtonElement>('[data-testid="account-button"]') as HTMLButtonElement;
    expect(row.getAttribute("aria-label")).toBe("Account: Lin Chen · Translation service is working");
    await click(row);
    expect(dom.host.querySelector('[data-testid="account-popover"]')?.textContent).toContain("lin@example.com");
    expect(fake.sent()).toContain("refresh_account");
    await click(button("Account center"));
    expect(fake.lastArgs("open_account_page")).toEqual({ page: "overview" });
    await click(button("Account settings"));
    expect(dom.host.querySelector('[data-testid="account-popover"]')).toBeNull();
    expect(dom.host.querySelector('[data-testid="where"]')?.textContent).toBe("/settings/account");
  });

  it("Escape closes the popover", async () => {
    accountStore.setState({ state: signedIn });
    await renderRow();
    await click(dom.host.querySelector('[data-testid="account-button"]') as Element);
    await press("Escape");
    expect(dom.host.querySelector('[data-testid="account-popover"]')).toBeNull();
  });

  it("signing out from the popover: the popover closes, the dialog asks, confirming keeps local data", async () => {
    accountStore.setState({ state: signedIn });
    await renderRow();
    await click(dom.host.querySelector('[data-testid="account-button"]') as Element);
    await click(button("Sign out"));
    expect(dom.host.querySelector('[data-testid="account-popover"]')).toBeNull();
    const dialog = document.querySelector('[role="dialog"]');
    expect(dialog?.getAttribute("aria-label")).toBe("Sign out?");

    await click(dialog?.querySelector("button.primary") as Element);
    expect(fake.lastArgs("sign_out")).toEqual({ request: { deleteLocalData: false } });
    expect([...(dialog?.querySelectorAll("button") ?? [])].every((b) => b.disabled)).toBe(true);
    await press("Escape");
    expect(document.querySelector('[role="dialog"]')).not.toBeNull();

    const out = { ...signedOut, signedOutReason: "userSignedOut" as const };
    await act(() => fake.reply("sign_out", out));
    expect(accountStore.getState().state).toEqual(out);
    expect(document.querySelector('[role="dialog"]')).toBeNull();
  });

  it("cancelling the dialog sends nothing", async () => {
    accountStore.setState({ state: signedIn });
    await renderRow();
    await click(dom.host.querySelector('[data-testid="account-button"]') as Element);
    await click(button("Sign out"));
    await click(button("Cancel"));
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(fake.sent()).not.toContain("sign_out");
  });
});

function NoticeProbe() {
  useThisRunOnlyNotice();
  return null;
}

describe("a sign-in the key store did not keep", () => {
  it("tells a signed-out user that a sign-in now lasts this run, then says it of the sign-in, and goes once the token is kept", async () => {
    await dom.render(<NoticeProbe />);
    await act(async () => accountStore.getState().set({ ...signedOut, thisRunOnly: true }));
    let notices = alertStore.getState().notices;
    expect(notices).toHaveLength(1);
    expect(notices[0]?.text).toContain("keyring is not answering");
    expect(notices[0]?.text).not.toContain("could not be saved");

    // Signed in while the key store still does not answer: the sign-in lasts this run.
    await act(async () => accountStore.getState().set({ ...signedIn, thisRunOnly: true }));
    notices = alertStore.getState().notices;
    expect(notices).toHaveLength(1);
    expect(notices[0]?.text).toContain("could not be saved in the keyring");

    // The key store answered late and keeps the token: nothing is said any more.
    await act(async () => accountStore.getState().set(signedIn));
    expect(alertStore.getState().notices).toEqual([]);
  });

  it("is shown on the sign-in screen, where the signed-out user is", async () => {
    await dom.render(<MainPage />);
    await act(async () => accountStore.getState().set({ ...signedOut, thisRunOnly: true }));
    expect(text()).toContain("Sign in to Orvandelle");
    expect(text()).toContain("keyring is not answering");
  });

  it("is told once with a notice that stays, and the account settings say it lasts until quitting", async () => {
    accountStore.setState({ state: signedIn });
    await dom.render(
      <MemoryRouter>
        <NoticeProbe />
        <SettingsAccountSection />
      </MemoryRouter>,
    );
    expect(alertStore.getState().notices).toEqual([]);
    expect(text()).toContain("Signed in on this computer");

    await act(async () => accountStore.getState().set({ ...signedIn, thisRunOnly: true }));
    const notices = alertStore.getState().notices;
    expect(notices).toHaveLength(1);
    expect(notices[0]?.text).toContain("could not be saved in the keyring");
    expect(text()).toContain("Signed in until you quit");
    await act(async () => accountStore.getState().set({ ...signedIn, thisRunOnly: true, refreshedAtMs: 2 }));
    expect(alertStore.getState().notices).toHaveLength(1);

    await act(async () => accountStore.getState().set(signedIn));
    expect(text()).toContain("Signed in on this computer");
  });
});
