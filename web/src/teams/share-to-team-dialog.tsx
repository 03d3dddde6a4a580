import type { ShareToTeamDialogProps } from "@/shell/frame-model";

/**
 * The dialog that shares a local skill with a team. The frame hosts it and
 * owns its actions; its body is still to come, so it shows nothing yet.
 */
export function ShareToTeamDialog(_props: ShareToTeamDialogProps) {
  return null;
}
