// The one client through which the views call the native commands. It refuses
// to work outside the desktop shell, attaches the signed-in user's session token
// to every command that acts for the user, retries once with a fresh token after
// an HTTP 401, and signs the session out after a second 401.
import { invoke, isDesktop } from "./bridge";
import type {
  AgentId,
  BatchLocalSkillMutation,
  BatchTransferResult,
  DetectedAgent,
  InstallResult,
  InstallTarget,
  LocalSkillDocument,
  LocalSkillInstallPlan,
  LocalSkillMutation,
  MarketResponse,
  ServerStatus,
  SkillScanResult,
  SyncResult,
  SyncedSkillsResponse,
  TeamInvite,
  TeamInviteAcceptance,
  TeamMembersResponse,
  TeamSkill,
  TeamSkillsResponse,
  TeamSummary,
  TeamsResponse,
  UserProfile,
} from "./types";

export const DESKTOP_ONLY = "desktop_only";
const HTTP_ERROR_MARKER = "norvelta_http_error:";

export class ServerRequestError extends Error {
  readonly status: number;

  constructor(status: number, message?: string) {
    super(message ? message : `Server request failed with status ${status}`);
    this.name = "ServerRequestError";
    this.status = status;
  }
}

export interface TokenOptions {
  skipCache?: boolean;
}

/** Yields the current session token; with `skipCache` it must fetch a fresh one. */
export type TokenSource = (options?: TokenOptions) => Promise<string | null | undefined> | string | null | undefined;
/** Signs the current session out. */
export type UnauthorizedHandler = () => Promise<unknown> | unknown;

// Page-wide registers. The signed-in gate keeps them current; the pending
// promises make concurrent callers share one forced token request and one
// sign-out.
let tokenSource: TokenSource | null = null;
let unauthorizedHandler: UnauthorizedHandler | null = null;
let pendingRefresh: Promise<string | null | undefined> | null = null;
let pendingSignOut: Promise<void> | null = null;

export function requireDesktop(): void {
  if (!isDesktop()) throw new Error(DESKTOP_ONLY);
}

export function setTokenSource(source: TokenSource | null | undefined): void {
  const next = source ?? null;
  if (next === tokenSource) return;
  tokenSource = next;
  pendingRefresh = null;
}

export function setUnauthorizedHandler(handler: UnauthorizedHandler | null | undefined): void {
  const next = handler ?? null;
  if (next === unauthorizedHandler) return;
  unauthorizedHandler = next;
  pendingSignOut = null;
}

/**
 * Empties both registers when they still hold these two functions. A gate
 * that goes away calls this; a newer gate that already put its own in place
 * keeps them.
 */
export function clearAuthRegistration(source: TokenSource, handler: UnauthorizedHandler): void {
  if (tokenSource === source) setTokenSource(null);
  if (unauthorizedHandler === handler) setUnauthorizedHandler(null);
}

export function refreshAuthToken(): Promise<string | null | undefined> {
  if (pendingRefresh) return pendingRefresh;
  const source = tokenSource;
  const request = (async () => (source ? await source({ skipCache: true }) : null))();
  const tracked: Promise<string | null | undefined> = request.finally(() => {
    if (pendingRefresh === tracked) pendingRefresh = null;
  });
  pendingRefresh = tracked;
  return tracked;
}

export async function getAuthToken(options?: TokenOptions): Promise<string> {
  const token = options?.skipCache ? await refreshAuthToken() : tokenSource ? await tokenSource() : null;
  if (!token) throw new ServerRequestError(401, "Authentication required");
  return token;
}

export async function invokeWithToken<T>(
  command: string,
  args: Record<string, unknown>,
  options?: TokenOptions,
): Promise<T> {
  const authToken = await getAuthToken(options);
  return invoke<T>(command, { ...args, authToken });
}

export function runUnauthorizedHandler(): Promise<void> {
  const handler = unauthorizedHandler;
  if (!handler) return Promise.resolve();
  if (!pendingSignOut) {
    pendingSignOut = Promise.resolve()
      .then(() => handler())
      .then(() => undefined);
  }
  return pendingSignOut;
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  try {
    return String(error);
  } catch {
    return "";
  }
}

/**
 * Turns the cloud error marker inside a command's error text into a
 * ServerRequestError; anything without a valid marker gives null.
 */
export function parseServerRequestError(error: unknown): ServerRequestError | null {
  if (error instanceof ServerRequestError) return error;
  const text = errorText(error);
  const at = text.indexOf(HTTP_ERROR_MARKER);
  if (at < 0) return null;
  const rest = text.slice(at + HTTP_ERROR_MARKER.length);
  const colon = rest.indexOf(":");
  const statusText = colon < 0 ? rest : rest.slice(0, colon);
  const message = colon < 0 ? undefined : rest.slice(colon + 1);
  if (!/^[0-9]{3}$/.test(statusText)) return null;
  return new ServerRequestError(Number(statusText), message);
}

/** One authenticated call with one retry on a fresh token after a 401. */
export async function invokeAuthenticated<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return await invokeWithToken<T>(command, args);
  } catch (error) {
    const parsed = parseServerRequestError(error);
    if (!parsed || parsed.status !== 401) throw parsed ?? error;
  }
  try {
    return await invokeWithToken<T>(command, args, { skipCache: true });
  } catch (error) {
    const parsed = parseServerRequestError(error);
    if (parsed?.status === 401) {
      try {
        await runUnauthorizedHandler();
      } catch {
        // The caller learns about the 401, not about a failed sign-out.
      }
    }
    throw parsed ?? error;
  }
}

/** Told of every failed command operation, with the command's name and what it rejected with. */
export type CommandFailureListener = (command: string, error: unknown) => void;

let failureListener: CommandFailureListener | null = null;

/**
 * Registers the one listener of failed commands (none to remove it). The
 * application frame uses it to check the server again after any network
 * failure and to rescan after a command finds a skill gone, whichever view
 * made the call.
 */
export function setCommandFailureListener(listener: CommandFailureListener | null): void {
  failureListener = listener;
}

async function reported<T>(command: string, call: () => Promise<T>): Promise<T> {
  try {
    return await call();
  } catch (error) {
    try {
      failureListener?.(command, error);
    } catch {
      // A listener's own fault never replaces the command's error.
    }
    throw error;
  }
}

async function plain<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  requireDesktop();
  return reported(command, () => invoke<T>(command, args));
}

async function withToken<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  requireDesktop();
  return reported(command, () => invokeAuthenticated<T>(command, args));
}

// Local skill library and agents (plain commands).

export function scanSkills(force = false): Promise<SkillScanResult> {
  return plain("scan_skills", { force });
}

export function detectAgents(): Promise<DetectedAgent[]> {
  return plain("detect_agents");
}

export function planSkillOpenWithAgent(agent: AgentId, skillPath: string): Promise<LocalSkillInstallPlan> {
  return plain("plan_skill_open_with_agent", { agent, skillPath });
}

export function openSkillWithAgent(
  agent: AgentId,
  skillPath: string,
  install = false,
  overwrite = false,
): Promise<null> {
  return plain("open_skill_with_agent", { agent, skillPath, install, overwrite });
}

export function openAgentInstallPage(agent: AgentId): Promise<null> {
  return plain("open_agent_install_page", { agent });
}

export function readLocalSkill(skillPath: string): Promise<LocalSkillDocument> {
  return plain("read_local_skill", { skillPath });
}

export function updateLocalSkill(skillPath: string, content: string): Promise<LocalSkillMutation> {
  return plain("update_local_skill", { skillPath, content });
}

export function trashLocalSkill(skillPath: string): Promise<LocalSkillMutation> {
  return plain("trash_local_skill", { skillPath });
}

export function trashLocalSkills(skillPaths: string[]): Promise<BatchLocalSkillMutation> {
  return plain("trash_local_skills", { skillPaths });
}

export function openLocalFolder(folderPath: string): Promise<null> {
  return plain("open_local_folder", { folderPath });
}

// Cloud service (server_status needs no token; everything else acts for the user).

export function serverStatus(): Promise<ServerStatus> {
  return plain("server_status");
}

export function currentUser(): Promise<UserProfile> {
  return withToken("current_user");
}

export function listMarketSkills(
  query = "",
  category?: string | null,
  page = 1,
  pageSize = 50,
): Promise<MarketResponse> {
  // The first market category has no value: the key is then left out entirely.
  const args: Record<string, unknown> = category ? { query, category, page, pageSize } : { query, page, pageSize };
  return withToken("list_market_skills", args);
}

export function installMarketSkill(namespace: string, slug: string, target: InstallTarget): Promise<InstallResult> {
  return withToken("install_market_skill", { namespace, slug, target });
}

export function listSyncedSkills(): Promise<SyncedSkillsResponse> {
  return withToken("list_synced_skills");
}

export function setSkillSync(skillPath: string, enabled: boolean): Promise<SyncResult> {
  return withToken("set_skill_sync", { skillPath, enabled });
}

export function uploadLocalSkills(skillPaths: string[]): Promise<BatchTransferResult> {
  return withToken("upload_local_skills", { skillPaths });
}

export function downloadCloudSkills(target: InstallTarget): Promise<BatchTransferResult> {
  return withToken("download_cloud_skills", { target });
}

export function downloadCloudSkill(skillKey: string, target: InstallTarget): Promise<null> {
  return withToken("download_cloud_skill", { skillKey, target });
}

export function listTeams(): Promise<TeamsResponse> {
  return withToken("list_teams");
}

export function createTeam(name: string): Promise<TeamSummary> {
  return withToken("create_team", { name });
}

export function updateTeamName(teamId: string, name: string): Promise<null> {
  return withToken("update_team_name", { teamId, name });
}

export function listTeamMembers(teamId: string): Promise<TeamMembersResponse> {
  return withToken("list_team_members", { teamId });
}

export function inviteTeamMember(teamId: string, email: string): Promise<TeamInvite> {
  return withToken("invite_team_member", { teamId, email });
}

export function acceptTeamInvite(code: string): Promise<TeamInviteAcceptance> {
  return withToken("accept_team_invite", { code });
}

export function removeTeamMember(teamId: string, memberId: string): Promise<null> {
  return withToken("remove_team_member", { teamId, memberId });
}

export function transferTeam(teamId: string, userId: string): Promise<null> {
  return withToken("transfer_team", { teamId, userId });
}

export function leaveTeam(teamId: string): Promise<null> {
  return withToken("leave_team", { teamId });
}

export function deleteTeam(teamId: string): Promise<null> {
  return withToken("delete_team", { teamId });
}

export function listTeamSkills(teamId: string): Promise<TeamSkillsResponse> {
  return withToken("list_team_skills", { teamId });
}

export function publishTeamSkill(teamId: string, skillPath: string): Promise<TeamSkill> {
  return withToken("publish_team_skill", { teamId, skillPath });
}

export function installTeamSkill(teamId: string, skillKey: string, target: InstallTarget): Promise<InstallResult> {
  return withToken("install_team_skill", { teamId, skillKey, target });
}

export function deleteTeamSkill(teamId: string, skillKey: string): Promise<null> {
  return withToken("delete_team_skill", { teamId, skillKey });
}
