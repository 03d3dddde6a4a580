import {
  CloudIcon,
  CloudOffIcon,
  EarthIcon,
  LibraryBigIcon,
  LogOutIcon,
  PanelLeftCloseIcon,
  PanelLeftOpenIcon,
  RefreshCwIcon,
  SettingsIcon,
  SparklesIcon,
  UsersIcon,
  type LucideIcon,
} from "lucide-react";
import { useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { LetterAvatar } from "@/components/letter-avatar";
import { Button } from "@/components/ui/button";
import { DiscoverView } from "@/discover/discover-view";
import { LibraryView } from "@/library/library-view";
import { OpenWithAgentDialog } from "@/library/open-with-agent-dialog";
import { cn } from "@/lib/utils";
import { ShareToTeamDialog } from "@/teams/share-to-team-dialog";
import { TeamsView } from "@/teams/teams-view";
import { OptionalShellUpdateButton } from "@/update/optional-shell-update-button";
import type { CloudState, LocalError, ViewId } from "@/lib/frame-model";
import { SettingsView } from "./settings-view";
import { useFrame } from "./use-frame";
import type { CatalogueKey } from "@/i18n/keys";

const NAVIGATION: ReadonlyArray<{ id: ViewId; icon: LucideIcon; label: CatalogueKey }> = [
  { id: "discover", icon: SparklesIcon, label: "nav.discover" },
  { id: "library", icon: LibraryBigIcon, label: "nav.library" },
  { id: "teams", icon: UsersIcon, label: "nav.teams" },
  { id: "settings", icon: SettingsIcon, label: "nav.settings" },
];

export interface AppShellProps {
  /** The signed-in user's id at the sign-in provider; empty without one. */
  userId: string;
  /** The user's primary e-mail address, when the provider knows one. */
  email: string | null;
  onSignOut: () => void;
}

function statusPill(busy: boolean, localError: LocalError, cloudState: CloudState) {
  const text: CatalogueKey = busy
    ? "status.connecting"
    : localError
      ? "status.scanFailed"
      : cloudState === "online"
        ? "status.connected"
        : "status.offline";
  const Icon =
    cloudState === "offline" ? CloudOffIcon : cloudState === "online" && !localError ? CloudIcon : RefreshCwIcon;
  const danger = localError !== null || cloudState === "offline";
  return { text, Icon, danger };
}

// The sidebar changes the main area's left edge; the area slides from where it
// was to where it is now, unless the system asks for reduced motion.
function useSlideOnCollapse(collapsed: boolean) {
  const main = useRef<HTMLElement>(null);
  const before = useRef<number | null>(null);
  useLayoutEffect(() => {
    const element = main.current;
    const previous = before.current;
    before.current = null;
    if (!element || previous === null) return;
    const offset = previous - element.getBoundingClientRect().left;
    const reduced = window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;
    if (Math.abs(offset) < 1 || reduced || typeof element.animate !== "function") return;
    element.animate(
      [
        { transform: `translateX(${offset}px)`, opacity: 0.96 },
        { transform: "translateX(0)", opacity: 1 },
      ],
      { duration: 180, easing: "cubic-bezier(0.22, 1, 0.36, 1)" },
    );
  }, [collapsed]);
  const record = () => {
    before.current = main.current?.getBoundingClientRect().left ?? null;
  };
  return { main, record };
}

export function AppShell({ userId, email, onSignOut }: AppShellProps) {
  const { t } = useTranslation();
  const frame = useFrame({ currentUserId: userId });
  const [collapsed, setCollapsed] = useState(false);
  const { main, record } = useSlideOnCollapse(collapsed);
  const pill = statusPill(frame.busy, frame.localError, frame.cloudState);
  const mac = typeof navigator !== "undefined" && navigator.userAgent.includes("Macintosh");
  const toggleLabel = collapsed ? t("actions.expandSidebar") : t("actions.collapseSidebar");
  const account = email ?? t("auth.account");

  return (
    <div className="flex h-svh min-h-[560px] flex-col overflow-hidden bg-background text-foreground">
      <header
        className={cn("flex h-12 shrink-0 items-center border-b border-border/70 pr-5", mac ? "pl-[92px]" : "pl-3")}
      >
        <Button
          variant="ghost"
          size="icon-sm"
          className="shadow-none"
          aria-controls="primary-sidebar"
          aria-expanded={!collapsed}
          aria-label={toggleLabel}
          title={toggleLabel}
          onClick={() => {
            record();
            setCollapsed((value) => !value);
          }}
        >
          {collapsed ? (
            <PanelLeftOpenIcon className="size-3.5" strokeWidth={1.5} />
          ) : (
            <PanelLeftCloseIcon className="size-3.5" strokeWidth={1.5} />
          )}
        </Button>
        <div className="ml-auto flex items-center gap-1.5">
          <Button variant="ghost" size="sm" aria-label={t("actions.changeLanguage")} onClick={frame.changeLanguage}>
            <EarthIcon />
            {t("actions.language")}
          </Button>
          <Button
            variant="secondary"
            size="sm"
            className={cn(
              "rounded-full",
              pill.danger
                ? "bg-destructive/10 text-destructive hover:bg-destructive/15"
                : "bg-primary/10 text-primary hover:bg-primary/15",
            )}
            aria-label={t("actions.refresh")}
            aria-describedby="status-pill-text"
            title={t("actions.refresh")}
            disabled={frame.busy}
            onClick={() => void frame.refreshAll()}
          >
            <pill.Icon className={cn(pill.Icon === RefreshCwIcon && frame.busy && "animate-spin")} />
            {/* The label names the action; the status shown is read as its description. */}
            <span id="status-pill-text">{t(pill.text)}</span>
          </Button>
        </div>
      </header>
      <div
        className={cn(
          "grid min-h-0 flex-1",
          collapsed ? "grid-cols-[64px_minmax(0,1fr)]" : "grid-cols-[204px_minmax(0,1fr)]",
        )}
      >
        <aside
          id="primary-sidebar"
          data-state={collapsed ? "collapsed" : "expanded"}
          className={cn("flex min-h-0 flex-col bg-muted py-3", collapsed ? "px-2" : "px-3")}
        >
          <nav aria-label={t("nav.label")} className="flex flex-col gap-0.5">
            {NAVIGATION.map(({ id, icon: Icon, label }) => {
              const current = frame.view === id;
              return (
                <button
                  key={id}
                  type="button"
                  aria-current={current ? "page" : undefined}
                  title={collapsed ? t(label) : undefined}
                  onClick={() => frame.setView(id)}
                  className={cn(
                    "flex h-8 items-center gap-3 rounded-lg text-ui font-medium outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50",
                    collapsed ? "justify-center" : "px-3",
                    current
                      ? "bg-black/[0.055] text-foreground dark:bg-white/[0.08]"
                      : "text-foreground/65 hover:bg-black/[0.055] dark:hover:bg-white/[0.08]",
                  )}
                >
                  <Icon className="size-[13px] shrink-0" strokeWidth={1.5} aria-hidden />
                  <span className={cn(collapsed && "sr-only")}>{t(label)}</span>
                </button>
              );
            })}
          </nav>
          <div className="mt-auto flex flex-col gap-2">
            <OptionalShellUpdateButton collapsed={collapsed} />
            <button
              type="button"
              aria-label={t("auth.signOut")}
              title={collapsed ? t("auth.signOut") : undefined}
              onClick={onSignOut}
              className={cn(
                "flex h-9 items-center gap-2 rounded-lg text-ui outline-none hover:bg-black/[0.055] focus-visible:ring-[3px] focus-visible:ring-ring/50 dark:hover:bg-white/[0.08]",
                collapsed ? "justify-center" : "px-2",
              )}
            >
              <LetterAvatar
                name={email ?? ""}
                fallback="N"
                className="size-6 rounded-full bg-primary/10 text-2xs text-primary"
              />
              {collapsed ? null : (
                <>
                  <span className="min-w-0 flex-1 truncate text-left">{account}</span>
                  <LogOutIcon className="size-3.5 shrink-0 text-muted-foreground" aria-hidden />
                </>
              )}
            </button>
          </div>
        </aside>
        <main ref={main} className="min-h-0 overflow-hidden">
          {frame.view === "library" ? <LibraryView {...frame.library} /> : null}
          {frame.view === "discover" ? <DiscoverView {...frame.discover} /> : null}
          {frame.view === "teams" ? <TeamsView {...frame.teams} /> : null}
          {frame.view === "settings" ? (
            <SettingsView
              total={frame.total}
              loading={frame.localLoading}
              cloudState={frame.cloudState}
              onLanguageChange={frame.changeLanguage}
              onRefresh={() => void frame.refreshAll()}
            />
          ) : null}
        </main>
      </div>
      <ShareToTeamDialog {...frame.share} />
      <OpenWithAgentDialog {...frame.openWith} />
    </div>
  );
}
