import { useTranslation } from "react-i18next";
import type { TeamsViewProps } from "@/shell/frame-model";

/**
 * The team view. The frame already owns its queries and actions and hands
 * them over through these properties; the view's body is still to come.
 */
export function TeamsView(_props: TeamsViewProps) {
  const { t } = useTranslation();
  return (
    <div className="h-full overflow-y-auto">
      <div className="mx-auto w-full max-w-5xl px-8 py-9 lg:px-12">
        <h1 className="text-3xl font-semibold tracking-heading">{t("teams.title")}</h1>
      </div>
    </div>
  );
}
