import { useTranslation } from "react-i18next";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "@/components/ui/select";
import type { InstallTarget } from "@/lib/types";

export type OfferedTarget = Extract<InstallTarget, "agents" | "claude">;

/** The two install targets the interface offers. */
export function InstallTargetSelect({
  id,
  value,
  onValueChange,
  disabled,
}: {
  id?: string;
  value: OfferedTarget;
  onValueChange: (value: OfferedTarget) => void;
  disabled?: boolean;
}) {
  const { t } = useTranslation();
  return (
    <Select value={value} onValueChange={(next) => onValueChange(next as OfferedTarget)} disabled={disabled}>
      <SelectTrigger id={id} size="sm" className="min-w-40">
        <SelectValue />
      </SelectTrigger>
      <SelectContent>
        <SelectItem value="agents">{t("installTargets.agents")}</SelectItem>
        <SelectItem value="claude">{t("installTargets.claude")}</SelectItem>
      </SelectContent>
    </Select>
  );
}
