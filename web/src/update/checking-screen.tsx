import { RefreshCwIcon } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Button } from "@/components/ui/button";
import { reloadPage } from "@/lib/deadline";
import { FALLBACK_UPDATE_ERROR_CODE } from "./update-error-code";

/**
 * Shown until the first update check has finished. In its timed-out form the
 * check has not answered in time (or the switch to a new web bundle never
 * happened): the screen then says the update did not complete and offers a
 * reload, which starts the interface afresh.
 */
export function UpdateCheckingScreen({ timedOut = false }: { timedOut?: boolean }) {
  const { t } = useTranslation();
  if (timedOut) {
    return (
      <main className="flex h-full min-h-full flex-col items-center justify-center gap-4 bg-background p-6 text-center text-foreground">
        <p role="alert" className="max-w-sm text-sm break-words text-destructive">
          {t("updates.error", { code: FALLBACK_UPDATE_ERROR_CODE })}
        </p>
        <Button onClick={reloadPage}>{t("actions.retry")}</Button>
      </main>
    );
  }
  return (
    <main className="flex h-full min-h-full items-center justify-center gap-2 bg-background p-6 text-sm text-muted-foreground">
      <RefreshCwIcon className="size-4 animate-spin" aria-hidden />
      <span>{t("updates.checking")}</span>
    </main>
  );
}
