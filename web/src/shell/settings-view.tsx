import { EarthIcon, RefreshCwIcon } from "lucide-react";
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { cn } from "@/lib/utils";
import type { CloudState } from "@/lib/frame-model";

export interface SettingsViewProps {
  total: number;
  loading: boolean;
  cloudState: CloudState;
  onLanguageChange: () => void;
  onRefresh: () => void;
}

function Row({ title, description, children }: { title: string; description: string; children: ReactNode }) {
  return (
    <div className="flex items-center gap-6 border-b py-5">
      <div className="min-w-0 flex-1">
        <h2 className="text-sm font-medium">{title}</h2>
        <p className="text-sm text-muted-foreground">{description}</p>
      </div>
      {children}
    </div>
  );
}

export function SettingsView({ total, loading, cloudState, onLanguageChange, onRefresh }: SettingsViewProps) {
  const { t } = useTranslation();
  const badge = ({ checking: "status.checking", online: "status.online", offline: "status.offline" } as const)[
    cloudState
  ];
  return (
    <div className="h-full overflow-y-auto">
      <div className="mx-auto w-full max-w-5xl px-8 py-9 lg:px-12">
        <h1 className="text-3xl font-semibold tracking-heading">{t("sections.settings.title")}</h1>
        <p className="mt-2 max-w-xl text-sm leading-6 text-muted-foreground">{t("sections.settings.description")}</p>
        <div className="mt-8 max-w-2xl border-t">
          <Row title={t("settings.server.title")} description={t(`settings.server.${cloudState}`)}>
            <Badge
              variant="secondary"
              className={cn(cloudState === "online" && "rounded-full bg-primary/10 text-primary")}
            >
              {t(badge)}
            </Badge>
          </Row>
          <Row title={t("settings.language.title")} description={t("settings.language.description")}>
            <Button variant="outline" onClick={onLanguageChange}>
              <EarthIcon />
              {t("actions.language")}
            </Button>
          </Row>
          <Row title={t("settings.scan.title")} description={t("settings.scan.description", { count: total })}>
            <Button variant="outline" disabled={loading} onClick={onRefresh}>
              <RefreshCwIcon className={cn(loading && "animate-spin")} />
              {loading ? t("actions.scanning") : t("actions.rescan")}
            </Button>
          </Row>
        </div>
      </div>
    </div>
  );
}
