// The `local` build profile's values from config.json (its `run` ports),
// for the interface's build settings in web/.env. cmake/DevstackProfile.cmake
// derives the native profile's values from the same file; the stand-ins'
// tests check that web/.env is current and that both agree.
//
//   node tools/devstack/profile.mjs --write-env    rewrites web/.env
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { CONFIG, publishableKey } from './provider.mjs';

export const ENV_FILE = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'web', '.env');

export function localProfile(config = CONFIG) {
  const { loopback, providerHost, run } = config;
  return {
    API_ORIGIN: `http://${loopback}:${run.cloud}`,
    WEB_SITE_ORIGIN: `http://${loopback}:${run.site}`,
    SIGN_IN_HOST: providerHost,
    SIGN_IN_FRONTEND_API_URL: `https://${providerHost}:${run.provider}`,
    SIGN_IN_PUBLISHABLE_KEY: publishableKey(providerHost, run.provider),
  };
}

export function envFileText(profile = localProfile()) {
  return `# Build settings of the interface for the default \`local\` build profile,
# written by tools/devstack/profile.mjs from tools/devstack/config.json (run
# \`node tools/devstack/profile.mjs --write-env\` after changing that file).
# They point at the development stand-ins, like the native profile's values
# in cmake/Settings.cmake; a build for another profile sets the same names in
# its environment, which wins over this file. None of them is a secret: the
# publishable key is public.
VITE_CLERK_PUBLISHABLE_KEY=${profile.SIGN_IN_PUBLISHABLE_KEY}
VITE_CLERK_FRONTEND_API_URL=${profile.SIGN_IN_FRONTEND_API_URL}
VITE_WEB_SITE_ORIGIN=${profile.WEB_SITE_ORIGIN}
`;
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  if (process.argv[2] !== '--write-env') {
    process.stderr.write('usage: node profile.mjs --write-env\n');
    process.exit(2);
  }
  writeFileSync(ENV_FILE, envFileText());
  process.stdout.write(`wrote ${ENV_FILE}\n`);
}
