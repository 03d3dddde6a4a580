import { DownloadIcon, RefreshCwIcon, ShieldAlertIcon } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Button } from "@/components/ui/button";
import { downloadPercent, type UpdateStatus } from "./update-status";

const BUSY_STATES = new Set(["checking", "downloading", "applying"]);

export interface RequiredUpdateScreenProps {
  status: UpdateStatus;
  errorCode: string | null;
  onUpdate: () => void;
}

/** Blocks the whole interface while the updater requires a new version. */
export function RequiredUpdateScreen({ status, errorCode, onUpdate }: RequiredUpdateScreenProps) {
  const { t } = useTranslation();
  const version = status.targetVersion ?? "";
  const busy = BUSY_STATES.has(status.state);
  const percent = downloadPercent(status);
  const description =
    status.decision === "required-shell"
      ? t("updates.requiredShellDescription", { version })
      : t("updates.requiredWebDescription", { version });

  return (
    <main className="flex h-full min-h-full items-center justify-center bg-background p-6 text-foreground">
      <section
        aria-live="polite"
        className="flex w-full max-w-md flex-col gap-4 rounded-xl border bg-card p-7 text-card-foreground shadow-sm"
      >
        <div className="flex size-11 items-center justify-center rounded-lg bg-primary/10 text-primary">
          <ShieldAlertIcon className="size-5" aria-hidden />
        </div>
        <h1 className="font-heading text-xl font-semibold tracking-tight">{t("updates.requiredTitle")}</h1>
        <p className="text-sm text-muted-foreground">{description}</p>
        {status.releaseNotes ? (
          <div className="rounded-lg bg-muted px-3 py-2 text-sm whitespace-pre-wrap text-muted-foreground">
            {status.releaseNotes}
          </div>
        ) : null}
        {errorCode ? (
          <p className="text-sm break-words text-destructive">{t("updates.error", { code: errorCode })}</p>
        ) : null}
        <Button className="h-10 w-full" disabled={busy} aria-busy={busy} onClick={onUpdate}>
          {busy ? (
            <>
              <RefreshCwIcon className="animate-spin" aria-hidden />
              {percent !== null ? t("updates.downloadingProgress", { percent }) : t("updates.updating")}
            </>
          ) : (
            <>
              <DownloadIcon aria-hidden />
              {t("updates.downloadAndInstall")}
            </>
          )}
        </Button>
      </section>
    </main>
  );
}
