import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { invoke, isDesktop, listen } from "@/lib/bridge";
import { UpdateCheckingScreen } from "./checking-screen";
import { useDeadline } from "@/lib/deadline";
import { LocalOnlyBanner } from "./local-only-banner";
import { BUILD_RELEASE_ID, isReleaseId, reportRendererReady } from "./release-id";
import { RequiredUpdateScreen } from "./required-update-screen";
import { startUpdateSchedule } from "./schedule";
import { UpdateContext, type UpdateContextValue } from "./update-context";
import { updateErrorCode } from "./update-error-code";
import { isApplyingWebBundle, isRequiredUpdate, UPDATE_STATUS_EVENT, type UpdateStatus } from "./update-status";

/**
 * How long the checking screen may stand, with no check running and no word
 * from the updater, before it offers a reload. A running check is never cut
 * short: the policy request alone may take a minute and a bundle download
 * ends only after 30 s without progress, and a reload in the middle would
 * race the updater's switch to the new bundle. Once a check has answered that
 * it is applying a bundle, the switch replaces the page within moments; a
 * screen still standing a minute after the last answer or status event is
 * stuck.
 */
export const CHECKING_DEADLINE_MS = 60_000;

/**
 * How long the first check may hold the checking screen in all. The updater
 * gives up a download that stalls or trickles, but one that keeps a slow,
 * steady pace may run far longer than anyone should wait at a spinner: past
 * this ceiling the gate lets the person in with the interface they have,
 * and the check goes on behind it (a bundle it installs then takes over as
 * any background update does). Four minutes: the policy request's own minute,
 * then three for a bundle download.
 */
export const FIRST_CHECK_CEILING_MS = 240_000;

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
  const [checkRunning, setCheckRunning] = useState(false);
  // Counts status events, so that each one restarts the checking screen's clock.
  const [statusEvents, setStatusEvents] = useState(0);
  const readyRef = useRef(!desktop);
  const lastCheckStartedAt = useRef(0);

  const markReady = useCallback(() => {
    readyRef.current = true;
    setReady(true);
  }, []);

  const refetchStatus = useCallback(async (): Promise<UpdateStatus | null> => {
    try {
      const next = await invoke<UpdateStatus>("desktop_update_status");
      setStatus(next);
      return next;
    } catch {
      // The earlier failure is what the user is told about.
      return null;
    }
  }, []);

  // A failed check or installation: the status afresh, and the code of the
  // failure. When the updater recorded the failure in the status, its code
  // names it: the text of a failed download carries none, and the first
  // upper-case word in it ("SHA" of "SHA-256", "HTTP", "URL") is no error
  // code. Otherwise the code comes from the failure's text.
  const reportFailure = useCallback(
    async (error: unknown) => {
      const fromText = updateErrorCode(error);
      const next = await refetchStatus();
      setErrorCode(next?.state === "error" && next.errorCode ? next.errorCode : fromText);
    },
    [refetchStatus],
  );

  const runCheck = useCallback(async () => {
    if (!isDesktop() || running.current) return;
    // Any check that runs while the checking screen stands is the first
    // check, whatever started it: a focus or online event can come before
    // the status answered, and its check then takes the first one's place.
    const first = !readyRef.current;
    running.current = true;
    setCheckRunning(true);
    lastCheckStartedAt.current = Date.now();
    setErrorCode(null);
    setStatus((held) => (held ? { ...held, state: "checking" } : held));
    try {
      const next = await invoke<UpdateStatus>("check_desktop_updates");
      setStatus(next);
      // After the first check the updater may be switching the window to a
      // new web bundle; the checking screen stays until the page is replaced.
      if (!(first && isApplyingWebBundle(next))) markReady();
    } catch (error) {
      await reportFailure(error);
      markReady();
    } finally {
      running.current = false;
      setCheckRunning(false);
    }
  }, [reportFailure, markReady]);

  const checkNow = useCallback(() => runCheck(), [runCheck]);

  const installShell = useCallback(async () => {
    if (!isDesktop()) return;
    setErrorCode(null);
    setStatus((held) => (held ? { ...held, state: "downloading" } : held));
    try {
      setStatus(await invoke<UpdateStatus>("install_shell_update"));
    } catch (error) {
      await reportFailure(error);
    }
  }, [reportFailure]);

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
        if (initial.enabled) await runCheck();
        else markReady();
      } catch (error) {
        if (!active) return;
        // Without a status there is nothing to block on: show the interface.
        setErrorCode(updateErrorCode(error));
        markReady();
      }
    })();

    listen<UpdateStatus>(UPDATE_STATUS_EVENT, (event) => {
      if (!active) return;
      setStatus(event.payload);
      setStatusEvents((count) => count + 1);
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
      check: () => void runCheck(),
      lastCheckStartedAt: () => lastCheckStartedAt.current,
    });

    return () => {
      active = false;
      unlisten?.();
      stopSchedule();
    };
  }, [desktop, releaseId, runCheck, markReady]);

  const context = useMemo<UpdateContextValue>(
    () => ({ status, installShell, checkNow }),
    [status, installShell, checkNow],
  );
  const timedOut = useDeadline(desktop && !ready && !checkRunning, CHECKING_DEADLINE_MS, statusEvents);
  const pastCeiling = useDeadline(desktop && !ready && checkRunning, FIRST_CHECK_CEILING_MS);
  useEffect(() => {
    if (pastCeiling) markReady();
  }, [pastCeiling, markReady]);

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
