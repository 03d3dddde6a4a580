import { LoaderCircleIcon } from "lucide-react";
import { useRef } from "react";
import { useTranslation } from "react-i18next";
import { Alert, AlertDescription } from "@/components/ui/alert";
import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "@/components/ui/alert-dialog";
import type { LocalSkillInstallPlan } from "@/lib/types";

export interface OpenWithAgentDialogProps {
  open: boolean;
  plan: LocalSkillInstallPlan | null;
  agentName: string;
  busy: boolean;
  error: boolean;
  onOpenChange: (open: boolean) => void;
  onConfirm: () => void;
}

export function OpenWithAgentDialog(props: OpenWithAgentDialogProps) {
  const { t } = useTranslation();
  // While the dialog fades out after the frame cleared its request, it keeps
  // showing what it showed, not the texts of an empty request.
  const last = useRef(props);
  if (props.open) last.current = props;
  const { plan, agentName, error } = props.open ? props : last.current;
  const { open, busy, onOpenChange, onConfirm } = props;
  const form = error && !plan ? "launchError" : plan?.action === "replace" ? "replace" : "install";
  const values = { agent: agentName, name: plan?.name || "Skill" };
  const title = (
    {
      install: "agents.installTitle",
      replace: "agents.replaceTitle",
      launchError: "agents.launchErrorTitle",
    } as const
  )[form];
  const text = (
    {
      install: "agents.installDescription",
      replace: "agents.replaceDescription",
      launchError: "agents.launchErrorDescription",
    } as const
  )[form];
  const action = form === "replace" ? "agents.replaceAndOpen" : "agents.installAndOpen";
  return (
    <AlertDialog
      open={open}
      onOpenChange={(next) => {
        if (!busy) onOpenChange(next);
      }}
    >
      <AlertDialogContent>
        <AlertDialogHeader>
          <AlertDialogTitle>{t(title, values)}</AlertDialogTitle>
          <AlertDialogDescription>{t(text, values)}</AlertDialogDescription>
        </AlertDialogHeader>
        {plan ? (
          <div className="rounded-lg border bg-muted/50 px-3 py-2">
            <div className="text-xs font-medium text-muted-foreground">{t("agents.destination")}</div>
            <div className="font-mono text-xs break-all">{plan.displayPath}</div>
          </div>
        ) : null}
        {error ? (
          <Alert variant="destructive">
            <AlertDescription>{t("agents.installError")}</AlertDescription>
          </Alert>
        ) : null}
        <AlertDialogFooter>
          <AlertDialogCancel disabled={busy}>{t("agents.cancelInstall")}</AlertDialogCancel>
          <AlertDialogAction
            disabled={busy || !plan || form === "launchError"}
            onClick={(event) => {
              event.preventDefault();
              onConfirm();
            }}
          >
            {/* The loader takes the text's place on screen; the button keeps its name. */}
            {busy ? (
              <>
                <LoaderCircleIcon className="animate-spin" aria-hidden />
                <span className="sr-only">{t(action, values)}</span>
              </>
            ) : (
              t(action, values)
            )}
          </AlertDialogAction>
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
  );
}
