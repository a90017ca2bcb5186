// The translation service's state as the account row shows it.
import { useEffect, useState } from "react";
import { useStore } from "zustand";
import type { StringKey } from "../../i18n";
import { getProviderStatus, type Alert, type ProviderCredentialStatus, type ProviderStatus } from "../../runtime";
import { alertStore, sessionStore } from "../../state";

export interface ServiceStatus {
  state: "ok" | "warning";
  text: StringKey;
}

export interface ServiceInputs {
  /** The configured providers, or null until fetched. */
  providers: readonly ProviderCredentialStatus[] | null;
  /** The last fetch failed. */
  fetchFailed: boolean;
  them: ProviderStatus | null;
  me: ProviderStatus | null;
  alerts: readonly Alert[];
}

const unsupported = "provider.unsupported";

const failedChannel = (channel: ProviderStatus | null) => channel?.status === "failed" && channel.lastError?.code !== unsupported;

/** The first of these that holds: not configured, failed, reconnecting, unknown, working; else nothing yet. */
export function serviceStatus({ providers, fetchFailed, them, me, alerts }: ServiceInputs): ServiceStatus | null {
  // A language a provider cannot speak is not a failure of the service.
  const kinds = new Set(
    alerts.filter((a) => !(a.kind.kind === "providerFailed" && a.kind.code === unsupported)).map((a) => a.kind.kind),
  );
  if (kinds.has("providerNotConfigured") || (providers !== null && !providers.some((p) => p.configured))) {
    return { state: "warning", text: "nav.service.notConfigured" };
  }
  if (failedChannel(them) || failedChannel(me) || kinds.has("providerFailed")) return { state: "warning", text: "nav.service.failed" };
  if (them?.status === "reconnecting" || me?.status === "reconnecting") return { state: "warning", text: "nav.service.reconnecting" };
  if (fetchFailed) return { state: "warning", text: "nav.service.unknown" };
  if (providers !== null) return { state: "ok", text: "nav.service.ok" };
  return null;
}

/**
 * The service status of the shell: the provider list is fetched on mount, whenever the
 * session status changes and whenever the window gains focus.
 */
export function useServiceStatus(): ServiceStatus | null {
  const [providers, setProviders] = useState<ProviderCredentialStatus[] | null>(null);
  const [fetchFailed, setFetchFailed] = useState(false);
  const status = useStore(sessionStore, (s) => s.state?.status ?? null);
  const them = useStore(sessionStore, (s) => s.state?.them ?? null);
  const me = useStore(sessionStore, (s) => s.state?.me ?? null);
  const alerts = useStore(alertStore, (s) => s.alerts);

  useEffect(() => {
    let live = true;
    const load = () =>
      getProviderStatus().then(
        (list) => {
          if (!live) return;
          setProviders(list);
          setFetchFailed(false);
        },
        () => {
          console.warn("[main] provider status unavailable");
          if (live) setFetchFailed(true);
        },
      );
    void load();
    window.addEventListener("focus", load);
    return () => {
      live = false;
      window.removeEventListener("focus", load);
    };
  }, [status]);

  return serviceStatus({ providers, fetchFailed, them, me, alerts });
}
