export const FALLBACK_UPDATE_ERROR_CODE = "DESKTOP_UPDATE_OPERATION_FAILED";

// A whole upper-case word of 3 to 64 characters: an upper-case letter followed
// by upper-case letters, digits or underscores. Capitalised words ("Shell")
// and two-letter words do not match because the word must end at a boundary.
const CODE = /(?:^|\b)[A-Z][A-Z0-9_]{2,63}(?:\b|$)/;

/** The error code shown for a failed update command. */
export function updateErrorCode(error: unknown): string {
  let text: string;
  if (error instanceof Error) text = error.message;
  else {
    try {
      text = String(error);
    } catch {
      text = "";
    }
  }
  return CODE.exec(text)?.[0] ?? FALLBACK_UPDATE_ERROR_CODE;
}
