// Stand-in for the hosted sign-in provider (Clerk) of a production instance.
// It speaks the provider's frontend API to the provider's real browser
// script, which it also serves (npm @clerk/clerk-js, pinned in
// package-lock.json), over HTTPS on the provider host with a certificate of
// the development CA that make-certs made. The routes and JSON shapes follow
// what that script sends and reads: the environment, the client and its
// cookie, sign-ins with a ticket or an e-mail code (sign-up included when the
// address is new), sessions, short-lived RS256 session tokens with their
// JWKS, touch and sign-out.
//
// Given a state folder, it keeps its users, clients, sessions, e-mail codes
// and its signing key there after every change (state-file.mjs) and loads
// them at start, so stored session cookies and issued tokens stay valid
// across restarts.
//
// Routes under /__control/ let tests and people create sign-in tickets, read
// the e-mail codes it "sent" (also written to its log) and inject failures.
// They refuse any request that carries an Origin header, so no web page (and
// nothing forwarded by the application's relay, which always sends one) can
// reach them.
//
//   node tools/devstack/provider.mjs [--port N] [--profile run|test] [--state DIR]
import { createHash, randomBytes, randomInt } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import https from 'node:https';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { DEMO_USER, TEAMMATES } from './demo.mjs';
import { guardHost, LOOPBACK_NAMES } from './host-guard.mjs';
import { createSigningKey, jwksDocument, signJwt, verifyJwt } from './jwt.mjs';
import { stateFile } from './state-file.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
export const CONFIG = JSON.parse(readFileSync(join(HERE, 'config.json'), 'utf8'));
export const CERT_DIR = join(HERE, '.certs');
const SCRIPT_DIR = join(HERE, 'node_modules', '@clerk', 'clerk-js', 'dist');
const SCRIPT_ROUTE = /^\/npm\/@clerk\/clerk-js@6(?:\.\d+){0,2}\/dist\/([A-Za-z0-9_.-]+\.js)$/;

const SESSION_TOKEN_SECONDS = 60;
const SESSION_LIFETIME_MS = 7 * 24 * 3600 * 1000;
const SESSION_ABANDON_MS = 30 * 24 * 3600 * 1000;
const CLIENT_COOKIE_MS = 365 * 24 * 3600 * 1000;
const CODE_LIFETIME_MS = 10 * 60 * 1000;
const CODE_ATTEMPTS = 5;
const TICKET_SECONDS = 5 * 60;
const MAX_BODY = 1024 * 1024;
const FAILURE_KINDS = ['status', 'stall', 'cutoff', 'disconnect'];
// The layout of the state file; a file of another layout is set aside.
const STATE_LAYOUT = 1;

// The publishable key of a production instance whose frontend API is
// `host:port`: the live prefix, then the Base64 of "<frontend API>$" without
// padding, as the provider's own key builder writes it. The browser script
// accepts a port in the decoded frontend API.
export function publishableKey(host, port) {
  return `pk_live_${Buffer.from(`${host}:${port}$`).toString('base64').replace(/=+$/, '')}`;
}

// Makes the development CA and certificate when they are missing.
export function ensureCertificates(dir = CERT_DIR) {
  if (!existsSync(join(dir, 'server.pem')) || !existsSync(join(dir, 'server.key'))) {
    execFileSync(join(HERE, 'make-certs'), [dir], { stdio: ['ignore', 'ignore', 'inherit'] });
  }
  return {
    ca: readFileSync(join(dir, 'ca.pem'), 'utf8'),
    cert: readFileSync(join(dir, 'server.pem'), 'utf8'),
    key: readFileSync(join(dir, 'server.key'), 'utf8'),
  };
}

class ApiError extends Error {
  constructor(status, code, message, longMessage, meta) {
    super(message);
    this.status = status;
    this.code = code;
    this.longMessage = longMessage ?? message;
    this.meta = meta;
  }
}

const ids = (prefix) => `${prefix}_${randomBytes(14).toString('base64url').replace(/[-_]/g, 'x')}`;
const notFound = () => new ApiError(404, 'resource_not_found', 'not found', 'The requested resource was not found.');

// The provider's state with nothing in it; the redeemed tickets and e-mail
// codes are the lists a stored image brings back.
function emptyState({ usedTickets = [], emails = [] } = {}) {
  return {
    users: new Map(),
    byEmail: new Map(),
    clients: new Map(),
    byToken: new Map(),
    signIns: new Map(),
    signUps: new Map(),
    sessions: new Map(),
    usedTickets: new Set(usedTickets),
    emails: [...emails],
    failures: [],
  };
}

function freshState(clock) {
  const state = emptyState();
  for (const person of [DEMO_USER, ...TEAMMATES]) {
    const [first, ...rest] = (person.displayName ?? '').split(' ');
    addUser(state, clock, {
      id: person.id,
      email: person.email,
      firstName: person.firstName ?? (first || null),
      lastName: person.lastName ?? (rest.join(' ') || null),
    });
  }
  return state;
}

// The state kept in the state folder (state-file.mjs): the signing key,
// the users, one document per client (with its sessions, sign-in and
// sign-up), and as lists the redeemed tickets and the e-mail codes sent.
// Failure rules are for one test run and are not kept.
const clientRecord = (state, client) => ({ client, sessions: client.sessions.map((id) => state.sessions.get(id)) });

// The documents an answer may change: the users and the clients named.
function stateParts(state, clientIds) {
  const docs = { users: [...state.users.values()] };
  for (const id of clientIds) {
    const client = state.clients.get(id);
    docs[`client:${id}`] = client ? clientRecord(state, client) : null;
  }
  return { docs, lists: { usedTickets: [...state.usedTickets], emails: state.emails } };
}

function stateImage(state, keyRecord) {
  const { docs, lists } = stateParts(state, state.clients.keys());
  return { docs: { ...docs, key: keyRecord }, lists };
}

// The state and signing key of a stored image; throws when it cannot be used.
function restoreState({ docs, lists }) {
  const state = emptyState(lists);
  for (const user of docs.users) {
    state.users.set(user.id, user);
    state.byEmail.set(user.email, user.id);
  }
  for (const [name, { client, sessions }] of Object.entries(docs)) {
    if (!name.startsWith('client:')) continue;
    if (!Array.isArray(client.sessions) || client.sessions.length !== sessions.length)
      throw new Error(`client ${client.id} is damaged`);
    state.clients.set(client.id, client);
    state.byToken.set(client.token, client.id);
    for (const session of sessions) {
      if (session?.clientId !== client.id || !state.users.has(session.userId))
        throw new Error(`client ${client.id} is damaged`);
      state.sessions.set(session.id, session);
    }
  }
  if (typeof docs.key?.privateKeyPem !== 'string') throw new Error('the signing key is missing');
  return { state, key: createSigningKey(docs.key) };
}

function addUser(state, clock, { id = ids('user'), email, firstName = null, lastName = null }) {
  const user = { id, email, emailId: ids('idn'), firstName, lastName, createdAt: clock(), lastSignInAt: null };
  state.users.set(id, user);
  state.byEmail.set(email, id);
  return user;
}

// ------------------------------------------------------------ JSON shapes --

function environmentJson(issuer) {
  const off = {
    enabled: false,
    required: false,
    used_for_first_factor: false,
    first_factors: [],
    used_for_second_factor: false,
    second_factors: [],
    verifications: [],
    verify_at_sign_up: false,
  };
  const emptyUrl = '';
  return {
    object: 'environment',
    id: 'env_norvelta_local',
    auth_config: {
      object: 'auth_config',
      id: 'aac_norvelta_local',
      single_session_mode: true,
      claimed_at: null,
      reverification: true,
      session_minter: false,
      preferred_channels: null,
    },
    display_config: {
      object: 'display_config',
      id: 'display_config_norvelta_local',
      instance_environment_type: 'production',
      application_name: 'Norvelta',
      branded: false,
      home_url: 'https://norvelta.localhost',
      sign_in_url: `${issuer}/sign-in`,
      sign_up_url: `${issuer}/sign-up`,
      user_profile_url: `${issuer}/user`,
      after_sign_in_url: emptyUrl,
      after_sign_up_url: emptyUrl,
      after_sign_out_one_url: emptyUrl,
      after_sign_out_all_url: emptyUrl,
      after_switch_session_url: emptyUrl,
      organization_profile_url: emptyUrl,
      create_organization_url: emptyUrl,
      after_leave_organization_url: emptyUrl,
      after_create_organization_url: emptyUrl,
      waitlist_url: emptyUrl,
      after_join_waitlist_url: emptyUrl,
      terms_url: emptyUrl,
      privacy_policy_url: emptyUrl,
      logo_image_url: emptyUrl,
      favicon_image_url: emptyUrl,
      support_email: 'support@norvelta.localhost',
      preferred_sign_in_strategy: 'otp',
      captcha_public_key: null,
      captcha_public_key_invisible: null,
      captcha_widget_type: null,
      captcha_provider: 'turnstile',
      captcha_oauth_bypass: [],
      captcha_heartbeat: false,
      show_devmode_warning: false,
      theme: { general: {}, buttons: {}, accounts: {} },
    },
    user_settings: {
      attributes: {
        email_address: {
          ...off,
          enabled: true,
          required: true,
          used_for_first_factor: true,
          first_factors: ['email_code'],
          verifications: ['email_code'],
          verify_at_sign_up: true,
        },
        phone_number: off,
        username: off,
        web3_wallet: off,
        password: off,
        authenticator_app: off,
        backup_code: off,
        passkey: off,
        first_name: { ...off, enabled: true },
        last_name: { ...off, enabled: true },
      },
      actions: { delete_self: false, create_organization: false },
      social: {},
      enterprise_sso: { enabled: false, self_serve_sso: false, self_serve_directory_sync: false },
      sign_in: { second_factor: { required: false, enabled: false } },
      sign_up: {
        allowlist_only: false,
        progressive: true,
        captcha_enabled: false,
        mode: 'public',
        legal_consent_enabled: false,
        mfa: { required: false },
      },
      password_settings: {
        allowed_special_characters: '',
        disable_hibp: false,
        min_length: 8,
        max_length: 72,
        require_special_char: false,
        require_numbers: false,
        require_uppercase: false,
        require_lowercase: false,
        show_zxcvbn: false,
        min_zxcvbn_strength: 0,
      },
      passkey_settings: { allow_autofill: false, show_sign_in_button: false },
      username_settings: { min_length: 4, max_length: 64 },
      attack_protection: { enumeration_protection: { enabled: false } },
    },
    organization_settings: {
      enabled: false,
      max_allowed_memberships: 5,
      force_organization_selection: false,
      actions: { admin_delete: false },
      domains: { enabled: false, enrollment_modes: [], default_role: null },
      slug: { disabled: true },
      organization_creation_defaults: { enabled: false },
    },
    commerce_settings: {
      billing: {
        stripe_publishable_key: null,
        organization: { enabled: false, has_paid_plans: false },
        user: { enabled: false, has_paid_plans: false },
      },
    },
    api_keys_settings: { user_api_keys_enabled: false, orgs_api_keys_enabled: false },
    protect_config: null,
    maintenance_mode: false,
    client_debug_mode: false,
    partitioned_cookies: false,
  };
}

function userJson(user) {
  return {
    object: 'user',
    id: user.id,
    external_id: null,
    username: null,
    primary_email_address_id: user.emailId,
    primary_phone_number_id: null,
    primary_web3_wallet_id: null,
    image_url: '',
    has_image: false,
    profile_image_id: '',
    first_name: user.firstName,
    last_name: user.lastName,
    email_addresses: [
      {
        object: 'email_address',
        id: user.emailId,
        email_address: user.email,
        linked_to: [],
        matches_sso_connection: false,
        verification: {
          object: 'verification_email_code',
          status: 'verified',
          strategy: 'email_code',
          attempts: null,
          expire_at: null,
        },
      },
    ],
    phone_numbers: [],
    web3_wallets: [],
    external_accounts: [],
    enterprise_accounts: [],
    passkeys: [],
    organization_memberships: [],
    password_enabled: false,
    totp_enabled: false,
    backup_code_enabled: false,
    two_factor_enabled: false,
    public_metadata: {},
    unsafe_metadata: {},
    last_sign_in_at: user.lastSignInAt,
    create_organization_enabled: false,
    create_organizations_limit: null,
    delete_self_enabled: false,
    legal_accepted_at: null,
    timezone: null,
    created_at: user.createdAt,
    updated_at: user.createdAt,
  };
}

function verificationJson(v) {
  if (!v) return null;
  return {
    object: 'verification',
    status: v.status,
    strategy: v.strategy,
    attempts: v.attempts,
    expire_at: v.expireAt,
    error: v.error ?? null,
    next_action: v.nextAction,
    supported_strategies: v.strategies,
  };
}

// --------------------------------------------------------------- requests --

function parseCookies(header) {
  const jar = new Map();
  for (const piece of (header ?? '').split(';')) {
    const at = piece.indexOf('=');
    if (at < 0) continue;
    const name = piece.slice(0, at).trim();
    if (!jar.has(name)) jar.set(name, piece.slice(at + 1).trim());
  }
  return jar;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) {
        reject(new ApiError(413, 'request_body_too_large', 'request body is too large'));
        req.destroy();
      } else chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

// The browser script sends form-encoded bodies with snake_case keys; tests
// may send JSON.
function parseParams(req, raw) {
  const type = req.headers['content-type'] ?? '';
  const text = raw.toString('utf8');
  if (type.startsWith('application/json')) {
    try {
      const value = JSON.parse(text || '{}');
      return value && typeof value === 'object' ? value : {};
    } catch {
      throw new ApiError(400, 'malformed_request', 'malformed request', 'The request body is not valid JSON.');
    }
  }
  return Object.fromEntries(new URLSearchParams(text));
}

// ---------------------------------------------------------------- server --

// Starts the stand-in. `port` 0 picks a free port. Resolves to { url, port,
// origin, host, publishableKey, jwksUrl, ca, close, createTicket, emails }.
export async function startProvider({
  host = CONFIG.loopback,
  port = 0,
  publicHost = CONFIG.providerHost,
  certDir = CERT_DIR,
  tls,
  quiet = false,
  clock = Date.now,
  log = (line) => process.stdout.write(`provider: ${line}\n`),
  stateDir,
} = {}) {
  const credentials = tls ?? ensureCertificates(certDir);
  const domain = publicHost.slice(publicHost.indexOf('.') + 1);
  let state = null;
  let keyRecord = null;
  const store = stateDir
    ? stateFile(stateDir, 'provider', { layout: STATE_LAYOUT, log, image: () => stateImage(state, keyRecord) })
    : null;
  const stored = store?.load(restoreState);
  const key = stored?.key ?? createSigningKey({ kid: `ins_${randomBytes(10).toString('hex')}` });
  state = stored?.state ?? freshState(clock);
  keyRecord = { kid: key.kid, privateKeyPem: key.privateKey.export({ type: 'pkcs8', format: 'pem' }) };
  store?.compact();
  // Called before every answer with the ids of the clients it may have
  // changed.
  const persist = (...clientIds) => store?.commit(stateParts(state, clientIds.filter(Boolean)));
  let issuer = '';
  const say = (line) => {
    if (!quiet) log(line);
  };

  // ----- tickets and codes

  function createTicket({ userId, email, expiresInSeconds = TICKET_SECONDS } = {}) {
    const id = userId ?? (email !== undefined ? state.byEmail.get(String(email).toLowerCase()) : DEMO_USER.id);
    if (!id || !state.users.has(id))
      throw new ApiError(404, 'resource_not_found', 'user not found', `No user ${userId ?? email}.`);
    const now = Math.floor(clock() / 1000);
    const ticket = signJwt(
      key,
      { iid: 'ins_norvelta_local', sid: ids('sit'), st: 'sign_in_token', sub: id },
      { ttlSeconds: expiresInSeconds, now },
    );
    return { ticket, userId: id, expiresAt: (now + expiresInSeconds) * 1000 };
  }

  function sendCode(to, purpose) {
    const code = String(randomInt(0, 1000000)).padStart(6, '0');
    state.emails.push({ to, code, purpose, sentAt: clock() });
    say(`e-mail code ${code} sent to ${to} (${purpose})`);
    return { status: 'unverified', strategy: 'email_code', attempts: 0, expireAt: clock() + CODE_LIFETIME_MS, code };
  }

  // Checks `code` against an e-mail code verification; throws the
  // provider's errors for a wrong, expired or exhausted code.
  function checkCode(v, code, resource) {
    if (!v || v.strategy !== 'email_code' || !v.code) {
      throw new ApiError(422, 'verification_missing', 'no verification', 'Send a code before verifying it.');
    }
    if (v.status === 'failed')
      throw new ApiError(
        422,
        'verification_failed',
        'too many failed attempts',
        'Too many failed attempts. Request a new code.',
      );
    if (clock() >= v.expireAt) {
      v.status = 'expired';
      throw new ApiError(
        422,
        'verification_expired',
        'is expired',
        'This verification has expired. Request a new code.',
      );
    }
    if (String(code ?? '').trim() !== v.code) {
      v.attempts += 1;
      if (v.attempts >= CODE_ATTEMPTS) v.status = 'failed';
      throw new ApiError(422, 'form_code_incorrect', 'is incorrect', 'Incorrect code', {
        param_name: 'code',
        resource,
      });
    }
    v.attempts += 1;
  }

  // ----- clients, sessions, tokens

  function newClient() {
    const client = {
      id: ids('client'),
      token: randomBytes(32).toString('base64url'),
      signIn: null,
      signUp: null,
      sessions: [],
      lastActiveSessionId: null,
      lastStrategy: null,
      createdAt: clock(),
      updatedAt: clock(),
      cookieExpiresAt: clock() + CLIENT_COOKIE_MS,
    };
    state.clients.set(client.id, client);
    state.byToken.set(client.token, client.id);
    return client;
  }

  function sessionToken(session, azp) {
    const user = state.users.get(session.userId);
    const now = Math.floor(clock() / 1000);
    // The instance adds the e-mail address and the name to its session
    // token claims, so the cloud service knows a user without asking the
    // provider.
    const name = [user.firstName, user.lastName].filter(Boolean).join(' ') || null;
    return signJwt(
      key,
      {
        ...(azp ? { azp } : {}),
        fva: [0, -1],
        iss: issuer,
        nbf: now - 10,
        sid: session.id,
        sts: 'active',
        sub: user.id,
        v: 2,
        email: user.email,
        name,
      },
      { ttlSeconds: SESSION_TOKEN_SECONDS, now },
    );
  }

  function sessionJson(session, azp) {
    const user = state.users.get(session.userId);
    return {
      object: 'session',
      id: session.id,
      status: session.status,
      expire_at: session.expireAt,
      abandon_at: session.abandonAt,
      last_active_at: session.lastActiveAt,
      last_active_organization_id: null,
      last_active_token: session.status === 'active' ? { object: 'token', jwt: sessionToken(session, azp) } : null,
      actor: null,
      tasks: null,
      factor_verification_age: [0, -1],
      user: userJson(user),
      public_user_data: {
        first_name: user.firstName,
        last_name: user.lastName,
        image_url: '',
        has_image: false,
        identifier: user.email,
        user_id: user.id,
      },
      created_at: session.createdAt,
      updated_at: session.updatedAt,
    };
  }

  function signInJson(si) {
    if (!si) return null;
    const user = si.userId ? state.users.get(si.userId) : null;
    return {
      object: 'sign_in',
      id: si.id,
      status: si.status,
      identifier: si.identifier,
      supported_identifiers: ['email_address'],
      supported_first_factors: si.identifier
        ? [
            {
              strategy: 'email_code',
              safe_identifier: si.identifier,
              email_address_id: si.emailAddressId,
              primary: true,
            },
          ]
        : [],
      supported_second_factors: null,
      first_factor_verification: verificationJson(si.firstFactor),
      second_factor_verification: null,
      created_session_id: si.createdSessionId,
      user_data: {
        first_name: user?.firstName ?? null,
        last_name: user?.lastName ?? null,
        image_url: '',
        has_image: false,
      },
      abandon_at: si.createdAt + 24 * 3600 * 1000,
    };
  }

  function signUpJson(su) {
    if (!su) return null;
    const verified = su.emailVerification?.status === 'verified';
    const missing = su.status === 'complete' ? [] : su.emailAddress ? [] : ['email_address'];
    return {
      object: 'sign_up',
      id: su.id,
      status: su.status,
      required_fields: ['email_address'],
      optional_fields: ['first_name', 'last_name'],
      missing_fields: missing,
      unverified_fields: su.emailAddress && !verified ? ['email_address'] : [],
      verifications: {
        email_address: verificationJson(su.emailVerification),
        phone_number: null,
        web3_wallet: null,
        external_account: null,
      },
      username: null,
      email_address: su.emailAddress,
      phone_number: null,
      web3_wallet: null,
      first_name: su.firstName,
      last_name: su.lastName,
      external_account_strategy: null,
      external_account: null,
      has_password: false,
      unsafe_metadata: {},
      public_metadata: {},
      custom_action: false,
      external_id: null,
      created_session_id: su.createdSessionId,
      created_user_id: su.createdUserId,
      abandon_at: su.createdAt + 24 * 3600 * 1000,
      legal_accepted_at: null,
      locale: su.locale,
      timezone: su.timezone,
    };
  }

  function clientJson(client, azp) {
    if (!client) return null;
    const sessions = client.sessions.map((id) => state.sessions.get(id)).filter((s) => s.status === 'active');
    return {
      object: 'client',
      id: client.id,
      sessions: sessions.map((s) => sessionJson(s, azp)),
      sign_in: signInJson(client.signIn),
      sign_up: signUpJson(client.signUp),
      last_active_session_id: client.lastActiveSessionId,
      last_authentication_strategy: client.lastStrategy,
      captcha_bypass: false,
      cookie_expires_at: client.cookieExpiresAt,
      created_at: client.createdAt,
      updated_at: client.updatedAt,
    };
  }

  function activeSessions(client) {
    return client.sessions.map((id) => state.sessions.get(id)).filter((s) => s.status === 'active');
  }

  function createSession(client, user, strategy) {
    const now = clock();
    const session = {
      id: ids('sess'),
      clientId: client.id,
      userId: user.id,
      status: 'active',
      createdAt: now,
      updatedAt: now,
      lastActiveAt: now,
      expireAt: now + SESSION_LIFETIME_MS,
      abandonAt: now + SESSION_ABANDON_MS,
    };
    state.sessions.set(session.id, session);
    client.sessions.push(session.id);
    client.lastActiveSessionId = session.id;
    client.lastStrategy = strategy;
    client.updatedAt = now;
    user.lastSignInAt = now;
    return session;
  }

  function endSessions(client, status, which = activeSessions(client)) {
    for (const s of which) {
      s.status = status;
      s.updatedAt = clock();
    }
    if (which.some((s) => s.id === client.lastActiveSessionId))
      client.lastActiveSessionId = activeSessions(client)[0]?.id ?? null;
    client.updatedAt = clock();
  }

  // ----- cookies, as the provider sets them for its own host: the client
  // cookie is HttpOnly and host-only; the "last updated" mark is readable by
  // scripts and shared with the product's other hosts.

  const expires = (ms) => new Date(ms).toUTCString();
  function clientCookies(client) {
    const signedIn = activeSessions(client).length > 0;
    const uat = signedIn ? String(Math.floor(client.updatedAt / 1000)) : '0';
    return [
      `__client=${client.token}; Path=/; Expires=${expires(client.cookieExpiresAt)}; HttpOnly; Secure; SameSite=Lax`,
      `__client_uat=${uat}; Path=/; Domain=${domain}; Expires=${expires(client.cookieExpiresAt)}; Secure; SameSite=Lax`,
    ];
  }
  const clearedCookies = () => [
    `__client=; Path=/; Expires=${expires(0)}; Max-Age=0; HttpOnly; Secure; SameSite=Lax`,
    `__client_uat=0; Path=/; Domain=${domain}; Expires=${expires(0)}; Max-Age=0; Secure; SameSite=Lax`,
  ];

  // ----- the frontend API

  function requireSignIn(ctx, id) {
    const si = ctx.client?.signIn;
    if (!si || si.id !== id) throw notFound();
    return si;
  }

  function requireSignUp(ctx, id) {
    const su = ctx.client?.signUp;
    if (!su || su.id !== id) throw notFound();
    return su;
  }

  function requireSession(ctx, id) {
    const session = state.sessions.get(id);
    if (!ctx.client || !session || session.clientId !== ctx.client.id) throw notFound();
    return session;
  }

  // A client is made on the first request that needs one; its cookie goes
  // out with that answer.
  function ensureClient(ctx) {
    if (!ctx.client) {
      ctx.client = newClient();
      ctx.cookiesChanged = true;
    }
    return ctx.client;
  }

  function refuseSecondSession(client) {
    if (activeSessions(client).length > 0) {
      throw new ApiError(400, 'session_exists', "You're already signed in.", "You're already signed in.");
    }
  }

  function completeSignIn(ctx, si, user, strategy) {
    const session = createSession(ctx.client, user, strategy);
    si.status = 'complete';
    si.createdSessionId = session.id;
    ctx.cookiesChanged = true;
  }

  const wrapped = (ctx, value) => ({ response: value, client: clientJson(ctx.client, ctx.origin) });

  function createSignIn(ctx) {
    const p = ctx.params;
    const client = ensureClient(ctx);
    refuseSecondSession(client);
    const now = clock();
    if (p.strategy === 'ticket') {
      let claims;
      try {
        claims = verifyJwt(String(p.ticket ?? ''), jwksDocument(key), {
          now: Math.floor(now / 1000),
          leewaySeconds: 0,
        });
      } catch {
        throw new ApiError(422, 'ticket_invalid', 'is invalid', 'The sign-in ticket is invalid or has expired.', {
          param_name: 'ticket',
        });
      }
      if (claims.st !== 'sign_in_token' || state.usedTickets.has(claims.sid) || !state.users.has(claims.sub)) {
        throw new ApiError(422, 'ticket_invalid', 'is invalid', 'The sign-in ticket is invalid or was already used.', {
          param_name: 'ticket',
        });
      }
      state.usedTickets.add(claims.sid);
      const user = state.users.get(claims.sub);
      const si = {
        id: ids('sia'),
        status: 'needs_identifier',
        identifier: user.email,
        emailAddressId: user.emailId,
        userId: user.id,
        firstFactor: { status: 'verified', strategy: 'ticket', attempts: null, expireAt: null },
        createdSessionId: null,
        createdAt: now,
      };
      client.signIn = si;
      completeSignIn(ctx, si, user, 'ticket');
      return wrapped(ctx, signInJson(si));
    }
    const identifier = String(p.identifier ?? '')
      .trim()
      .toLowerCase();
    if (!identifier) {
      throw new ApiError(422, 'form_param_missing', 'is missing', 'Enter an email address.', {
        param_name: 'identifier',
      });
    }
    if (p.strategy !== undefined && p.strategy !== 'email_code') {
      throw new ApiError(422, 'strategy_for_user_invalid', 'is invalid', 'This sign-in method is not enabled.', {
        param_name: 'strategy',
      });
    }
    const userId = state.byEmail.get(identifier);
    const signUpIfMissing = p.sign_up_if_missing === 'true' || p.sign_up_if_missing === true;
    if (!userId && !signUpIfMissing) {
      throw new ApiError(
        422,
        'form_identifier_not_found',
        "Couldn't find your account.",
        "Couldn't find your account.",
        { param_name: 'identifier' },
      );
    }
    const si = {
      id: ids('sia'),
      status: 'needs_first_factor',
      identifier,
      userId: userId ?? null,
      emailAddressId: userId ? state.users.get(userId).emailId : ids('idn'),
      firstFactor: null,
      createdSessionId: null,
      createdAt: now,
    };
    client.signIn = si;
    client.updatedAt = now;
    return wrapped(ctx, signInJson(si));
  }

  function prepareFirstFactor(ctx, si) {
    const p = ctx.params;
    if (p.strategy !== 'email_code') {
      throw new ApiError(422, 'strategy_for_user_invalid', 'is invalid', 'This sign-in method is not enabled.', {
        param_name: 'strategy',
      });
    }
    if (p.email_address_id !== undefined && p.email_address_id !== si.emailAddressId) {
      throw new ApiError(
        422,
        'form_param_value_invalid',
        'is invalid',
        'This email address does not belong to this sign-in.',
        { param_name: 'email_address_id' },
      );
    }
    si.firstFactor = sendCode(si.identifier, 'sign_in');
    return wrapped(ctx, signInJson(si));
  }

  function attemptFirstFactor(ctx, si) {
    if (ctx.params.strategy !== 'email_code') {
      throw new ApiError(422, 'strategy_for_user_invalid', 'is invalid', 'This sign-in method is not enabled.', {
        param_name: 'strategy',
      });
    }
    checkCode(si.firstFactor, ctx.params.code, 'sign_in');
    if (!si.userId) {
      // A new address proved by its code: the sign-in becomes transferable
      // and the browser script is told to carry it over to a sign-up.
      si.firstFactor.status = 'transferable';
      throw new ApiError(
        422,
        'sign_up_if_missing_transfer',
        'needs a sign-up',
        'No account exists for this email address yet; continue with a sign-up.',
      );
    }
    si.firstFactor.status = 'verified';
    completeSignIn(ctx, si, state.users.get(si.userId), 'email_code');
    return wrapped(ctx, signInJson(si));
  }

  function createSignUp(ctx) {
    const p = ctx.params;
    const client = ensureClient(ctx);
    refuseSecondSession(client);
    const now = clock();
    const su = {
      id: ids('sua'),
      status: 'missing_requirements',
      emailAddress: null,
      emailVerification: null,
      firstName: p.first_name ?? null,
      lastName: p.last_name ?? null,
      createdSessionId: null,
      createdUserId: null,
      createdAt: now,
      locale: p.locale ?? null,
      timezone: p.timezone ?? null,
    };
    if (p.transfer === 'true' || p.transfer === true) {
      const si = client.signIn;
      if (si?.firstFactor?.status !== 'transferable') {
        throw new ApiError(
          400,
          'sign_up_transfer_invalid',
          'nothing to transfer',
          'There is no verified sign-in to carry over to a sign-up.',
        );
      }
      su.emailAddress = si.identifier;
      su.emailVerification = {
        status: 'verified',
        strategy: 'email_code',
        attempts: si.firstFactor.attempts,
        expireAt: si.firstFactor.expireAt,
        nextAction: '',
        strategies: ['email_code'],
      };
      client.signIn = null;
      client.signUp = su;
      finishSignUp(ctx, su);
      return wrapped(ctx, signUpJson(su));
    }
    if (p.email_address !== undefined) setSignUpEmail(su, p.email_address);
    client.signUp = su;
    client.updatedAt = now;
    return wrapped(ctx, signUpJson(su));
  }

  function setSignUpEmail(su, value) {
    const email = String(value).trim().toLowerCase();
    if (!/^[^@\s]+@[^@\s]+\.[^@\s]+$/.test(email)) {
      throw new ApiError(
        422,
        'form_param_format_invalid',
        'is invalid',
        'Email address must be a valid email address.',
        { param_name: 'email_address' },
      );
    }
    if (state.byEmail.has(email)) {
      throw new ApiError(
        422,
        'form_identifier_exists',
        'is taken',
        'That email address is taken. Please try another.',
        { param_name: 'email_address' },
      );
    }
    su.emailAddress = email;
    su.emailVerification = {
      status: 'unverified',
      strategy: null,
      attempts: null,
      expireAt: null,
      nextAction: 'needs_prepare',
      strategies: ['email_code'],
    };
  }

  function finishSignUp(ctx, su) {
    const user = addUser(state, clock, { email: su.emailAddress, firstName: su.firstName, lastName: su.lastName });
    const session = createSession(ctx.client, user, 'email_code');
    su.status = 'complete';
    su.createdUserId = user.id;
    su.createdSessionId = session.id;
    ctx.cookiesChanged = true;
  }

  function updateSignUp(ctx, su) {
    const p = ctx.params;
    if (p.first_name !== undefined) su.firstName = p.first_name;
    if (p.last_name !== undefined) su.lastName = p.last_name;
    if (p.email_address !== undefined) setSignUpEmail(su, p.email_address);
    return wrapped(ctx, signUpJson(su));
  }

  function prepareVerification(ctx, su) {
    if (ctx.params.strategy !== 'email_code' || !su.emailAddress) {
      throw new ApiError(
        422,
        'form_param_value_invalid',
        'is invalid',
        'Only an email address can be verified, by an emailed code.',
        { param_name: 'strategy' },
      );
    }
    su.emailVerification = {
      ...sendCode(su.emailAddress, 'sign_up'),
      nextAction: 'needs_attempt',
      strategies: ['email_code'],
    };
    return wrapped(ctx, signUpJson(su));
  }

  function attemptVerification(ctx, su) {
    checkCode(su.emailVerification, ctx.params.code, 'sign_up');
    su.emailVerification.status = 'verified';
    su.emailVerification.nextAction = '';
    if (state.byEmail.has(su.emailAddress)) {
      throw new ApiError(
        422,
        'form_identifier_exists',
        'is taken',
        'That email address is taken. Please try another.',
        { param_name: 'email_address' },
      );
    }
    finishSignUp(ctx, su);
    return wrapped(ctx, signUpJson(su));
  }

  function touch(ctx, session) {
    if (session.status !== 'active') throw new ApiError(401, 'signed_out', 'Signed out', 'The session has ended.');
    session.lastActiveAt = clock();
    session.updatedAt = clock();
    ctx.client.lastActiveSessionId = session.id;
    return wrapped(ctx, sessionJson(session, ctx.origin));
  }

  function tokens(ctx, session, template) {
    if (template !== undefined)
      throw new ApiError(404, 'resource_not_found', 'not found', `No JWT template exists with name: ${template}`);
    if (session.status !== 'active' || clock() >= session.expireAt) {
      throw new ApiError(401, 'signed_out', 'Signed out', 'The session has ended.');
    }
    return { object: 'token', jwt: sessionToken(session, ctx.origin) };
  }

  function endOne(ctx, session, status) {
    endSessions(ctx.client, status, session.status === 'active' ? [session] : []);
    ctx.cookiesChanged = true;
    return wrapped(ctx, sessionJson(session, ctx.origin));
  }

  // [method, path pattern, handler(ctx, ...captures)]
  const ROUTES = [
    ['GET', /^\/v1\/environment$/, () => environmentJson(issuer)],
    ['PATCH', /^\/v1\/environment$/, () => environmentJson(issuer)],
    ['GET', /^\/v1\/client$/, (ctx) => ({ response: clientJson(ctx.client, ctx.origin), client: null })],
    [
      'PUT',
      /^\/v1\/client$/,
      (ctx) => {
        ensureClient(ctx);
        return wrapped(ctx, clientJson(ctx.client, ctx.origin));
      },
    ],
    [
      'POST',
      /^\/v1\/client$/,
      (ctx) => {
        ensureClient(ctx);
        return wrapped(ctx, clientJson(ctx.client, ctx.origin));
      },
    ],
    [
      'DELETE',
      /^\/v1\/client$/,
      (ctx) => {
        if (ctx.client) {
          endSessions(ctx.client, 'ended');
          state.byToken.delete(ctx.client.token);
          state.clients.delete(ctx.client.id);
        }
        ctx.client = null;
        ctx.clearCookies = true;
        return { response: null, client: null };
      },
    ],
    [
      'DELETE',
      /^\/v1\/client\/sessions$/,
      (ctx) => {
        if (!ctx.client) throw notFound();
        endSessions(ctx.client, 'removed');
        ctx.cookiesChanged = true;
        return wrapped(ctx, clientJson(ctx.client, ctx.origin));
      },
    ],
    ['POST', /^\/v1\/client\/sign_ins$/, createSignIn],
    ['GET', /^\/v1\/client\/sign_ins\/([^/]+)$/, (ctx, id) => wrapped(ctx, signInJson(requireSignIn(ctx, id)))],
    [
      'POST',
      /^\/v1\/client\/sign_ins\/([^/]+)\/prepare_first_factor$/,
      (ctx, id) => prepareFirstFactor(ctx, requireSignIn(ctx, id)),
    ],
    [
      'POST',
      /^\/v1\/client\/sign_ins\/([^/]+)\/attempt_first_factor$/,
      (ctx, id) => attemptFirstFactor(ctx, requireSignIn(ctx, id)),
    ],
    ['POST', /^\/v1\/client\/sign_ups$/, createSignUp],
    ['GET', /^\/v1\/client\/sign_ups\/([^/]+)$/, (ctx, id) => wrapped(ctx, signUpJson(requireSignUp(ctx, id)))],
    ['PATCH', /^\/v1\/client\/sign_ups\/([^/]+)$/, (ctx, id) => updateSignUp(ctx, requireSignUp(ctx, id))],
    [
      'POST',
      /^\/v1\/client\/sign_ups\/([^/]+)\/prepare_verification$/,
      (ctx, id) => prepareVerification(ctx, requireSignUp(ctx, id)),
    ],
    [
      'POST',
      /^\/v1\/client\/sign_ups\/([^/]+)\/attempt_verification$/,
      (ctx, id) => attemptVerification(ctx, requireSignUp(ctx, id)),
    ],
    ['POST', /^\/v1\/client\/sessions\/([^/]+)\/touch$/, (ctx, id) => touch(ctx, requireSession(ctx, id))],
    [
      'POST',
      /^\/v1\/client\/sessions\/([^/]+)\/tokens(?:\/([^/]+))?$/,
      (ctx, id, t) => tokens(ctx, requireSession(ctx, id), t),
    ],
    ['POST', /^\/v1\/client\/sessions\/([^/]+)\/end$/, (ctx, id) => endOne(ctx, requireSession(ctx, id), 'ended')],
    ['POST', /^\/v1\/client\/sessions\/([^/]+)\/remove$/, (ctx, id) => endOne(ctx, requireSession(ctx, id), 'removed')],
    ['GET', /^\/v1\/jwks$/, () => jwksDocument(key)],
    ['GET', /^\/\.well-known\/jwks\.json$/, () => jwksDocument(key)],
  ];

  // ----- control routes

  function control(method, path, body) {
    const params = (() => {
      if (!body.length) return {};
      try {
        return JSON.parse(body.toString('utf8'));
      } catch {
        throw new ApiError(400, 'malformed_request', 'the body must be JSON');
      }
    })();
    if (method === 'POST' && path === '/__control/tickets') return [201, createTicket(params)];
    if (method === 'GET' && path === '/__control/emails')
      return [200, state.emails.map(({ to, code, purpose, sentAt }) => ({ to, code, purpose, sentAt }))];
    if (method === 'POST' && path === '/__control/reset') {
      state = freshState(clock);
      store?.compact();
      return [200, { reset: true }];
    }
    if (path === '/__control/failures') {
      if (method === 'GET') return [200, state.failures];
      if (method === 'DELETE') {
        state.failures = [];
        return [200, []];
      }
      if (method === 'POST') {
        if (!FAILURE_KINDS.includes(params.kind))
          throw new ApiError(400, 'invalid_failure', `kind must be one of ${FAILURE_KINDS.join(', ')}`);
        if (typeof params.path !== 'string' && typeof params.pathPrefix !== 'string')
          throw new ApiError(400, 'invalid_failure', 'path or pathPrefix is required');
        if (params.times !== undefined && !(Number.isInteger(params.times) && params.times > 0))
          throw new ApiError(400, 'invalid_failure', 'times must be a positive integer');
        state.failures.push({ ...params });
        return [201, params];
      }
    }
    throw notFound();
  }

  function takeFailure(method, path) {
    const i = state.failures.findIndex(
      (r) =>
        (!r.method || r.method.toUpperCase() === method) &&
        (typeof r.path === 'string' ? r.path === path : path.startsWith(r.pathPrefix)),
    );
    if (i < 0) return null;
    const rule = state.failures[i];
    if (rule.times !== undefined && --rule.times === 0) state.failures.splice(i, 1);
    return rule;
  }

  // ----- HTTP

  const allowedOrigin = (origin) => {
    try {
      const u = new URL(origin);
      return (
        u.protocol === 'https:' && (u.hostname === domain || u.hostname.endsWith(`.${domain}`)) && u.origin === origin
      );
    } catch {
      return false;
    }
  };

  function corsHeaders(origin) {
    return origin && allowedOrigin(origin)
      ? { 'access-control-allow-origin': origin, 'access-control-allow-credentials': 'true', vary: 'Origin' }
      : {};
  }

  function write(res, status, headers, body) {
    res.writeHead(status, { 'content-length': body.length, 'cache-control': 'no-store', ...headers });
    res.end(body);
  }

  // A JSON answer: `value` as JSON text, or as it is when it is text already.
  function writeJson(res, status, headers, value) {
    const text = typeof value === 'string' ? value : JSON.stringify(value);
    write(res, status, { ...headers, 'content-type': 'application/json' }, Buffer.from(text));
  }

  function apiErrorBody(e, client, origin) {
    const error = { message: e.message, long_message: e.longMessage, code: e.code };
    if (e.meta) error.meta = e.meta;
    const body = { errors: [error], clerk_trace_id: randomBytes(16).toString('hex') };
    if (client) body.meta = { client: clientJson(client, origin) };
    return body;
  }

  async function handle(req, res) {
    const url = new URL(req.url ?? '/', 'https://provider.invalid');
    const path = url.pathname;
    const origin = req.headers.origin;
    // The browser script sends everything but GET as POST and names the
    // real method in `_method`.
    const override = url.searchParams.get('_method');
    const method = req.method === 'POST' && override ? override.toUpperCase() : req.method;

    if (path.startsWith('/__control/')) {
      if (origin !== undefined)
        return write(
          res,
          403,
          { 'content-type': 'text/plain; charset=utf-8' },
          Buffer.from('Control routes do not answer web pages.'),
        );
      try {
        const [status, value] = control(method, path, await readBody(req));
        await persist();
        return writeJson(res, status, {}, value);
      } catch (e) {
        if (!(e instanceof ApiError)) throw e;
        return writeJson(res, e.status, {}, { message: e.longMessage });
      }
    }

    const cors = corsHeaders(origin);
    if (req.method === 'OPTIONS') {
      return write(
        res,
        204,
        {
          ...cors,
          ...(cors['access-control-allow-origin']
            ? {
                'access-control-allow-methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
                'access-control-allow-headers': req.headers['access-control-request-headers'] ?? 'content-type',
                'access-control-max-age': '600',
              }
            : {}),
        },
        Buffer.alloc(0),
      );
    }

    const rule = takeFailure(method, path);
    if (rule?.kind === 'disconnect') return req.socket.destroy();
    if (rule?.kind === 'stall') {
      if (rule.ms === undefined) return; // held open until the caller gives up
      await new Promise((r) => setTimeout(r, rule.ms));
    }
    if (rule?.kind === 'status') {
      const body =
        rule.body ??
        apiErrorBody(new ApiError(rule.status ?? 500, 'internal_clerk_error', 'Oops, an unexpected error occurred'));
      return writeJson(res, rule.status ?? 500, cors, body);
    }

    let status;
    let headers;
    let body;
    const script = SCRIPT_ROUTE.exec(path);
    if (script && method === 'GET') {
      const file = join(SCRIPT_DIR, script[1]);
      if (!readdirSync(SCRIPT_DIR).includes(script[1])) {
        [status, headers, body] = [404, { 'content-type': 'text/plain' }, Buffer.from('Not found')];
      } else {
        // The script is public and loaded in CORS mode without credentials.
        body = readFileSync(file);
        status = 200;
        headers = {
          'content-type': 'application/javascript; charset=utf-8',
          'access-control-allow-origin': '*',
          etag: `"${createHash('sha256').update(body).digest('hex').slice(0, 32)}"`,
        };
      }
    } else {
      const ctx = { method, path, origin, client: null, cookiesChanged: false, clearCookies: false, params: {} };
      const token = parseCookies(req.headers.cookie).get('__client');
      const clientId = token ? state.byToken.get(token) : undefined;
      if (clientId) ctx.client = state.clients.get(clientId) ?? null;
      const setCookies = [];
      try {
        if (origin !== undefined && !allowedOrigin(origin)) {
          throw new ApiError(
            400,
            'origin_invalid',
            'is invalid',
            `The request origin ${origin} is not allowed for this instance.`,
          );
        }
        const raw = await readBody(req);
        ctx.params = parseParams(req, raw);
        let value;
        let allowed = false;
        for (const [m, pattern, handler] of ROUTES) {
          const match = pattern.exec(path);
          if (!match) continue;
          allowed = true;
          if (m !== method) continue;
          value = handler(
            ctx,
            ...match.slice(1).map((part) => (part === undefined ? undefined : decodeURIComponent(part))),
          );
          break;
        }
        if (value === undefined) {
          throw allowed
            ? new ApiError(405, 'method_not_allowed', 'method not allowed', `${method} is not allowed on ${path}.`)
            : notFound();
        }
        [status, body] = [200, value];
      } catch (thrown) {
        let e = thrown;
        if (!(e instanceof ApiError)) {
          process.stderr.write(`provider: ${method} ${path}: ${e.stack}\n`);
          e = new ApiError(500, 'internal_clerk_error', 'Oops, an unexpected error occurred');
        }
        [status, body] = [e.status, apiErrorBody(e, ctx.client, origin)];
      }
      await persist(clientId, ctx.client?.id);
      if (ctx.clearCookies) setCookies.push(...clearedCookies());
      else if (ctx.client && ctx.cookiesChanged) setCookies.push(...clientCookies(ctx.client));
      headers = {
        ...cors,
        'content-type': 'application/json',
        ...(setCookies.length ? { 'set-cookie': setCookies } : {}),
      };
      body = Buffer.from(JSON.stringify(body));
    }
    say(`${method} ${path} ${status}`);
    if (rule?.kind === 'cutoff') {
      res.writeHead(status, { ...headers, 'content-length': body.length });
      res.write(body.subarray(0, Math.floor(body.length / 2)), () => res.socket?.destroy());
      return;
    }
    write(res, status, headers, body);
  }

  // The provider host of its own certificate (what the browser script and
  // the relay use), besides the loopback names.
  const hostNames = [...LOOPBACK_NAMES, publicHost.toLowerCase()];
  const server = https.createServer(
    { key: credentials.key, cert: credentials.cert },
    guardHost((req, res) => {
      handle(req, res).catch((e) => {
        process.stderr.write(`provider: ${req.method} ${req.url}: ${e.stack}\n`);
        if (!res.headersSent) write(res, 500, { 'content-type': 'text/plain' }, Buffer.from('internal error'));
      });
    }, hostNames),
  );
  server.keepAliveTimeout = 5000;
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve();
    });
  });
  const actualPort = server.address().port;
  issuer = `https://${publicHost}:${actualPort}`;
  return {
    url: issuer,
    origin: issuer,
    host: publicHost,
    port: actualPort,
    publishableKey: publishableKey(publicHost, actualPort),
    jwksUrl: `${issuer}/v1/jwks`,
    ca: credentials.ca,
    createTicket: (options) => createTicket(options),
    emails: () => state.emails.slice(),
    close: () =>
      new Promise((resolve) => {
        server.close(() => {
          store?.close();
          resolve();
        });
        server.closeAllConnections();
      }),
  };
}

// The launcher's entry (devstack.mjs): the provider on the profile's host
// and port, with the development CA's file named for the tests.
export async function start({ config = CONFIG, host, port, log, stateDir }) {
  const handle = await startProvider({ host, port, publicHost: config.providerHost, log, stateDir });
  return { ...handle, readyUrl: `${handle.origin}/v1/environment`, caFile: join(CERT_DIR, 'ca.pem') };
}

// Run on its own: `node provider.mjs --profile run` (or --port N).
if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const args = process.argv.slice(2);
  const opt = (name) => {
    const i = args.indexOf(`--${name}`);
    return i >= 0 ? args[i + 1] : undefined;
  };
  const profile = opt('profile') ?? 'run';
  const handle = await startProvider({ port: Number(opt('port') ?? CONFIG[profile].provider), stateDir: opt('state') });
  process.stdout.write(`provider stand-in listening on ${handle.url} (publishable key ${handle.publishableKey})\n`);
  const stop = () => handle.close().then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}
