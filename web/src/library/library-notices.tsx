// The notices above the library's list: the recommended agent, the
// scan's issues and errors, the cloud's state and the last batch's result.
import { SparklesIcon } from "lucide-react";
import { memo, useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Alert, AlertDescription } from "@/components/ui/alert";
import { Button } from "@/components/ui/button";
import type { CloudError, LocalError } from "@/lib/frame-model";
import type { AgentId, DetectedAgent } from "@/lib/types";
import { BatchResultNotice, type BatchResult } from "./batch-result";

export interface LibraryNoticesProps {
  /** The agent to offer installing, on the local tab when none is available. */
  recommended: DetectedAgent | undefined;
  /** The number of scan issues, shown on the local tab. */
  issueCount: number;
  error: LocalError;
  cloudError: CloudError;
  lastBatch: (BatchResult & { serial: number }) | null;
  folderError: boolean;
  /** The select-all control of selection mode. */
  children?: ReactNode;
  onInstallAgent: (agent: AgentId) => Promise<void>;
  onRetry: () => void;
}

export const LibraryNotices = memo(function LibraryNotices(props: LibraryNoticesProps) {
  const { t } = useTranslation();
  const { recommended, error, cloudError, lastBatch } = props;
  const [recommendationError, setRecommendationError] = useState(false);
  // A new batch result is scrolled into the notice area's view: it answers
  // what the user just did, and the notices above it may fill the area.
  const region = useRef<HTMLDivElement>(null);
  const batchSerial = lastBatch?.serial;
  useEffect(() => {
    const area = region.current;
    const notice = area?.querySelector<HTMLElement>("[data-testid=batch-result]");
    if (!area || !notice || batchSerial === undefined) return;
    area.scrollTop = Math.max(0, notice.offsetTop + notice.offsetHeight - area.clientHeight + 4);
  }, [batchSerial]);
  return (
    // The notices never take more than a share of the view's height: at the
    // smallest window the list below keeps several rows, and the notices
    // scroll inside their own area (focusable, so the keyboard scrolls it).
    // The padding keeps the focus rings of the controls inside from being cut.
    <div
      role="region"
      aria-label={t("library.notices")}
      tabIndex={0}
      data-testid="library-notices"
      ref={region}
      className="relative -mx-1 mt-2 flex max-h-[clamp(4.5rem,calc(100svh-38rem),9.5rem)] flex-col gap-2 overflow-y-auto overscroll-contain p-1 outline-none empty:hidden focus-visible:ring-[3px] focus-visible:ring-ring/50"
    >
      {recommended ? (
        <Alert>
          <SparklesIcon />
          <AlertDescription className="flex flex-wrap items-center gap-2">
            {t("agents.recommendation", { agent: recommended.name })}
            <Button
              variant="outline"
              size="sm"
              onClick={async () => {
                setRecommendationError(false);
                try {
                  await props.onInstallAgent(recommended.id);
                } catch {
                  setRecommendationError(true);
                }
              }}
            >
              {t("agents.installRecommended", { agent: recommended.name })}
            </Button>
          </AlertDescription>
        </Alert>
      ) : null}
      {recommendationError ? (
        <Alert variant="destructive">
          <AlertDescription>{t("agents.recommendationError")}</AlertDescription>
        </Alert>
      ) : null}
      {props.children}
      {props.issueCount > 0 ? (
        <div
          role="status"
          className="rounded-lg border border-amber-200 bg-amber-50 px-2.5 py-2 text-sm text-amber-950"
        >
          {t("issues", { count: props.issueCount })}
        </div>
      ) : null}
      {error ? (
        <Alert variant="destructive">
          <AlertDescription className="flex flex-wrap items-center gap-2">
            {t(error === "desktopOnly" ? "errors.desktopOnly" : "errors.scanFailed")}
            {error === "scanFailed" ? (
              <Button variant="outline" size="sm" onClick={props.onRetry}>
                {t("actions.retry")}
              </Button>
            ) : null}
          </AlertDescription>
        </Alert>
      ) : null}
      {cloudError ? (
        <Alert variant="destructive">
          <AlertDescription>{t(`cloud.${cloudError}`)}</AlertDescription>
        </Alert>
      ) : null}
      {lastBatch ? <BatchResultNotice key={lastBatch.serial} result={lastBatch} /> : null}
      {props.folderError ? (
        <Alert variant="destructive">
          <AlertDescription>{t("library.folderActionError")}</AlertDescription>
        </Alert>
      ) : null}
    </div>
  );
});
