// Build settings of the interface, fixed when the interface is built (Vite
// inlines import.meta.env values). They are public identifiers, not secrets.

const env = import.meta.env;

/** The sign-in provider's publishable key; "pk_live_" marks a production key. */
export const CLERK_PUBLISHABLE_KEY: string = env.VITE_CLERK_PUBLISHABLE_KEY ?? "";
/** The sign-in provider's frontend API origin for this product. */
export const CLERK_FRONTEND_API_URL: string = env.VITE_CLERK_FRONTEND_API_URL ?? "";
/** Proxy address for a plain browser; none in this build. */
export const CLERK_PROXY_URL: string | undefined = env.VITE_CLERK_PROXY_URL || undefined;
/** The product web site's sign-in page used by desktop sign-in. */
export const WEB_SITE_ORIGIN: string = env.VITE_WEB_SITE_ORIGIN ?? "";

export const CLERK_LIVE_KEY_PREFIX = "pk_live_";
export const CLERK_SCRIPT_PATH = "/npm/@clerk/clerk-js@6/dist/clerk.browser.js";

export function isClerkConfigured(publishableKey: string = CLERK_PUBLISHABLE_KEY): boolean {
  return publishableKey.startsWith(CLERK_LIVE_KEY_PREFIX);
}

/**
 * The loopback port of the desktop sign-in service. The program always binds
 * this port, so the interface can name it when the service cannot start.
 */
export const DESKTOP_AUTH_PORT = 19886;
