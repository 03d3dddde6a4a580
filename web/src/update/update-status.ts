// The updater's status record as the native commands and the status event
// deliver it. The interface reads only the fields named here.

export interface UpdateProgress {
  downloaded: number;
  total: number;
}

export interface UpdateStatus {
  enabled: boolean;
  /** "local-only", "optional-shell", "required-shell", "optional-web", "required-web" or a neutral value. */
  decision: string;
  /** For example "idle", "checking", "downloading" or "applying". */
  state: string;
  targetVersion?: string | null;
  releaseNotes?: string | null;
  progress?: UpdateProgress | null;
  /** The update error code the updater recorded with the state "error". */
  errorCode?: string | null;
}

export const UPDATE_STATUS_EVENT = "norvelta://desktop-update-status";

export function isRequiredUpdate(status: UpdateStatus | null): boolean {
  return status?.decision === "required-shell" || status?.decision === "required-web";
}

/** The updater is switching the window to a new web bundle. */
export function isApplyingWebBundle(status: UpdateStatus): boolean {
  return (status.decision === "optional-web" || status.decision === "required-web") && status.state === "applying";
}

/**
 * The whole percentage of an installer download, or null when the status
 * carries no usable progress. A total of zero (an unknown size) has no
 * percentage rather than an infinite one.
 */
export function downloadPercent(status: UpdateStatus | null): number | null {
  const progress = status?.progress;
  if (!progress || !(progress.total > 0) || !(progress.downloaded >= 0)) return null;
  return Math.floor((progress.downloaded * 100) / progress.total);
}
