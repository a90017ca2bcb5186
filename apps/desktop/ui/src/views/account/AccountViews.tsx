// The screens around the account: the sign-in screen, the account row at the bottom of
// the sidebar with its popover, the sign-out confirmation and the settings' account section.
import { useEffect, useRef, useState, useSyncExternalStore, type ReactNode, type RefObject } from "react";
import { useNavigate } from "react-router";
import { useStore } from "zustand";
import { translate, translateElements, type StringKey } from "../../i18n";
import {
  cancelSignIn,
  openAccountPage,
  productInfo,
  refreshAccount,
  signIn,
  signOut,
  type AccountPage,
  type AccountState,
} from "../../runtime";
import { accountStore, alertStore, reportError, runAccountCommand } from "../../state";
import { Dialog } from "../shared/Dialog";
import { useDismiss } from "../shared/dismiss";
import { useDragRegion } from "../shell/dragRegion";
import { useServiceStatus } from "../shell/serviceStatus";
import { signInMethodName } from "../settings/model";
import { SettingsGroup, SettingsRow } from "../settings/rows";

type Account = NonNullable<AccountState["account"]>;

/** How long the copy-link button reads "copied", in milliseconds. */
export const copiedMs = 1600;

// ---- texts ----------------------------------------------------------------------

export interface StartPanelTexts {
  title: StringKey;
  lead: StringKey;
  /** The "was it you?" warning shows. */
  again: boolean;
  error: { title: StringKey; hint: StringKey } | null;
}

const errorTexts: Readonly<Record<NonNullable<AccountState["signInError"]>, { title: StringKey; hint: StringKey }>> = {
  expired: { title: "account.signIn.errorExpired", hint: "account.signIn.errorExpiredHint" },
  cancelled: { title: "account.signIn.errorCancelled", hint: "account.signIn.errorCancelledHint" },
  network: { title: "account.signIn.errorNetwork", hint: "account.signIn.errorNetworkHint" },
  server: { title: "account.signIn.errorServer", hint: "account.signIn.errorServerHint" },
};

/** What the start panel says for a signed-out state: a replaced or revoked sign-in asks to sign in again. */
export function startPanelTexts(state: Pick<AccountState, "signedOutReason" | "signInError">): StartPanelTexts {
  const reason = state.signedOutReason;
  const again = reason === "replaced" || reason === "revoked";
  const error = state.signInError === null ? null : (errorTexts[state.signInError] ?? null);
  return {
    title: again ? "account.signIn.againTitle" : "account.signIn.title",
    lead: reason === "replaced" ? "account.signIn.replacedLead" : reason === "revoked" ? "account.signIn.revokedLead" : "account.signIn.lead",
    again,
    error,
  };
}

/** The confirmation code as boxes: one per character, a hyphen as a gap. */
export function codeCells(code: string): ({ kind: "char"; char: string } | { kind: "gap" })[] {
  return [...code].map((char) => (char === "-" ? { kind: "gap" } : { kind: "char", char }));
}

/** The initial drawn without a picture: of the trimmed name, else of the trimmed e-mail, else "?". */
export function avatarInitial(name: string | null | undefined, email: string | null | undefined): string {
  const source = name?.trim() || email?.trim() || "?";
  return ([...source][0] ?? "?").toUpperCase();
}

/** The host name of a web address, or the address itself when it is not one. */
export function webHost(address: string): string {
  try {
    return new URL(address).host || address;
  } catch {
    return address;
  }
}

function openPage(page: AccountPage): void {
  openAccountPage(page).catch(reportError);
}

// ---- sign-in screen -------------------------------------------------------------

/** Shown for the signed-out and waiting states in place of the whole window. */
export function SignInScreen({ account }: { account: AccountState }) {
  const drag = useDragRegion();
  const waiting = account.status === "waiting" && account.signIn !== null ? account.signIn : null;
  return (
    <main className="sign-in-screen" data-testid="sign-in" data-status={account.status}>
      <div className="sign-in-drag" {...drag} />
      <section className="sign-in-card">
        <div className="sign-in-mark" aria-hidden="true">
          {productInfo.displayName.slice(0, 1)}
        </div>
        {waiting === null ? <StartPanel account={account} /> : <WaitingPanel signIn={waiting} />}
      </section>
      <p className="sign-in-legal">
        {translateElements("account.signIn.legal", {
          terms: (
            <button type="button" className="link-button" onClick={() => openPage("terms")}>
              {translate("account.signIn.terms")}
            </button>
          ),
          privacy: (
            <button type="button" className="link-button" onClick={() => openPage("privacy")}>
              {translate("account.signIn.privacy")}
            </button>
          ),
        })}
      </p>
    </main>
  );
}

function StartPanel({ account }: { account: AccountState }) {
  const texts = startPanelTexts(account);
  return (
    <div className="sign-in-panel" data-testid="sign-in-start">
      <h1>{translate(texts.title)}</h1>
      <p className="sign-in-lead">{translate(texts.lead)}</p>
      {texts.again && (
        <div className="inline-notice" data-tone="warning" role="status">
          <strong>{translate("account.signIn.notYouTitle")}</strong>
          <span>{translate("account.signIn.notYouBody")}</span>
        </div>
      )}
      {texts.error !== null && (
        <div className="inline-notice" data-tone="error" role="alert" data-testid="sign-in-error">
          <strong>{translate(texts.error.title)}</strong>
          <span>{translate(texts.error.hint)}</span>
        </div>
      )}
      <button type="button" className="primary" onClick={() => void runAccountCommand(signIn)}>
        {translate("account.signIn.button")}
      </button>
      <p className="sign-in-ways">{translate("account.signIn.ways")}</p>
    </div>
  );
}

function WaitingPanel({ signIn: request }: { signIn: NonNullable<AccountState["signIn"]> }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(request.url);
    } catch {
      console.warn("[account] clipboard unavailable");
      return;
    }
    setCopied(true);
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      setCopied(false);
    }, copiedMs);
  };
  return (
    <div className="sign-in-panel" data-testid="sign-in-waiting">
      <h1>{translate("account.signIn.waitingTitle")}</h1>
      <p className="sign-in-lead">{translate("account.signIn.waitingLead")}</p>
      <div className="code-boxes" aria-hidden="true" data-testid="code-boxes">
        {codeCells(request.confirmationCode).map((cell, at) =>
          cell.kind === "gap" ? <span key={at} className="code-gap" /> : <span key={at} className="code-box">{cell.char}</span>,
        )}
      </div>
      <p className="visually-hidden">{`${translate("account.signIn.codeLabel")} ${request.confirmationCode}`}</p>
      <p className="sign-in-status" role="status">
        <span className="spinner" aria-hidden="true" />
        {translate("account.signIn.waiting")}
      </p>
      <div className="sign-in-actions">
        <button type="button" className="plain" onClick={() => void runAccountCommand(signIn)}>
          {translate("account.signIn.reopen")}
        </button>
        <button type="button" className="plain" onClick={() => void copy()}>
          {translate(copied ? "account.signIn.copied" : "account.signIn.copyLink")}
        </button>
        <button type="button" className="plain" onClick={() => void runAccountCommand(cancelSignIn)}>
          {translate("account.signIn.cancel")}
        </button>
      </div>
      <p className="sign-in-host">
        <svg className="lock-mark" width="10" height="12" viewBox="0 0 10 12" aria-hidden="true">
          <rect x="0.5" y="5" width="9" height="6.5" rx="1.5" fill="currentColor" />
          <path d="M2.5 5V3.5a2.5 2.5 0 0 1 5 0V5" fill="none" stroke="currentColor" strokeWidth="1.2" />
        </svg>
        {webHost(productInfo.webAddress)}
      </p>
    </div>
  );
}

// ---- avatar ---------------------------------------------------------------------

// Picture addresses that failed to load in this page; a new address is tried again.
const failedPictures = new Set<string>();
const pictureListeners = new Set<() => void>();

function onPictureFailed(listener: () => void): () => void {
  pictureListeners.add(listener);
  return () => pictureListeners.delete(listener);
}

function pictureFailed(url: string): void {
  failedPictures.add(url);
  for (const listener of pictureListeners) listener();
}

/** The account's picture, or its initial when there is none or it failed to load. */
export function Avatar({ account, large }: { account: Pick<Account, "name" | "email" | "avatarUrl"> | null; large?: boolean }) {
  const url = account?.avatarUrl ?? null;
  const failed = useSyncExternalStore(onPictureFailed, () => url !== null && failedPictures.has(url));
  const className = large ? "avatar large" : "avatar";
  if (url !== null && url !== "" && !failed) {
    return <img className={className} src={url} alt="" referrerPolicy="no-referrer" draggable={false} onError={() => pictureFailed(url)} />;
  }
  return (
    <span className={className} aria-hidden="true" data-testid="avatar-initial">
      {account === null ? "" : avatarInitial(account.name, account.email)}
    </span>
  );
}

// ---- account row ----------------------------------------------------------------

function logRefreshFailure(): void {
  console.warn("[account] refresh failed");
}

/** Loads the profile again and keeps the reply; a failure is only logged. */
async function refreshQuietly(): Promise<void> {
  try {
    accountStore.getState().set(await refreshAccount());
  } catch {
    logRefreshFailure();
  }
}

// The notice of a sign-in kept for this run only that is up, with its text's key; it
// outlives the views, which start again when the page's language changes.
let thisRunOnlyNotice: { key: string; id: string } | null = null;

/**
 * Tells the user, with a notice that stays until dismissed, while the key store does not
 * keep the sign-in: signed in, that the sign-in ends when the application quits; signed
 * out, that a sign-in now would. The notice goes once the token is kept after all.
 */
export function useThisRunOnlyNotice(): void {
  const notice = useStore(accountStore, (s) => {
    if (s.state?.thisRunOnly !== true) return null;
    return s.state.status === "signedIn" ? "account.notice.thisRunOnly" : "account.notice.thisRunOnlySignedOut";
  });
  useEffect(() => {
    const up = thisRunOnlyNotice;
    if (up !== null && up.key === notice) return;
    // Withdrawn once the token is kept after all, or reworded as the status changes.
    if (up !== null) alertStore.getState().dismissNotice(up.id);
    thisRunOnlyNotice = null;
    if (notice === null) return;
    const id = alertStore.getState().pushNotice({ tone: "info", text: translate(notice), textKey: notice });
    thisRunOnlyNotice = { key: notice, id };
  }, [notice]);
}

/**
 * When the user signs in from the sign-in screen, the error notices still up there (failed
 * sign-in attempts, the account that could not be loaded) are done with: they go rather
 * than follow the user to Home.
 */
export function useSignInClearsErrorNotices(): void {
  useEffect(() => {
    let before = accountStore.getState().state?.status;
    return accountStore.subscribe((s) => {
      const now = s.state?.status;
      if (now === "signedIn" && (before === "signedOut" || before === "waiting")) {
        const { notices, dismissNotice } = alertStore.getState();
        for (const notice of notices) if (notice.tone === "error") dismissNotice(notice.id);
      }
      before = now;
    });
  }, []);
}

/** The sidebar's bottom row: the signed-in account (with its popover) beside the settings link. */
export function AccountRow({ settingsLink }: { settingsLink: ReactNode }) {
  const state = useStore(accountStore, (s) => s.state);
  const signedIn = state?.status === "signedIn";
  return (
    <div className="account-row" data-testid="account-row">
      {signedIn && (state.account === null ? <OfflineAccountButton /> : <AccountButton account={state.account} />)}
      {settingsLink}
    </div>
  );
}

function OfflineAccountButton() {
  const [busy, setBusy] = useState(false);
  const retry = async () => {
    setBusy(true);
    try {
      await refreshQuietly();
    } finally {
      setBusy(false);
    }
  };
  return (
    <button type="button" className="account-button" data-testid="account-retry" disabled={busy} onClick={() => void retry()}>
      <span className="avatar-holder">
        <Avatar account={null} />
        <span className="avatar-badge" data-state="warning" />
      </span>
      <span className="account-button-text">
        <span>{translate("account.status.offline")}</span>
        <span className="account-retry">{translate("account.row.retry")}</span>
      </span>
    </button>
  );
}

function AccountButton({ account }: { account: Account }) {
  const service = useServiceStatus();
  const warning = service?.state === "warning";
  const statusText = translate(warning ? service.text : "account.status.ok");
  const [open, setOpen] = useState(false);
  const [signingOut, setSigningOut] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  return (
    <div className="account-holder">
      <button
        ref={button}
        type="button"
        className="account-button"
        data-testid="account-button"
        aria-label={`${translate("account.row.label", { name: account.name })} · ${statusText}`}
        aria-haspopup="dialog"
        aria-expanded={open}
        onClick={() => setOpen((was) => !was)}
      >
        <span className="avatar-holder">
          <Avatar account={account} />
          <span className="avatar-badge" data-state={warning ? "warning" : "ok"} />
        </span>
        <strong className="account-name">{account.name}</strong>
        {!open && (
          <span className="account-tooltip" role="tooltip">
            <span className="status-dot" data-state={warning ? "warning" : "ok"} />
            {statusText}
          </span>
        )}
      </button>
      {open && (
        <AccountPopover
          account={account}
          statusText={statusText}
          warning={warning}
          anchor={button}
          onClose={() => setOpen(false)}
          onSignOut={() => {
            setOpen(false);
            setSigningOut(true);
          }}
        />
      )}
      {signingOut && <SignOutDialog onClose={() => setSigningOut(false)} />}
    </div>
  );
}

interface AccountPopoverProps {
  account: Account;
  statusText: string;
  warning: boolean;
  anchor: RefObject<HTMLElement | null>;
  onClose(): void;
  onSignOut(): void;
}

function AccountPopover({ account, statusText, warning, anchor, onClose, onSignOut }: AccountPopoverProps) {
  const ref = useRef<HTMLDivElement>(null);
  const navigate = useNavigate();
  useDismiss(ref, true, onClose, anchor);
  useEffect(() => {
    void refreshQuietly();
  }, []);
  return (
    <div ref={ref} className="account-popover" role="dialog" aria-label={account.name} data-testid="account-popover">
      <div className="account-popover-identity">
        <Avatar account={account} large />
        <div>
          <strong>{account.name}</strong>
          {account.email !== null && <p className="muted">{account.email}</p>}
        </div>
      </div>
      <p className="account-popover-status">
        <span className="status-dot" data-state={warning ? "warning" : "ok"} />
        {statusText}
      </p>
      <div className="account-popover-menu" role="menu">
        <button type="button" role="menuitem" onClick={() => openPage("overview")}>
          {translate("account.popover.center")}
        </button>
        <button
          type="button"
          role="menuitem"
          onClick={() => {
            onClose();
            void navigate("/settings/account");
          }}
        >
          {translate("account.popover.settings")}
        </button>
        <button type="button" role="menuitem" onClick={onSignOut}>
          {translate("account.popover.signOut")}
        </button>
      </div>
    </div>
  );
}

// ---- sign-out -------------------------------------------------------------------

/** Asks before signing out; local meeting records are kept. */
export function SignOutDialog({ onClose }: { onClose(): void }) {
  const [busy, setBusy] = useState(false);
  const confirm = async () => {
    setBusy(true);
    await runAccountCommand(() => signOut({ deleteLocalData: false }));
    onClose();
  };
  return (
    <Dialog label={translate("account.signOut.title")} onDismiss={busy ? undefined : onClose} className="sign-out-dialog">
      <h2>{translate("account.signOut.title")}</h2>
      <p>{translate("account.signOut.body")}</p>
      <div className="dialog-actions">
        <button type="button" className="plain" disabled={busy} onClick={onClose}>
          {translate("account.signOut.cancel")}
        </button>
        <button type="button" className="primary" disabled={busy} onClick={() => void confirm()}>
          {translate("account.signOut.confirm")}
        </button>
      </div>
    </Dialog>
  );
}

// ---- settings section -------------------------------------------------------------

/** The account section of the settings view; nothing until the account record is known. */
export function SettingsAccountSection() {
  const account = useStore(accountStore, (s) => s.state?.account ?? null);
  const thisRunOnly = useStore(accountStore, (s) => s.state?.thisRunOnly === true);
  const [signingOut, setSigningOut] = useState(false);
  if (account === null) return null;
  const method = signInMethodName(account.signInMethods, translate("account.settings.methodEmail"));
  const email = account.email ?? "";
  return (
    <div className="settings-account" data-testid="settings-account">
      <div className="settings-identity">
        <Avatar account={account} large />
        <div className="settings-identity-text">
          <div className="settings-identity-name" title={account.name ?? ""}>
            {account.name}
          </div>
          <div className="settings-row-hint">
            {email !== "" ? `${email} · ` : ""}
            {translate("account.settings.signedInWith", { method })}
          </div>
        </div>
        <button type="button" onClick={() => setSigningOut(true)}>
          {translate("account.settings.signOut")}
        </button>
      </div>
      <SettingsGroup title={translate("account.settings.deviceTitle")}>
        <SettingsRow
          label={translate("account.settings.deviceCurrent")}
          hint={translate(thisRunOnly ? "account.settings.deviceThisRunOnly" : "account.settings.deviceSignedIn")}
        >
          <button type="button" className="link-button" onClick={() => openPage("devices")}>
            {translate("account.settings.manageDevices")}
          </button>
        </SettingsRow>
      </SettingsGroup>
      <SettingsGroup title={translate("account.settings.serviceTitle")}>
        <SettingsRow label={translate("account.settings.serviceStatus")} hint={translate("account.settings.serviceProvided")}>
          <span className="settings-service">
            <span className="status-dot" data-state="ok" /> {translate("account.settings.serviceOk")}
          </span>
        </SettingsRow>
      </SettingsGroup>
      {signingOut && <SignOutDialog onClose={() => setSigningOut(false)} />}
    </div>
  );
}
