// Records exchanged with the native commands, as the core writes them.

export type SkillSource = "agents" | "cursor" | "claude" | "codebuddy" | "workbuddy" | "codexLegacy" | "other";

export type InstallTarget = "agents" | "claude" | "codebuddy" | "workbuddy";
export type AgentId = "codex" | "cursor" | "claude" | "workbuddy";

export interface SkillSummary {
  skillKey: string;
  name: string;
  description: string;
  path: string;
  displayPath: string;
  addedAt: number | null;
  sources: SkillSource[];
  portable: boolean;
}

export interface SkillRoot {
  source: SkillSource;
  path: string;
  absolutePath: string;
  exists: boolean;
}

export interface ScanIssue {
  path: string;
  message: string;
}

export interface SkillScanResult {
  skills: SkillSummary[];
  roots: SkillRoot[];
  issues: ScanIssue[];
}

export interface AgentCapabilities {
  installSkill: boolean;
  openApplication: boolean;
  openWithPrompt: boolean;
  explicitSkillInvocation: boolean;
}

export interface DetectedAgent {
  id: AgentId;
  name: string;
  installed: boolean;
  evidence: Array<"signedBundle" | "cli">;
  capabilities: AgentCapabilities;
  launchMode: "prompt" | "openAndCopy" | "unsupported";
  recommendWhenMissing: boolean;
  promoted: boolean;
}

export interface LocalSkillInstallPlan {
  action: "ready" | "install" | "replace";
  name: string;
  skillPath: string;
  displayPath: string;
}

export interface LocalSkillDocument {
  path: string;
  displayPath: string;
  content: string;
  editable: boolean;
}

export interface LocalSkillMutation {
  path: string;
  displayPath: string;
}

export interface LocalSkillMutationFailure {
  skill: string;
  message: string;
}

export interface BatchLocalSkillMutation {
  completed: number;
  failed: LocalSkillMutationFailure[];
}

export interface ServerStatus {
  status: string;
  service: string;
}

export interface UserProfile {
  userId: string;
  email: string;
  displayName: string;
}

export interface MarketSkill {
  externalId: string;
  namespace: string;
  slug: string;
  displayName: string;
  description: string;
  categories: string[];
  qualityScore: number;
  verified: boolean;
  stars: number;
  activations: number;
  repoUrl: string;
}

export interface MarketResponse {
  skills: MarketSkill[];
  page: number;
  pageSize: number;
  total: number;
  totalPages: number;
}

export interface InstallResult {
  name: string;
  version: string;
  displayPath: string;
}

export interface SyncedSkill {
  skillKey: string;
  name: string;
  description: string;
  installTarget: InstallTarget;
  sha256: string;
  syncEnabled: boolean;
  revision: number;
}

export interface SyncedSkillsResponse {
  skills: SyncedSkill[];
  total: number;
}

export interface SyncResult {
  skillKey: string;
  enabled: boolean;
  uploaded: boolean;
}

export interface BatchTransferFailure {
  skill: string;
  message: string;
}

export interface BatchTransferResult {
  completed: number;
  failed: BatchTransferFailure[];
}

export type TeamRole = "owner" | "member";

export interface TeamSummary {
  id: string;
  name: string;
  ownerId: string;
  role: TeamRole;
  _count: { members: number; skills: number };
}

export interface TeamsResponse {
  teams: TeamSummary[];
  total: number;
}

export interface TeamMember {
  userId: string;
  email: string;
  displayName: string;
  joinedAt: string;
}

export interface TeamMembersResponse {
  members: TeamMember[];
  total: number;
}

export interface TeamInvite {
  code: string;
  expiresInSeconds: number;
}

export interface TeamInviteAcceptance {
  teamId: string;
  joined: boolean;
}

export interface TeamPublisher {
  userId: string;
  email: string;
  displayName: string;
}

export interface TeamSkill {
  skillKey: string;
  name: string;
  description: string;
  installTarget: InstallTarget;
  sha256: string;
  revision: number;
  publisher: TeamPublisher;
  createdAt: string;
  updatedAt: string;
}

export interface TeamSkillsResponse {
  skills: TeamSkill[];
  total: number;
}
