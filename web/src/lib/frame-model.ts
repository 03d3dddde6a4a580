// Shared vocabulary of the application frame and the views it feeds.
import type {
  AgentId,
  BatchLocalSkillMutation,
  BatchTransferResult,
  DetectedAgent,
  InstallTarget,
  LocalSkillDocument,
  LocalSkillInstallPlan,
  MarketSkill,
  SkillScanResult,
  SkillSummary,
  SyncedSkill,
  TeamMember,
  TeamSkill,
  TeamSummary,
} from "@/lib/types";

export type ViewId = "discover" | "library" | "teams" | "settings";
export type CloudState = "checking" | "offline" | "online";
export type LocalError = "desktopOnly" | "scanFailed" | null;
export type CloudError = "syncFailed" | "unavailable" | null;

/** The text form of whatever a failed command or query rejected with. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  try {
    return String(error);
  } catch {
    return "";
  }
}

/** An agent the interface can open a skill with. */
export function agentAvailable(agent: DetectedAgent): boolean {
  return agent.installed && agent.capabilities.openApplication && agent.launchMode !== "unsupported";
}

export interface LibraryCallbacks {
  onToggleSync: (skill: SkillSummary, enabled: boolean) => Promise<void>;
  onUploadLocalSkills: (paths: string[]) => Promise<BatchTransferResult>;
  onDownloadAllCloud: (target: InstallTarget) => Promise<void>;
  onDownloadCloudSkill: (skillKey: string, target: InstallTarget) => Promise<void>;
  onReadLocal: (path: string) => Promise<LocalSkillDocument>;
  onUpdateLocal: (path: string, content: string) => Promise<void>;
  onTrashLocal: (path: string) => Promise<void>;
  onTrashLocalSkills: (paths: string[]) => Promise<BatchLocalSkillMutation>;
  onOpenFolder: (folderPath: string) => Promise<void>;
  onInstallAgent: (agent: AgentId) => Promise<void>;
  onOpenWithAgent: (agent: AgentId, path: string) => Promise<void>;
  onShareToTeam: (skill: SkillSummary) => void;
  /** Runs refresh all: offered with the scan error, so a failed scan can be retried. */
  onRetry: () => void;
}

export interface LibraryData {
  scan: SkillScanResult | null;
  total: number;
  locations: number;
  loading: boolean;
  error: LocalError;
  cloudState: CloudState;
  cloudError: CloudError;
  /** The synced list is not known: the service cannot be reached, or the list failed. */
  syncedUnavailable: boolean;
  syncedSkills: SyncedSkill[];
  syncingPaths: ReadonlySet<string>;
  agents: DetectedAgent[];
}

export type LibraryViewProps = LibraryData & LibraryCallbacks;

export interface DiscoverViewProps {
  skills: MarketSkill[];
  localSkills: SkillSummary[];
  category: string;
  searchActive: boolean;
  loading: boolean;
  busy: boolean;
  error: boolean;
  hasNextPage: boolean;
  fetchingNextPage: boolean;
  nextPageError: boolean;
  onSearch: (text: string) => void;
  onCategoryChange: (value: string) => void;
  onLoadMore: () => void;
  onRetryLoadMore: () => void;
  onInstall: (skill: MarketSkill, target: InstallTarget) => Promise<void>;
}

/** One skill that did not publish, with what its command failed with. */
export interface PublishFailure {
  path: string;
  error: unknown;
}

export interface PublishOutcome {
  publishedPaths: string[];
  failed: PublishFailure[];
}

export interface TeamsViewProps {
  teams: TeamSummary[];
  selectedTeamId: string | null;
  teamSkills: TeamSkill[];
  teamMembers: TeamMember[];
  invitationCode: string | null;
  localSkills: SkillSummary[];
  currentUserId: string;
  loading: boolean;
  busy: boolean;
  error: boolean;
  onSelectTeam: (id: string) => void;
  onRetry: () => void;
  onCreateTeam: (name: string) => Promise<boolean>;
  onAcceptInvite: (code: string) => Promise<boolean>;
  onInviteMember: (email: string) => Promise<boolean>;
  onUpdateTeamName: (name: string) => Promise<boolean>;
  onRemoveMember: (memberId: string) => Promise<boolean>;
  onTransferOwnership: (userId: string) => Promise<boolean>;
  onLeaveTeam: () => Promise<boolean>;
  onDeleteTeam: () => Promise<boolean>;
  onInstall: (skillKey: string, target: InstallTarget) => Promise<boolean>;
  onDeleteSkill: (skillKey: string) => Promise<boolean>;
  onPublish: (paths: string[]) => Promise<PublishOutcome>;
}

export interface ShareToTeamDialogProps {
  open: boolean;
  skill: SkillSummary | null;
  teams: TeamSummary[];
  loading: boolean;
  loadError: boolean;
  onCreateTeam: (name: string) => Promise<TeamSummary>;
  onShare: (teamId: string, path: string) => Promise<void>;
  onRetry: () => void;
  onOpenChange: (open: boolean) => void;
}

export interface OpenWithRequest {
  agent: AgentId;
  path: string;
  plan: LocalSkillInstallPlan | null;
}
