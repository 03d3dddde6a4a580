import { useTranslation } from "react-i18next";
import type { DiscoverViewProps } from "@/shell/frame-model";

/**
 * The market view. The frame already owns its query and actions and hands
 * them over through these properties; the view's body is still to come.
 */
export function DiscoverView(_props: DiscoverViewProps) {
  const { t } = useTranslation();
  return (
    <div className="h-full overflow-y-auto">
      <div className="mx-auto w-full max-w-5xl px-8 py-9 lg:px-12">
        <h1 className="text-3xl font-semibold tracking-heading">{t("discover.title")}</h1>
        <p className="mt-2 max-w-xl text-sm leading-6 text-muted-foreground">{t("discover.description")}</p>
      </div>
    </div>
  );
}
