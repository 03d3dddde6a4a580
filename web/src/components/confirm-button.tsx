import { LoaderCircleIcon } from "lucide-react";
import { useRef, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
  AlertDialogTrigger,
} from "@/components/ui/alert-dialog";

export interface ConfirmQuestion {
  title: string;
  description: string;
  /** The label of the button that acts. */
  action: string;
  destructive?: boolean;
  onConfirm: () => void;
  /**
   * The question stays open when its action is chosen: the caller closes it
   * once the action has succeeded, and a failure shows in it (`error`).
   */
  staysOpen?: boolean;
  /** While the action runs: both buttons are disabled and the action button spins. */
  busy?: boolean;
  /** Why the action failed, shown under the question. */
  error?: string | null;
}

function ConfirmContent({
  title,
  description,
  action,
  destructive = false,
  onConfirm,
  staysOpen = false,
  busy,
  error,
  onCloseAutoFocus,
}: ConfirmQuestion & { onCloseAutoFocus?: (event: Event) => void }) {
  const { t } = useTranslation();
  return (
    <AlertDialogContent onCloseAutoFocus={onCloseAutoFocus}>
      <AlertDialogHeader>
        <AlertDialogTitle>{title}</AlertDialogTitle>
        <AlertDialogDescription>{description}</AlertDialogDescription>
      </AlertDialogHeader>
      {error ? (
        <p role="alert" className="text-sm text-destructive">
          {error}
        </p>
      ) : null}
      <AlertDialogFooter>
        <AlertDialogCancel disabled={busy}>{t("local.cancel")}</AlertDialogCancel>
        <AlertDialogAction
          variant={destructive ? "destructive" : "default"}
          disabled={busy}
          onClick={(event) => {
            if (staysOpen) event.preventDefault();
            onConfirm();
          }}
        >
          {busy ? <LoaderCircleIcon className="animate-spin" /> : null}
          {action}
        </AlertDialogAction>
      </AlertDialogFooter>
    </AlertDialogContent>
  );
}

/**
 * Hands the focus back to the trigger once the question has closed. The
 * action that just started usually disables its trigger while it runs, and a
 * disabled button cannot take the focus; the focus then comes back when the
 * button is enabled again, unless the user has put it somewhere meanwhile.
 */
function returnFocus(trigger: HTMLButtonElement | null, event: Event) {
  if (!trigger?.disabled) return;
  event.preventDefault();
  const observer = new MutationObserver(() => {
    if (trigger.disabled) return;
    observer.disconnect();
    const active = document.activeElement;
    if (trigger.isConnected && (active === null || active === document.body)) trigger.focus();
  });
  observer.observe(trigger, { attributes: true, attributeFilter: ["disabled"] });
}

/** A button that asks before it acts; the question closes once the action starts. */
export function ConfirmButton({ trigger, ...question }: ConfirmQuestion & { trigger: ReactNode }) {
  const triggerRef = useRef<HTMLButtonElement>(null);
  return (
    <AlertDialog>
      <AlertDialogTrigger asChild ref={triggerRef}>
        {trigger}
      </AlertDialogTrigger>
      <ConfirmContent {...question} onCloseAutoFocus={(event) => returnFocus(triggerRef.current, event)} />
    </AlertDialog>
  );
}

/** The same question, asked when the caller opens it rather than from a trigger of its own. */
export function ConfirmDialog({
  open,
  onOpenChange,
  ...question
}: ConfirmQuestion & { open: boolean; onOpenChange: (open: boolean) => void }) {
  return (
    <AlertDialog open={open} onOpenChange={onOpenChange}>
      <ConfirmContent {...question} />
    </AlertDialog>
  );
}
