import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { invoke, isDesktop, listen } from "@/lib/bridge";
import { UpdateCheckingScreen } from "./checking-screen";
import { useDeadline } from "./deadline";
import { LocalOnlyBanner } from "./local-only-banner";
import { BUILD_RELEASE_ID, isReleaseId, reportRendererReady } from "./release-id";
import { RequiredUpdateScreen } from "./required-update-screen";
import { startUpdateSchedule } from "./schedule";
import { UpdateContext, type UpdateContextValue } from "./update-context";
import { updateErrorCode } from "./update-error-code";
import { isApplyingWebBundle, isRequiredUpdate, UPDATE_STATUS_EVENT, type UpdateStatus } from "./update-status";

/**
 * How long the checking screen may stand before it offers a reload. The first
 * check downloads a new web bundle when there is one (the download gives up
 * after 30 s without progress), and the switch to that bundle replaces the
 * page within moments; a screen still standing after a minute is stuck.
 */
export const CHECKING_DEADLINE_MS = 60_000;

export interface UpdateGateProps {
  children?: ReactNode;
  /** Release id of this build; the build's own by default. */
  releaseId?: string;
}

/**
 * Wraps every screen below the theme. Inside the desktop shell it runs the
 * first update check before anything else shows, keeps checking in the
 * background, blocks the interface while an update is required and warns
 * when the version policy could not be verified. Outside the shell, and with
 * updates disabled, it is transparent.
 */
export function UpdateGate({ children, releaseId = BUILD_RELEASE_ID }: UpdateGateProps) {
  const desktop = isDesktop();
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [errorCode, setErrorCode] = useState<string | null>(null);
  const [ready, setReady] = useState(!desktop);
  const running = useRef(false);
  const lastCheckStartedAt = useRef(0);

  const refetchStatus = useCallback(async () => {
    try {
      setStatus(await invoke<UpdateStatus>("desktop_update_status"));
    } catch {
      // The earlier failure is what the user is told about.
    }
  }, []);

  const runCheck = useCallback(
    async (first: boolean) => {
      if (!isDesktop() || running.current) return;
      running.current = true;
      lastCheckStartedAt.current = Date.now();
      setErrorCode(null);
      setStatus((held) => (held ? { ...held, state: "checking" } : held));
      try {
        const next = await invoke<UpdateStatus>("check_desktop_updates");
        setStatus(next);
        // After the first check the updater may be switching the window to a
        // new web bundle; the checking screen stays until the page is replaced.
        if (!(first && isApplyingWebBundle(next))) setReady(true);
      } catch (error) {
        setErrorCode(updateErrorCode(error));
        await refetchStatus();
        setReady(true);
      } finally {
        running.current = false;
      }
    },
    [refetchStatus],
  );

  const checkNow = useCallback(() => runCheck(false), [runCheck]);

  const installShell = useCallback(async () => {
    if (!isDesktop()) return;
    setErrorCode(null);
    setStatus((held) => (held ? { ...held, state: "downloading" } : held));
    try {
      setStatus(await invoke<UpdateStatus>("install_shell_update"));
    } catch (error) {
      setErrorCode(updateErrorCode(error));
      await refetchStatus();
    }
  }, [refetchStatus]);

  useEffect(() => {
    if (!desktop) return;
    let active = true;
    let unlisten: (() => void) | null = null;

    void (async () => {
      try {
        const initial = await invoke<UpdateStatus>("desktop_update_status");
        // A gate that went away in the meantime starts no check.
        if (!active) return;
        setStatus(initial);
        if (initial.enabled) await runCheck(true);
        else setReady(true);
      } catch (error) {
        if (!active) return;
        // Without a status there is nothing to block on: show the interface.
        setErrorCode(updateErrorCode(error));
        setReady(true);
      }
    })();

    listen<UpdateStatus>(UPDATE_STATUS_EVENT, (event) => {
      if (active) setStatus(event.payload);
    }).then(
      (off) => {
        if (active) unlisten = off;
        else off();
      },
      (error) => {
        if (active) setErrorCode(updateErrorCode(error));
      },
    );

    if (isReleaseId(releaseId)) {
      reportRendererReady(releaseId).then(
        (next) => {
          if (active) setStatus(next);
        },
        (error) => {
          if (active) setErrorCode(updateErrorCode(error));
        },
      );
    }

    const stopSchedule = startUpdateSchedule(window, {
      check: () => void runCheck(false),
      lastCheckStartedAt: () => lastCheckStartedAt.current,
    });

    return () => {
      active = false;
      unlisten?.();
      stopSchedule();
    };
  }, [desktop, releaseId, runCheck]);

  const context = useMemo<UpdateContextValue>(
    () => ({ status, installShell, checkNow }),
    [status, installShell, checkNow],
  );
  const timedOut = useDeadline(desktop && !ready, CHECKING_DEADLINE_MS);

  if (!desktop || status?.enabled === false) return <>{children}</>;
  if (!ready) return <UpdateCheckingScreen timedOut={timedOut} />;
  if (status && isRequiredUpdate(status)) {
    const onUpdate = status.decision === "required-shell" ? installShell : checkNow;
    return <RequiredUpdateScreen status={status} errorCode={errorCode} onUpdate={() => void onUpdate()} />;
  }
  return (
    <UpdateContext.Provider value={context}>
      {status?.decision === "local-only" ? <LocalOnlyBanner /> : null}
      {children}
    </UpdateContext.Provider>
  );
}
