// What a failure before the first screen means for the user. The program
// answers a failed start of its sign-in service with its own English text
// (for example "Failed to bind the desktop authentication service: Address
// already in use (os error 98)"), and a render failure carries whatever the
// failing code threw; neither tells a person what to do. The fatal screen
// shows the catalogue sentence chosen here and the original text beneath it.
import { DESKTOP_AUTH_PORT } from "@/lib/config";

export type StartFailureKey =
  | "errors.start.portInUse"
  | "errors.start.bindFailed"
  | "errors.start.serviceFailed"
  | "errors.start.settings"
  | "errors.start.failed";

export interface StartFailure {
  key: StartFailureKey;
  values: Record<string, string | number>;
}

const BIND_FAILED = "Failed to bind the desktop authentication service: ";
// EADDRINUSE, as the program writes operating-system errors.
const ADDRESS_IN_USE = /\(os error 98\)$/;

const SERVICE_FAILED = [
  "Failed to configure the desktop authentication service: ",
  "Failed to start the desktop authentication service: ",
  "Failed to configure the Clerk proxy: ",
];

// The interface asked for a sign-in provider that this program does not
// trust, or for another one than an earlier page of this run.
const SETTINGS = new Set([
  "Clerk Frontend API URL is invalid",
  "Clerk Frontend API URL is missing a host",
  "Clerk Frontend API URL is not trusted",
  "Desktop authentication runtime is already configured",
]);

export function startFailure(text: string): StartFailure {
  const values = { port: DESKTOP_AUTH_PORT };
  const trimmed = text.trim();
  if (trimmed.startsWith(BIND_FAILED)) {
    const cause = trimmed.slice(BIND_FAILED.length);
    return { key: ADDRESS_IN_USE.test(cause) ? "errors.start.portInUse" : "errors.start.bindFailed", values };
  }
  if (SERVICE_FAILED.some((prefix) => trimmed.startsWith(prefix))) return { key: "errors.start.serviceFailed", values };
  if (trimmed === "Desktop authentication state is unavailable") return { key: "errors.start.serviceFailed", values };
  if (SETTINGS.has(trimmed)) return { key: "errors.start.settings", values };
  return { key: "errors.start.failed", values };
}
