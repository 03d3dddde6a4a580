import { WifiOffIcon } from "lucide-react";
import { useTranslation } from "react-i18next";

/** Shown over everything while the version policy could not be verified. */
export function LocalOnlyBanner() {
  const { t } = useTranslation();
  return (
    <div
      role="status"
      className="fixed inset-x-0 top-0 z-100 flex items-center justify-center gap-2 border-b border-amber-300 bg-amber-50 px-4 py-1.5 text-center text-xs text-amber-900 dark:border-amber-800 dark:bg-amber-950 dark:text-amber-200"
    >
      <WifiOffIcon className="size-3.5 shrink-0" aria-hidden />
      <span>{t("updates.localOnly")}</span>
    </div>
  );
}
