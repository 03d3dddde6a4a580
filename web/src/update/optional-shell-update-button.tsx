import { DownloadIcon, RefreshCwIcon } from "lucide-react";
import { useTranslation } from "react-i18next";
import { cn } from "@/lib/utils";
import { useUpdate } from "./update-context";

/**
 * The sidebar's offer of an optional desktop shell update. It renders nothing
 * unless the updater's decision is "optional-shell".
 */
export function OptionalShellUpdateButton({ collapsed = false }: { collapsed?: boolean }) {
  const { t } = useTranslation();
  const { status, installShell } = useUpdate();
  if (status?.decision !== "optional-shell") return null;
  const busy = status.state === "downloading" || status.state === "applying";
  const label = t("updates.optionalAvailable");
  return (
    <button
      type="button"
      aria-label={label}
      title={collapsed ? label : undefined}
      disabled={busy}
      onClick={() => void installShell()}
      className={cn(
        "flex min-h-9 w-full items-center gap-2 rounded-lg bg-primary/10 px-2.5 text-xs font-medium text-primary outline-none hover:bg-primary/20 focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:cursor-not-allowed disabled:opacity-60",
        collapsed && "justify-center px-0",
      )}
    >
      {busy ? (
        <RefreshCwIcon className="size-3.5 shrink-0 animate-spin" aria-hidden />
      ) : (
        <DownloadIcon className="size-3.5 shrink-0" aria-hidden />
      )}
      {collapsed ? null : <span className="truncate">{label}</span>}
    </button>
  );
}
