import { ChevronRightIcon } from "lucide-react";
import { Collapsible } from "radix-ui";
import { useId, useState } from "react";
import { useTranslation } from "react-i18next";
import { Alert, AlertDescription } from "@/components/ui/alert";
import type { BatchTransferFailure } from "@/lib/types";
import { cn } from "@/lib/utils";

export interface BatchResult {
  kind: "upload" | "delete";
  completed: number;
  failed: readonly BatchTransferFailure[];
}

/**
 * The counts of the last batch, and under them each skill that did not
 * finish with the command's own reason. Most failures of a large batch are
 * skills that may never be uploaded or moved (not portable, changed on disk),
 * which no retry fixes, so the user has to see which ones they are.
 */
export function BatchResultNotice({ result }: { result: BatchResult }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const listId = useId();
  const { failed } = result;
  return (
    <Alert data-testid="batch-result">
      <AlertDescription className="flex flex-col gap-1">
        <p>{t("library.batchResult", { completed: result.completed, failed: failed.length })}</p>
        {failed.length > 0 ? (
          <Collapsible.Root open={open} onOpenChange={setOpen}>
            <Collapsible.Trigger
              aria-controls={listId}
              className="-mx-1 inline-flex items-center gap-1 rounded-md px-1 text-xs font-medium text-foreground outline-none hover:bg-muted focus-visible:ring-[3px] focus-visible:ring-ring/50"
            >
              <ChevronRightIcon aria-hidden className={cn("size-3.5 transition-transform", open && "rotate-90")} />
              {t("library.batchFailures", { count: failed.length })}
            </Collapsible.Trigger>
            <Collapsible.Content id={listId}>
              {/* A long list scrolls on its own; it is focusable so that the
                  keyboard can scroll it too. */}
              <ul
                tabIndex={0}
                aria-label={t("library.batchFailures", { count: failed.length })}
                className="mt-1 max-h-40 divide-y overflow-y-auto rounded-md border bg-muted/30 text-xs outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50"
              >
                {failed.map((failure, index) => (
                  <li key={index} className="flex flex-col gap-0.5 px-2 py-1.5">
                    <span className="font-medium break-all text-foreground">{failure.skill}</span>
                    <span className="break-words">{failure.message}</span>
                  </li>
                ))}
              </ul>
            </Collapsible.Content>
          </Collapsible.Root>
        ) : null}
      </AlertDescription>
    </Alert>
  );
}
