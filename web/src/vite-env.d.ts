/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_CLERK_PUBLISHABLE_KEY?: string;
  readonly VITE_CLERK_FRONTEND_API_URL?: string;
  readonly VITE_CLERK_PROXY_URL?: string;
  readonly VITE_WEB_SITE_ORIGIN?: string;
  readonly VITE_RELEASE_ID?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
