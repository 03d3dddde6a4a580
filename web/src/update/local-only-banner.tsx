import { WifiOffIcon } from "lucide-react";
import { useTranslation } from "react-i18next";

/**
 * Shown over everything while the version policy could not be verified. The
 * amber tint is translucent, so the strip lays it over the page background:
 * the content it covers never shows through the text.
 */
export function LocalOnlyBanner() {
  const { t } = useTranslation();
  return (
    <div role="status" className="fixed inset-x-0 top-0 z-100 bg-background">
      <div className="flex items-center justify-center gap-2 border-b border-amber-500/40 bg-amber-500/15 px-4 py-1.5 text-center text-xs text-amber-800 dark:text-amber-200">
        <WifiOffIcon className="size-3.5 shrink-0" aria-hidden />
        <span>{t("updates.localOnly")}</span>
      </div>
    </div>
  );
}
