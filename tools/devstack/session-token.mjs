// Prints a fresh session token of the provider stand-in, the way the real
// browser script gets one: a sign-in ticket from the provider's control
// route, then a ticket sign-in on its frontend API. Tests that talk to the
// cloud stand-in as a signed-in user run it; the token lives one minute.
//
//   node session-token.mjs INFO_FILE [USER_ID]
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import { send } from './http-client.mjs';

// Resolves to the JWT of a new session of `userId` (the demo user when
// absent) at the provider of `info` (the stand-ins' info file as an object).
export async function sessionToken(info, userId) {
  if (!info.provider || !info.caFile) throw new Error('the provider stand-in is not running');
  const ca = readFileSync(info.caFile, 'utf8');
  const made = await send(`${info.provider}/__control/tickets`, {
    method: 'POST',
    ca,
    body: JSON.stringify(userId ? { userId } : {}),
    headers: { 'content-type': 'application/json' },
  });
  if (made.status !== 201) throw new Error(`ticket: ${made.status} ${made.text()}`);
  const signIn = await send(`${info.provider}/v1/client/sign_ins`, {
    method: 'POST',
    ca,
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ strategy: 'ticket', ticket: made.json().ticket }).toString(),
  });
  const jwt = signIn.status === 200 ? signIn.json().client?.sessions?.[0]?.last_active_token?.jwt : undefined;
  if (!jwt) throw new Error(`sign-in: ${signIn.status} ${signIn.text()}`);
  return jwt;
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const [infoFile, userId] = process.argv.slice(2);
  sessionToken(JSON.parse(readFileSync(infoFile, 'utf8')), userId).then(
    (jwt) => process.stdout.write(`${jwt}\n`),
    (e) => {
      process.stderr.write(`session-token: ${e.message}\n`);
      process.exit(1);
    },
  );
}
