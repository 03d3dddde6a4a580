// The cloud tab: its header actions (the download target and download all)
// and its list of synced skills, each downloadable on its own.
import { DownloadIcon, LoaderCircleIcon } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { ConfirmButton, ConfirmDialog } from "@/components/confirm-button";
import { InstallTargetSelect, type OfferedTarget } from "@/components/install-target-select";
import { Button } from "@/components/ui/button";
import type { InstallTarget, SyncedSkill } from "@/lib/types";
import { CloudSkillRow } from "./library-rows";

export interface CloudActionsProps {
  target: OfferedTarget;
  disabled: boolean;
  onTargetChange: (target: OfferedTarget) => void;
  onDownloadAllCloud: (target: InstallTarget) => Promise<void>;
}

export function CloudActions({ target, disabled, onTargetChange, onDownloadAllCloud }: CloudActionsProps) {
  const { t } = useTranslation();
  const [downloading, setDownloading] = useState(false);

  async function downloadAll() {
    setDownloading(true);
    try {
      await onDownloadAllCloud(target);
    } finally {
      setDownloading(false);
    }
  }

  return (
    <div className="flex items-end gap-2">
      <div className="flex flex-col gap-1">
        <label htmlFor="cloud-download-target" className="text-xs font-medium text-muted-foreground">
          {t("library.downloadTo")}
        </label>
        <InstallTargetSelect id="cloud-download-target" value={target} onValueChange={onTargetChange} />
      </div>
      <ConfirmButton
        trigger={
          <Button size="sm" disabled={disabled || downloading}>
            {downloading ? <LoaderCircleIcon className="animate-spin" aria-hidden /> : <DownloadIcon />}
            {t("cloud.downloadAll")}
          </Button>
        }
        title={t("cloud.downloadAll")}
        description={t("library.downloadConfirm")}
        action={t("cloud.downloadAll")}
        onConfirm={() => void downloadAll()}
      />
    </div>
  );
}

function without(set: ReadonlySet<string>, key: string): ReadonlySet<string> {
  const next = new Set(set);
  next.delete(key);
  return next;
}

export interface CloudSkillListProps {
  skills: SyncedSkill[];
  target: OfferedTarget;
  /** The keys of the skills the target already holds. */
  localKeys: ReadonlySet<string>;
  disabled: boolean;
  onDownloadCloudSkill: (skillKey: string, target: InstallTarget) => Promise<void>;
}

export function CloudSkillList({ skills, target, localKeys, disabled, onDownloadCloudSkill }: CloudSkillListProps) {
  const { t } = useTranslation();
  const [downloading, setDownloading] = useState<ReadonlySet<string>>(new Set());
  const [failed, setFailed] = useState<ReadonlySet<string>>(new Set());
  // A skill the target already holds is replaced only after the user agrees.
  const [replacing, setReplacing] = useState<SyncedSkill | null>(null);

  async function download(skill: SyncedSkill) {
    const key = `${target}:${skill.skillKey}`;
    setDownloading((current) => new Set(current).add(key));
    setFailed((current) => without(current, key));
    try {
      await onDownloadCloudSkill(skill.skillKey, target);
    } catch {
      // The frame also raises its cloud notice; the row says which skill failed.
      setFailed((current) => new Set(current).add(key));
    } finally {
      setDownloading((current) => without(current, key));
    }
  }

  return (
    <div className="mt-5 divide-y">
      {skills.map((skill) => {
        const key = `${target}:${skill.skillKey}`;
        const existsLocally = localKeys.has(skill.skillKey);
        return (
          <CloudSkillRow
            key={`${skill.skillKey}:${skill.installTarget}`}
            skill={skill}
            existsLocally={existsLocally}
            busy={downloading.has(key)}
            failed={failed.has(key)}
            disabled={disabled}
            onDownload={() => (existsLocally ? setReplacing(skill) : void download(skill))}
          />
        );
      })}
      <ConfirmDialog
        open={replacing !== null}
        onOpenChange={(open) => {
          if (!open) setReplacing(null);
        }}
        title={t("cloud.redownloadSkill")}
        description={t("library.downloadConfirm")}
        action={t("cloud.redownloadSkill")}
        onConfirm={() => {
          if (replacing) void download(replacing);
        }}
      />
    </div>
  );
}
