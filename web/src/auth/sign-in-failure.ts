// What a failed step of desktop sign-in means for the user. The program's
// commands fail with English texts and the sign-in provider with its own
// English messages; the screen shows a catalogue sentence that says what to
// do, and the original words beneath it as a detail.
import type { CatalogueKey } from "@/i18n/keys";
import { providerErrorMessage } from "./provider-error-message";

export interface SignInFailure {
  key: CatalogueKey;
  /** The words the program or the provider sent, or null. */
  detail: string | null;
}

function text(error: unknown): string {
  if (error instanceof Error) return error.message;
  try {
    return String(error);
  } catch {
    return "";
  }
}

function failure(key: CatalogueKey, detail: string): SignInFailure {
  return { key, detail: detail.trim() === "" ? null : detail.trim() };
}

const SERVICE_STOPPED = new Set([
  "Desktop authentication runtime is not ready",
  "Desktop authentication state is unavailable",
]);
const PAGE_REFUSED = new Set(["Desktop browser sign-in URL is invalid", "Desktop browser sign-in URL is not trusted"]);

/** `start_desktop_browser_sign_in` failed. */
export function browserSignInFailure(error: unknown): SignInFailure {
  const said = text(error);
  const trimmed = said.trim();
  if (trimmed.startsWith("Failed to open the default browser: ")) return failure("auth.desktop.browserFailed", said);
  if (SERVICE_STOPPED.has(trimmed)) return failure("auth.desktop.serviceStopped", said);
  if (PAGE_REFUSED.has(trimmed)) return failure("auth.desktop.pageRefused", said);
  return failure("auth.desktop.failed", said);
}

// The provider's code for a sign-in ticket it does not accept: expired,
// already redeemed, or never issued.
const TICKET_REFUSED = "ticket_invalid";

function providerCode(error: unknown): unknown {
  if (typeof error !== "object" || error === null) return undefined;
  const errors = (error as { errors?: unknown }).errors;
  if (!Array.isArray(errors) || errors.length === 0) return undefined;
  const first: unknown = errors[0];
  return typeof first === "object" && first !== null ? (first as { code?: unknown }).code : undefined;
}

/** The provider refused the ticket or the finalisation, or could not be reached. */
export function providerSignInFailure(error: unknown): SignInFailure {
  // An error object of the provider without messages says nothing worth showing.
  const own = error instanceof Error || typeof error === "string" ? text(error) : "";
  const said = providerErrorMessage(error, "") || own;
  if (providerCode(error) === TICKET_REFUSED) return failure("auth.desktop.ticketExpired", said);
  return failure("auth.desktop.failed", said);
}

/** `take_desktop_auth_ticket` failed: the sign-in has to be made again. */
export function ticketTakeFailure(error: unknown): SignInFailure {
  return failure("auth.desktop.failed", text(error));
}
