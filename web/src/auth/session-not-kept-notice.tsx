import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "@/components/ui/button";
import { listen } from "@/lib/bridge";

/** Sent by the native side when the sign-in session could not be saved. */
export const DESKTOP_AUTH_SESSION_NOT_SAVED_EVENT = "desktop-auth-session-not-saved";

type SessionNotSaved = { error?: unknown; reason?: unknown };

function reasonOf(payload: SessionNotSaved | null | undefined): string {
  if (typeof payload?.reason === "string" && payload.reason !== "") return payload.reason;
  return typeof payload?.error === "string" ? payload.error : "";
}

/**
 * Tells the person that their sign-in will not outlast this run because the
 * system credential store refused to keep the session (for example a
 * keyring without a default collection), with the store's own reason.
 * Without it they would only find themselves signed out at the next start.
 */
export function SessionNotKeptNotice() {
  const { t } = useTranslation();
  const [reason, setReason] = useState<string | null>(null);

  useEffect(() => {
    let mounted = true;
    let unlisten: (() => void) | null = null;
    listen<SessionNotSaved | null>(DESKTOP_AUTH_SESSION_NOT_SAVED_EVENT, ({ payload }) => {
      if (mounted) setReason(reasonOf(payload));
    }).then(
      (off) => {
        if (mounted) unlisten = off;
        else off();
      },
      () => {
        // Outside the desktop shell there is no native session to keep.
      },
    );
    return () => {
      mounted = false;
      unlisten?.();
    };
  }, []);

  if (reason === null) return null;
  return (
    <div
      role="alert"
      className="fixed inset-x-4 bottom-4 z-50 mx-auto flex max-w-lg items-start gap-3 rounded-lg border border-destructive/30 bg-background px-3 py-2 text-sm break-words text-destructive shadow-lg"
    >
      <p className="min-w-0 flex-1">{t("auth.desktop.sessionNotKept", { reason })}</p>
      <Button variant="ghost" size="sm" onClick={() => setReason(null)}>
        {t("auth.desktop.dismiss")}
      </Button>
    </div>
  );
}
