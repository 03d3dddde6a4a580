import {
  ArrowUpDownIcon,
  ChevronDownIcon,
  ChevronRightIcon,
  DownloadIcon,
  FolderOpenIcon,
  FolderTreeIcon,
  ListIcon,
  LoaderCircleIcon,
  RefreshCwIcon,
  SearchIcon,
  Share2Icon,
  UploadIcon,
} from "lucide-react";
import { memo, useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from "react";
import { useTranslation } from "react-i18next";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Checkbox } from "@/components/ui/checkbox";
import { searchFieldClassName } from "@/components/ui/input";
import {
  Select,
  SelectContent,
  SelectItem,
  SelectTrigger,
  SelectValue,
  selectTriggerClassName,
} from "@/components/ui/select";
import type { AgentId, DetectedAgent, SkillSummary, SyncedSkill } from "@/lib/types";
import { cn } from "@/lib/utils";
import type { CloudState } from "@/lib/frame-model";
import { portabilityText } from "@/lib/failure-reason";
import { LetterAvatar } from "@/components/letter-avatar";
import { containingDisplayFolder, type GroupRow, type LibraryLayout, type LibrarySort } from "./library-model";

export interface LibraryToolbarProps {
  view: "local" | "cloud";
  query: string;
  sort: LibrarySort;
  layout: LibraryLayout;
  onQueryChange: (query: string) => void;
  onSortChange: (sort: LibrarySort) => void;
  onLayoutChange: (layout: LibraryLayout) => void;
}

function Divider() {
  return <div aria-hidden className="h-5 w-px shrink-0 bg-border" />;
}

interface ListOptionsProps {
  sort: LibrarySort;
  layout: LibraryLayout;
  onSortChange: (sort: LibrarySort) => void;
  onLayoutChange: (layout: LibraryLayout) => void;
}

// The order and layout controls. A keystroke in the search field renders the
// toolbar again; these keep their select as it is.
const ListOptions = memo(function ListOptions({ sort, layout, onSortChange, onLayoutChange }: ListOptionsProps) {
  const { t } = useTranslation();
  return (
    <>
      <Divider />
      <Select value={sort} onValueChange={(value) => onSortChange(value as LibrarySort)}>
        <SelectTrigger size="lg" className="min-w-40 border-transparent" aria-label={t("library.sortLabel")}>
          <span className="flex min-w-0 items-center gap-1.5">
            <ArrowUpDownIcon className="text-muted-foreground" aria-hidden />
            <SelectValue />
          </span>
        </SelectTrigger>
        <SelectContent position="popper" align="end">
          <SelectItem value="name">{t("library.sort.name")}</SelectItem>
          <SelectItem value="recentlyAdded">{t("library.sort.recentlyAdded")}</SelectItem>
          <SelectItem value="recentlyOpened">{t("library.sort.recentlyOpened")}</SelectItem>
        </SelectContent>
      </Select>
      <Divider />
      <div role="group" aria-label={t("library.layoutLabel")} className="flex items-center gap-0.5">
        {(
          [
            ["folders", FolderTreeIcon, "library.layouts.folders"],
            ["list", ListIcon, "library.layouts.list"],
          ] as const
        ).map(([value, Icon, label]) => (
          <Button
            key={value}
            variant="ghost"
            size="icon-lg"
            aria-label={t(label)}
            title={t(label)}
            aria-pressed={layout === value}
            onClick={() => onLayoutChange(value)}
            className={cn(layout === value && "bg-background shadow-sm ring-1 ring-foreground/5")}
          >
            <Icon />
          </Button>
        ))}
      </div>
    </>
  );
});

export const LibraryToolbar = memo(function LibraryToolbar({
  view,
  query,
  sort,
  layout,
  onQueryChange,
  onSortChange,
  onLayoutChange,
}: LibraryToolbarProps) {
  const { t } = useTranslation();
  return (
    <div className="flex items-center gap-1 rounded-xl border border-input bg-muted/30 p-1 shadow-[0_1px_1px_color-mix(in_oklch,var(--foreground)_4%,transparent)]">
      <div className="relative min-w-0 flex-1">
        <SearchIcon
          aria-hidden
          className="pointer-events-none absolute top-1/2 left-3 size-4 -translate-y-1/2 text-muted-foreground"
        />
        <label htmlFor="skill-search" className="sr-only">
          {t("search.label")}
        </label>
        <input
          id="skill-search"
          type="search"
          value={query}
          placeholder={t("search.placeholder")}
          onChange={(event) => onQueryChange(event.target.value)}
          className={searchFieldClassName}
        />
      </div>
      {view === "local" ? (
        <ListOptions sort={sort} layout={layout} onSortChange={onSortChange} onLayoutChange={onLayoutChange} />
      ) : null}
    </div>
  );
});

export interface FolderGroupRowProps {
  item: GroupRow;
  selectionMode: boolean;
  selectedPaths: ReadonlySet<string>;
  onToggle: (groupKey: string) => void;
  onSelectionChange: (paths: string[], selected: boolean) => void;
  onOpenFolder: (folderPath: string) => void;
}

export const FolderGroupRow = memo(function FolderGroupRow({
  item,
  selectionMode,
  selectedPaths,
  onToggle,
  onSelectionChange,
  onOpenFolder,
}: FolderGroupRowProps) {
  const { t } = useTranslation();
  const selected = item.skillPaths.filter((path) => selectedPaths.has(path)).length;
  const checked =
    item.skillPaths.length > 0 && selected === item.skillPaths.length ? true : selected > 0 ? "indeterminate" : false;
  const openLabel = t("library.openFolder", { folder: item.labelPath });
  return (
    <div className="pt-3">
      <div className="flex h-10 items-center gap-2 rounded-lg px-2 hover:bg-muted/50">
        {selectionMode ? (
          <Checkbox
            aria-label={t("library.selectFolder", { folder: item.labelPath })}
            checked={checked}
            onCheckedChange={(value) => onSelectionChange(item.skillPaths, value === true)}
          />
        ) : null}
        <button
          type="button"
          title={item.labelPath}
          aria-expanded={!item.collapsed}
          onClick={() => onToggle(item.groupKey)}
          className="flex min-w-0 flex-1 items-center gap-1.5 self-stretch rounded-md text-left outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50"
        >
          <ChevronRightIcon
            aria-hidden
            className={cn("size-4 shrink-0 text-muted-foreground transition-transform", !item.collapsed && "rotate-90")}
          />
          <span className="truncate text-xs font-semibold">{item.labelPath}</span>
        </button>
        <span className="text-caption text-muted-foreground tabular-nums">{item.count}</span>
        <Button
          variant="ghost"
          size="icon-sm"
          aria-label={openLabel}
          title={openLabel}
          disabled={item.folderPath === ""}
          onClick={() => onOpenFolder(item.folderPath)}
        >
          <FolderOpenIcon />
        </Button>
      </div>
    </div>
  );
});

interface OpenWithSelectProps {
  skill: SkillSummary;
  availableAgents: DetectedAgent[];
  onOpenWithAgent: (agent: AgentId, skill: SkillSummary) => void;
}

// Keys with which a select trigger opens its list.
const OPEN_KEYS = [" ", "Enter", "ArrowUp", "ArrowDown"];

/**
 * The agent list of one row. A mounted select (its item collection, popper
 * and the hidden copy of its list) costs several times the rest of a row,
 * and the list shows a new set of rows at every scroll step and keystroke.
 * So a row first shows a plain trigger that looks and reads the same; the
 * real select takes its place when the trigger is pressed (already open) or
 * receives focus (focused, so every key works as on the select itself).
 */
function OpenWithSelect({ skill, availableAgents, onOpenWithAgent }: OpenWithSelectProps) {
  const { t } = useTranslation();
  const [mounted, setMounted] = useState<"focused" | "open" | null>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  const pointerType = useRef("");
  const disabled = availableAgents.length === 0;
  useEffect(() => {
    if (mounted === "focused") trigger.current?.focus();
  }, [mounted]);
  if (!mounted) {
    return (
      <button
        type="button"
        role="combobox"
        aria-expanded={false}
        aria-autocomplete="none"
        aria-label={t("agents.openWith")}
        dir="ltr"
        disabled={disabled}
        data-state="closed"
        data-disabled={disabled ? "" : undefined}
        data-placeholder=""
        data-slot="select-trigger"
        data-size="sm"
        className={cn(selectTriggerClassName, "min-w-28 bg-background")}
        onPointerDown={(event: PointerEvent<HTMLButtonElement>) => {
          pointerType.current = event.pointerType;
          // As the select's trigger does: a plain mouse press opens the list.
          if (event.button === 0 && !event.ctrlKey && event.pointerType === "mouse") {
            event.preventDefault();
            setMounted("open");
          }
        }}
        onClick={() => {
          if (pointerType.current !== "mouse") setMounted("open");
        }}
        onKeyDown={(event: KeyboardEvent<HTMLButtonElement>) => {
          if (OPEN_KEYS.includes(event.key)) {
            event.preventDefault();
            setMounted("open");
          }
        }}
        onFocus={() => setMounted((current) => current ?? "focused")}
      >
        <span data-slot="select-value" style={{ pointerEvents: "none" }}>
          {t("agents.open")}
        </span>
        <ChevronDownIcon aria-hidden className="size-4 text-muted-foreground" />
      </button>
    );
  }
  return (
    <Select
      value=""
      defaultOpen={mounted === "open"}
      disabled={disabled}
      onValueChange={(id) => onOpenWithAgent(id as AgentId, skill)}
    >
      <SelectTrigger ref={trigger} size="sm" className="min-w-28 bg-background" aria-label={t("agents.openWith")}>
        <SelectValue placeholder={t("agents.open")} />
      </SelectTrigger>
      <SelectContent position="popper" align="end">
        {availableAgents.map((agent) => (
          <SelectItem key={agent.id} value={agent.id}>
            {agent.launchMode === "openAndCopy" ? `${agent.name} · ${t("agents.openAndCopy")}` : agent.name}
          </SelectItem>
        ))}
      </SelectContent>
    </Select>
  );
}

export interface LocalSkillRowProps {
  skill: SkillSummary;
  syncedSkill: SyncedSkill | null;
  cloudState: CloudState;
  busy: boolean;
  availableAgents: DetectedAgent[];
  selectionMode: boolean;
  selected: boolean;
  showLocation: boolean;
  onSelectedChange: (path: string, selected: boolean) => void;
  onToggleSync: (skill: SkillSummary, enabled: boolean) => void;
  onOpenWithAgent: (agent: AgentId, skill: SkillSummary) => void;
  onView: (skill: SkillSummary) => void;
  onShare: (skill: SkillSummary) => void;
}

export const LocalSkillRow = memo(function LocalSkillRow({
  skill,
  syncedSkill,
  cloudState,
  busy,
  availableAgents,
  selectionMode,
  selected,
  showLocation,
  onSelectedChange,
  onToggleSync,
  onOpenWithAgent,
  onView,
  onShare,
}: LocalSkillRowProps) {
  const { t } = useTranslation();
  const line = skill.description || t("skill.noDescription");
  const folder = containingDisplayFolder(skill);
  const online = cloudState === "online";
  const syncLabel = busy ? t("cloud.uploading") : syncedSkill ? t("cloud.update") : t("cloud.upload");
  // A skill that is not portable says which requirement it misses (or the
  // whole rule when the summary cannot tell), not a fixed guess.
  const notPortable = skill.portable ? "" : portabilityText(t, skill);
  const syncTitle = !skill.portable ? notPortable : !online ? t("sync.serverOffline") : syncLabel;
  const shareLabel = t("teams.shareSkillAction", { name: skill.name });
  const SyncIcon = busy ? LoaderCircleIcon : syncedSkill ? RefreshCwIcon : UploadIcon;
  return (
    <div className="flex min-h-[92px] items-center gap-4 border-b py-4">
      {selectionMode ? (
        <Checkbox
          aria-label={t("library.selectSkill", { name: skill.name })}
          checked={selected}
          onCheckedChange={(value) => onSelectedChange(skill.path, value === true)}
        />
      ) : null}
      {/* The list's own tip (data-tip), not a native title: the window draws
          a native tip and leaves it over the SKILL.md dialog that the press
          opens until the pointer moves. The tip names the whole path, so the
          folder shown in the list layout needs no tip of its own. */}
      <button
        type="button"
        data-tip={`${line} · ${skill.path}`}
        onClick={() => (selectionMode ? onSelectedChange(skill.path, !selected) : onView(skill))}
        className="flex min-w-0 flex-1 items-center gap-4 rounded-lg text-left outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50"
      >
        <LetterAvatar name={skill.name} />
        <span className="min-w-0 flex-1">
          <span className="flex items-baseline gap-2">
            <span className="truncate text-title font-semibold tracking-tight">{skill.name}</span>
            {showLocation ? (
              <span className="ml-auto max-w-[42%] truncate text-caption text-muted-foreground/70">{folder}</span>
            ) : null}
          </span>
          <span className="block truncate text-sm text-muted-foreground">{line}</span>
        </span>
      </button>
      {selectionMode ? null : (
        <div className="flex shrink-0 items-center gap-1">
          <OpenWithSelect skill={skill} availableAgents={availableAgents} onOpenWithAgent={onOpenWithAgent} />
          <Button
            variant="ghost"
            size="icon-sm"
            aria-label={shareLabel}
            title={skill.portable ? shareLabel : notPortable}
            disabled={!skill.portable}
            onClick={() => onShare(skill)}
          >
            <Share2Icon />
          </Button>
          <Button
            variant={syncedSkill ? "outline" : "default"}
            size="icon-sm"
            aria-label={syncLabel}
            title={syncTitle}
            disabled={!online || !skill.portable || busy}
            onClick={() => onToggleSync(skill, true)}
          >
            <SyncIcon className={cn(busy && "animate-spin")} />
          </Button>
        </div>
      )}
    </div>
  );
});

export interface CloudSkillRowProps {
  skill: SyncedSkill;
  existsLocally: boolean;
  busy: boolean;
  disabled: boolean;
  failed: boolean;
  onDownload: () => void;
}

export function CloudSkillRow({ skill, existsLocally, busy, disabled, failed, onDownload }: CloudSkillRowProps) {
  const { t } = useTranslation();
  const Icon = busy ? LoaderCircleIcon : existsLocally ? RefreshCwIcon : DownloadIcon;
  return (
    <div className="flex min-h-[84px] items-center gap-4 py-4">
      <LetterAvatar name={skill.name} />
      <div className="min-w-0 flex-1">
        <h3 className="truncate text-title font-semibold tracking-tight">{skill.name}</h3>
        <p className="truncate text-sm text-muted-foreground">
          {skill.description || t("skill.noDescription")}
          <span className="mx-1.5 text-border">·</span>
          {t(`installTargets.${skill.installTarget}`)}
          <span className="mx-1.5 text-border">·</span>
          {t("sync.revision", { revision: skill.revision })}
        </p>
        {failed ? (
          <p role="alert" className="truncate text-xs text-destructive">
            {t("cloud.installFailed")}
          </p>
        ) : null}
      </div>
      {skill.syncEnabled ? (
        <Button
          variant={existsLocally ? "outline" : "default"}
          size="sm"
          aria-label={t(existsLocally ? "cloud.redownloadSkillFor" : "cloud.downloadSkillFor", { name: skill.name })}
          disabled={disabled || busy}
          onClick={onDownload}
        >
          <Icon className={cn(busy && "animate-spin")} />
          {t(existsLocally ? "cloud.redownloadSkill" : "cloud.downloadSkill")}
        </Button>
      ) : (
        <Badge variant="secondary" className="rounded-full">
          {t("status.paused")}
        </Badge>
      )}
    </div>
  );
}
