// The service status line of the sidebar.
import { describe, expect, it } from "vitest";
import { alert } from "../../../tests/fixtures";
import type { AlertKind, ProviderCredentialStatus, ProviderStatus } from "../../runtime";
import { serviceStatus, type ServiceInputs } from "./serviceStatus";

const configured: ProviderCredentialStatus[] = [
  { id: "openai", configured: false, credentialSource: null },
  { id: "qwen", configured: true, credentialSource: "account" },
];
const none: ProviderCredentialStatus[] = [{ id: "openai", configured: false, credentialSource: null }];
const channel = (status: ProviderStatus["status"], code: string | null = null): ProviderStatus => ({
  kind: "them",
  status,
  provider: "openai",
  lastError: code === null ? null : { code, message: "" },
});
const raised = (kind: AlertKind) => alert(kind.kind, { kind });
const base: ServiceInputs = { providers: configured, fetchFailed: false, them: channel("streaming"), me: channel("off"), alerts: [] };

describe("service status", () => {
  it.each<[string, Partial<ServiceInputs>, string | null]>([
    ["working", {}, "ok nav.service.ok"],
    ["nothing known yet", { providers: null }, null],
    ["the fetch failed", { providers: null, fetchFailed: true }, "warning nav.service.unknown"],
    ["no provider configured", { providers: none }, "warning nav.service.notConfigured"],
    ["an empty provider list", { providers: [] }, "warning nav.service.notConfigured"],
    ["a not-configured alert wins over a failure", { alerts: [raised({ kind: "providerNotConfigured" })], them: channel("failed", "provider.network") }, "warning nav.service.notConfigured"],
    ["a failed channel", { me: channel("failed", "provider.network") }, "warning nav.service.failed"],
    ["a failed channel without an error", { them: channel("failed") }, "warning nav.service.failed"],
    ["an unsupported language is no failure", { me: channel("failed", "provider.unsupported") }, "ok nav.service.ok"],
    ["a provider-failed alert", { alerts: [raised({ kind: "providerFailed", provider: "openai", stream: "them", code: "provider.network" })] }, "warning nav.service.failed"],
    ["an unsupported-language alert is no failure", { alerts: [raised({ kind: "providerFailed", provider: "openai", stream: "me", code: "provider.unsupported" })] }, "ok nav.service.ok"],
    ["reconnecting", { me: channel("reconnecting") }, "warning nav.service.reconnecting"],
    ["a failure wins over reconnecting", { them: channel("reconnecting"), me: channel("failed", "provider.auth") }, "warning nav.service.failed"],
    ["reconnecting wins over an unknown list", { providers: null, fetchFailed: true, them: channel("reconnecting") }, "warning nav.service.reconnecting"],
  ])("%s", (_name, change, expected) => {
    const status = serviceStatus({ ...base, ...change });
    expect(status === null ? null : `${status.state} ${status.text}`).toBe(expected);
  });
});
