import { ChevronRightIcon } from "lucide-react";
import { Collapsible } from "radix-ui";
import { useEffect, useId, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Alert, AlertDescription } from "@/components/ui/alert";
import { SkillFailureItem } from "@/components/failure-text";
import { failureReason } from "@/lib/failure-reason";
import type { BatchTransferFailure, SkillSummary } from "@/lib/types";
import { cn } from "@/lib/utils";
import { resolveBatchFailures } from "./batch-failures";

export interface BatchResult {
  kind: "upload" | "delete";
  completed: number;
  failed: readonly BatchTransferFailure[];
  /** The skills the batch asked for, in the order it asked. */
  requested?: readonly SkillSummary[];
}

/**
 * The counts of the last batch, and under them each skill that did not
 * finish with its reason. Most failures of a large batch are
 * skills that may never be uploaded or moved (not portable, changed on disk),
 * which no retry fixes, so the user has to see which ones they are.
 */
export function BatchResultNotice({ result }: { result: BatchResult }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const listId = useId();
  const trigger = useRef<HTMLButtonElement>(null);
  // Opening the list brings its top into the notice area's view, which may
  // be scrolled and too short to show more than the counts.
  useEffect(() => {
    const button = trigger.current;
    const area = button?.closest<HTMLElement>("[data-testid=library-notices]");
    if (!open || !button || !area) return;
    area.scrollTop += button.getBoundingClientRect().top - area.getBoundingClientRect().top - 4;
  }, [open]);
  const { failed, requested } = result;
  const resolved = useMemo(() => resolveBatchFailures(requested ?? [], failed), [requested, failed]);
  return (
    <Alert data-testid="batch-result">
      <AlertDescription className="flex flex-col gap-1">
        <p>{t("library.batchResult", { completed: result.completed, failed: failed.length })}</p>
        {failed.length > 0 ? (
          <Collapsible.Root open={open} onOpenChange={setOpen}>
            <Collapsible.Trigger
              ref={trigger}
              aria-controls={listId}
              className="-mx-1 inline-flex items-center gap-1 rounded-md px-1 text-xs font-medium text-foreground outline-none hover:bg-muted focus-visible:ring-[3px] focus-visible:ring-ring/50"
            >
              <ChevronRightIcon aria-hidden className={cn("size-3.5 transition-transform", open && "rotate-90")} />
              {t("library.batchFailures", { count: failed.length })}
            </Collapsible.Trigger>
            <Collapsible.Content id={listId}>
              {/* The notice area above the library's list scrolls as a
                  whole, so the open list takes no scroll of its own. */}
              <ul
                aria-label={t("library.batchFailures", { count: failed.length })}
                className="mt-1 divide-y rounded-md border bg-muted/30 text-xs"
              >
                {resolved.map((failure, index) => (
                  <SkillFailureItem
                    key={index}
                    label={failure.label}
                    skill={failure.skill}
                    failure={failureReason(failure.message)}
                  />
                ))}
              </ul>
            </Collapsible.Content>
          </Collapsible.Root>
        ) : null}
      </AlertDescription>
    </Alert>
  );
}
