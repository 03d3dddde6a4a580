// Stand-in for the Norvelta cloud service: every route the application's
// cloud client and skill sync call, over plain HTTP on loopback, with the
// state in memory and, given a state folder, kept there after every change
// (state-file.mjs) and loaded at start. Bearer tokens are the sign-in provider's session tokens,
// verified against its JWKS. Routes under /__control/ let tests and people
// reset the state, inject failures and read the request log; they refuse
// any request that carries an Origin header.
//
//   node tools/devstack/cloud.mjs [--port N] [--jwks URL] [--ca FILE] [--state DIR]
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { pathToFileURL } from 'node:url';
import { DEMO_USER, TEAMMATES } from './demo.mjs';
import { guardHost } from './host-guard.mjs';
import { remoteJwksVerifier } from './jwt.mjs';
import { decodeUpload, packageDigest, portableName } from './package.mjs';
import { catalogEntries, makePackage, marketEntries, syncedSeed, teamsSeed } from './seed.mjs';
import { stateFile } from './state-file.mjs';

const MAX_REQUEST_BODY = 64 * 1024 * 1024;
const DELIVERY_TTL_SECONDS = 15 * 60;
const INVITE_TTL_SECONDS = 7 * 24 * 3600;
const CHANGES_PER_PAGE = 50;
// The test suites share one stand-in and run at once; a long sync run alone
// logs thousands of requests, so the log keeps enough that a test's own
// entries never roll out while it reads them.
const LOG_LIMIT = 50000;
const IDENTIFIER = /^[A-Za-z0-9_-]{1,128}$/;
const DEVICE_KEY = /^[A-Za-z0-9][A-Za-z0-9.:_-]{0,127}$/;
// The layout of the state file; a file of another layout is set aside.
const STATE_LAYOUT = 1;

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}
const fail = (status, message) => {
  throw new HttpError(status, message);
};
const json = (status, value) => ({
  status,
  body: value === undefined ? Buffer.alloc(0) : Buffer.from(JSON.stringify(value)),
});
const noContent = () => ({ status: 204, body: Buffer.alloc(0) });
const now = () => new Date().toISOString();

// ---------------------------------------------------------------- state --

function freshState() {
  const users = new Map();
  for (const u of [DEMO_USER, ...TEAMMATES]) {
    users.set(u.id, { userId: u.id, email: u.email, displayName: u.displayName ?? null });
  }
  const blobs = new Map(); // sha256 -> wire files, content-addressed
  const keep = (pkg) => {
    blobs.set(pkg.sha256, pkg.wire);
    return pkg.sha256;
  };

  const market = marketEntries().map((e) => ({ ...e, sha256: keep(e.pkg) }));
  const catalog = catalogEntries().map((e) => ({ ...e, sha256: keep(e.pkg) }));

  const accounts = new Map(); // user id -> { devices, synced, changes }
  const account = (userId) => {
    if (!accounts.has(userId)) accounts.set(userId, { devices: new Map(), synced: new Map(), changes: [], cursor: 0 });
    return accounts.get(userId);
  };
  const demo = account(DEMO_USER.id);
  const seeded = syncedSeed();
  for (const d of seeded.devices)
    demo.devices.set(d.deviceKey, { ...d, registeredAt: seeded.skills[0].at, lastSeenAt: seeded.skills[0].at });
  for (const s of seeded.skills) {
    demo.synced.set(s.skillKey, {
      skillKey: s.skillKey,
      name: s.skillKey,
      description: s.description,
      installTarget: s.installTarget,
      sha256: keep(s.pkg),
      syncEnabled: true,
      revision: 1,
      uploadedFrom: s.device,
      createdAt: s.at,
      updatedAt: s.at,
    });
    demo.cursor += 1;
    demo.changes.push({ cursor: demo.cursor, skillKey: s.skillKey, type: 'UPSERT', revision: 1 });
  }

  const teams = new Map();
  for (const t of teamsSeed()) {
    const skills = new Map();
    for (const s of t.skills) {
      skills.set(s.skillKey, {
        skillKey: s.skillKey,
        name: s.name,
        description: s.description,
        installTarget: s.installTarget,
        sha256: keep(s.pkg),
        revision: 1,
        publisherId: s.publisherId,
        createdAt: s.createdAt,
        updatedAt: s.updatedAt,
      });
    }
    teams.set(t.id, { id: t.id, name: t.name, ownerId: t.ownerId, members: t.members, skills });
  }

  // Delivery links by token, and in the order they were handed out.
  return {
    users,
    blobs,
    market,
    catalog,
    accounts,
    account,
    teams,
    invites: new Map(),
    deliveries: new Map(),
    deliveryLog: [],
  };
}

// The state kept in the state folder (state-file.mjs): a document for the
// users, the teams with their skills and the invitations, one per account
// (devices, synced skills, change cursor), and as lists each account's
// change feed and the delivery links. Market, catalog and the seeded
// packages come from the seed at every start; other package bodies are kept
// beside the state, by digest.
const accountRecord = (userId, a) => ({
  userId,
  devices: [...a.devices.values()],
  synced: [...a.synced.values()],
  cursor: a.cursor,
});

// The documents every answer may change, and those of the signed-in `user`;
// without `withDocs`, only the lists.
function stateParts(state, user, withDocs = true) {
  const docs = withDocs
    ? {
        users: [...state.users.values()],
        teams: [...state.teams.values()].map((t) => ({ ...t, skills: [...t.skills.values()] })),
        invites: [...state.invites].map(([code, i]) => ({ code, ...i })),
      }
    : {};
  const lists = { deliveries: state.deliveryLog };
  const acct = user === undefined ? undefined : state.accounts.get(user);
  if (acct) {
    if (withDocs) docs[`account:${user}`] = accountRecord(user, acct);
    lists[`changes:${user}`] = acct.changes;
  }
  return { docs, lists };
}

function stateImage(state) {
  const { docs, lists } = stateParts(state);
  for (const [userId, a] of state.accounts) {
    docs[`account:${userId}`] = accountRecord(userId, a);
    lists[`changes:${userId}`] = a.changes;
  }
  return { docs, lists };
}

// The state of a stored image over the seed; `loadPackage(sha256)` answers
// a kept package body. Throws when the image or a package cannot be used.
function restoreState({ docs, lists }, loadPackage) {
  const state = freshState();
  const byKey = (list, key) => new Map(list.map((item) => [item[key], item]));
  state.users = byKey(docs.users, 'userId');
  state.accounts.clear();
  for (const [name, a] of Object.entries(docs)) {
    if (!name.startsWith('account:')) continue;
    const changes = lists[`changes:${a.userId}`] ?? [];
    if (!Array.isArray(changes) || !Number.isSafeInteger(a.cursor) || (changes.at(-1)?.cursor ?? 0) !== a.cursor) {
      throw new Error(`account ${a.userId} is damaged`);
    }
    state.accounts.set(a.userId, {
      devices: byKey(a.devices, 'deviceKey'),
      synced: byKey(a.synced, 'skillKey'),
      changes,
      cursor: a.cursor,
    });
  }
  state.teams = new Map(docs.teams.map((t) => [t.id, { ...t, skills: byKey(t.skills, 'skillKey') }]));
  state.invites = new Map(docs.invites.map(({ code, ...i }) => [code, i]));
  const at = Date.now();
  state.deliveryLog = lists.deliveries.filter((d) => d.expires > at);
  state.deliveries = byKey(state.deliveryLog, 'token');
  const digests = [...state.deliveryLog.map((d) => d.sha256)];
  for (const a of state.accounts.values()) for (const s of a.synced.values()) digests.push(s.sha256);
  for (const t of state.teams.values()) for (const s of t.skills.values()) digests.push(s.sha256);
  for (const sha256 of digests) {
    if (state.blobs.has(sha256)) continue;
    const wire = loadPackage(sha256);
    const files = Array.isArray(wire)
      ? wire.map((f) => ({ path: f.path, bytes: Buffer.from(f.dataBase64, 'base64') }))
      : [];
    if (packageDigest(files) !== sha256) throw new Error(`package ${sha256} is damaged`);
    state.blobs.set(sha256, wire);
  }
  return state;
}

// ------------------------------------------------------------ records --

const syncedRecord = (s) => ({
  skillKey: s.skillKey,
  name: s.name,
  description: s.description,
  installTarget: s.installTarget,
  sha256: s.sha256,
  syncEnabled: s.syncEnabled,
  revision: s.revision,
});

function teamSummary(state, team, userId) {
  return {
    id: team.id,
    name: team.name,
    ownerId: team.ownerId,
    role: team.ownerId === userId ? 'owner' : 'member',
    _count: { members: team.members.length, skills: team.skills.size },
  };
}

function publisherRecord(state, userId) {
  const u = state.users.get(userId);
  return { userId, email: u?.email ?? '', displayName: u?.displayName ?? null };
}

const teamSkillRecord = (state, s) => ({
  skillKey: s.skillKey,
  name: s.name,
  description: s.description,
  installTarget: s.installTarget,
  sha256: s.sha256,
  revision: s.revision,
  publisher: publisherRecord(state, s.publisherId),
  createdAt: s.createdAt,
  updatedAt: s.updatedAt,
});

const remotePackage = (slug, entry) => ({
  slug,
  name: slug,
  description: entry.description,
  version: entry.version,
  installTarget: entry.installTarget,
  sha256: entry.sha256,
  files: entry.pkg.wire,
});

// A download record with a fresh delivery link. The link is relative to the
// API origin; its last path segment is the digest and its `token` query
// value is a random, expiring secret bound to that digest.
function packageDownload(state, scopePath, item) {
  const token = randomBytes(24).toString('base64url');
  const expires = Date.now() + DELIVERY_TTL_SECONDS * 1000;
  const grant = { token, sha256: item.sha256, expires };
  state.deliveries.set(token, grant);
  state.deliveryLog.push(grant);
  return {
    name: item.name,
    description: item.description,
    installTarget: item.installTarget,
    sha256: item.sha256,
    revision: item.revision,
    url: `/api/v1/delivery/packages/${scopePath}/${item.sha256}?token=${token}`,
    expiresAt: new Date(expires).toISOString(),
  };
}

// ------------------------------------------------------------- routes --

function parseBody(ctx) {
  if (ctx.rawBody.length === 0) fail(400, 'request body is required');
  try {
    return JSON.parse(ctx.rawBody.toString('utf8'));
  } catch {
    return fail(400, 'request body is not valid JSON');
  }
}

function objectBody(ctx) {
  const body = parseBody(ctx);
  if (typeof body !== 'object' || body === null || Array.isArray(body)) fail(400, 'request body must be a JSON object');
  return body;
}

function pageParam(search, name, fallback, max) {
  const raw = search.get(name);
  if (raw === null) return fallback;
  if (!/^[0-9]{1,7}$/.test(raw) || Number(raw) < 1 || Number(raw) > max)
    fail(400, `${name} must be an integer from 1 to ${max}`);
  return Number(raw);
}

function teamOf(state, id, userId) {
  if (!IDENTIFIER.test(id)) fail(400, 'team id is invalid');
  const team = state.teams.get(id);
  if (!team || !team.members.some((m) => m.userId === userId)) fail(404, 'Team not found');
  return team;
}

function ownedTeam(state, id, userId, action) {
  const team = teamOf(state, id, userId);
  if (team.ownerId !== userId) fail(403, `Only the team owner can ${action}`);
  return team;
}

function teamName(body) {
  if (typeof body.name !== 'string') fail(400, 'name must be a string');
  const name = body.name.trim();
  const length = [...name].length;
  if (length < 1 || length > 80) fail(400, 'team name must contain 1 to 80 characters');
  return name;
}

function skillKeyOf(key) {
  if (!portableName(key)) fail(400, 'Skill key is not a portable name');
  return key;
}

function upload(body, key) {
  try {
    return decodeUpload(body, key);
  } catch (e) {
    return fail(400, e.message);
  }
}

// [method, pattern, handler, needs sign-in]
const ROUTES = [
  ['GET', /^\/api\/v1\/health$/, () => json(200, { status: 'ok', service: 'norvelta-cloud' }), false],

  ['GET', /^\/api\/v1\/me$/, ({ state, user }) => json(200, state.users.get(user))],

  [
    'GET',
    /^\/api\/v1\/catalog$/,
    ({ state }) =>
      json(200, {
        skills: state.catalog.map((c) => ({
          slug: c.slug,
          name: c.name,
          description: c.description,
          version: c.version,
          sha256: c.sha256,
        })),
        total: state.catalog.length,
      }),
    false,
  ],

  [
    'GET',
    /^\/api\/v1\/catalog\/([^/]+)\/package$/,
    ({ state, params: [slug] }) => {
      const entry = state.catalog.find((c) => c.slug === slug) ?? fail(404, 'Catalog skill not found');
      return json(200, remotePackage(slug, entry));
    },
    false,
  ],

  [
    'GET',
    /^\/api\/v1\/market\/skills$/,
    ({ state, search }) => {
      const q = (search.get('q') ?? '').trim().toLowerCase();
      const category = (search.get('category') ?? '').trim().toLowerCase();
      const page = pageParam(search, 'page', 1, 1000);
      const pageSize = pageParam(search, 'pageSize', 24, 50);
      const words = q.split(/\s+/).filter(Boolean);
      const hits = state.market.filter(({ record: r }) => {
        if (category && !r.categories.some((c) => c.toLowerCase() === category)) return false;
        const text = `${r.namespace} ${r.slug} ${r.displayName} ${r.description}`.toLowerCase();
        return words.every((w) => text.includes(w));
      });
      return json(200, {
        skills: hits.slice((page - 1) * pageSize, page * pageSize).map((e) => e.record),
        page,
        pageSize,
        total: hits.length,
        totalPages: Math.ceil(hits.length / pageSize),
      });
    },
  ],

  [
    'GET',
    /^\/api\/v1\/market\/skills\/([^/]+)\/([^/]+)\/package$/,
    ({ state, params: [namespace, slug] }) => {
      const entry =
        state.market.find((e) => e.record.namespace === namespace && e.record.slug === slug) ??
        fail(404, 'Market skill not found');
      return json(200, remotePackage(slug, entry));
    },
  ],

  [
    'GET',
    /^\/api\/v1\/delivery\/packages\/(.+)\/([0-9a-f]{64})$/,
    ({ state, search, params: [, sha256] }) => {
      const token = search.get('token') ?? '';
      const grant = state.deliveries.get(token);
      if (!grant || grant.sha256 !== sha256) fail(403, 'delivery link is invalid');
      if (grant.expires <= Date.now()) fail(403, 'delivery link has expired');
      return json(200, { sha256, files: state.blobs.get(sha256) });
    },
    false,
  ],

  // Synced skills and their change feed.
  [
    'GET',
    /^\/api\/v1\/sync\/skills$/,
    ({ state, user }) => {
      const skills = [...state.account(user).synced.values()].map(syncedRecord);
      return json(200, { skills, total: skills.length });
    },
  ],

  [
    'PUT',
    /^\/api\/v1\/sync\/skills\/([^/]+)$/,
    (ctx) => {
      const {
        state,
        user,
        params: [key],
      } = ctx;
      const body = objectBody(ctx);
      const { files, sha256 } = upload(body, skillKeyOf(key));
      state.blobs.set(sha256, makePackage(files).wire);
      const acct = state.account(user);
      const old = acct.synced.get(key);
      const changed =
        !old ||
        old.sha256 !== sha256 ||
        old.description !== body.description ||
        old.installTarget !== body.installTarget ||
        !old.syncEnabled;
      const at = now();
      const entry = {
        skillKey: key,
        name: key,
        description: body.description,
        installTarget: body.installTarget,
        sha256,
        syncEnabled: true,
        revision: (old?.revision ?? 0) + (changed ? 1 : 0),
        createdAt: old?.createdAt ?? at,
        updatedAt: changed ? at : old.updatedAt,
      };
      acct.synced.set(key, entry);
      if (changed) {
        acct.cursor += 1;
        acct.changes.push({ cursor: acct.cursor, skillKey: key, type: 'UPSERT', revision: entry.revision });
      }
      return json(old ? 200 : 201, syncedRecord(entry));
    },
  ],

  [
    'PATCH',
    /^\/api\/v1\/sync\/skills\/([^/]+)\/policy$/,
    (ctx) => {
      const {
        state,
        user,
        params: [key],
      } = ctx;
      const body = objectBody(ctx);
      if (typeof body.enabled !== 'boolean') fail(400, 'enabled must be a boolean');
      const acct = state.account(user);
      const entry = acct.synced.get(skillKeyOf(key)) ?? fail(404, 'Synced skill not found');
      if (entry.syncEnabled !== body.enabled) {
        entry.syncEnabled = body.enabled;
        entry.updatedAt = now();
        acct.cursor += 1;
        acct.changes.push({ cursor: acct.cursor, skillKey: key, type: 'POLICY', revision: entry.revision });
      }
      return json(200, syncedRecord(entry));
    },
  ],

  [
    'GET',
    /^\/api\/v1\/sync\/skills\/([^/]+)\/download$/,
    ({ state, user, params: [key] }) => {
      const entry = state.account(user).synced.get(skillKeyOf(key)) ?? fail(404, 'Synced skill not found');
      return json(200, packageDownload(state, `sync/${key}`, entry));
    },
  ],

  [
    'GET',
    /^\/api\/v1\/sync\/changes$/,
    ({ state, user, search }) => {
      const raw = search.get('cursor') ?? '0';
      if (!/^[0-9]{1,20}$/.test(raw) || BigInt(raw) > 18446744073709551615n) fail(400, 'cursor is invalid');
      const after = BigInt(raw);
      const page = state
        .account(user)
        .changes.filter((c) => BigInt(c.cursor) > after)
        .slice(0, CHANGES_PER_PAGE);
      return json(200, {
        changes: page.map((c) => ({
          cursor: String(c.cursor),
          skillKey: c.skillKey,
          type: c.type,
          revision: c.revision,
        })),
        nextCursor: page.length ? String(page[page.length - 1].cursor) : raw,
      });
    },
  ],

  [
    'POST',
    /^\/api\/v1\/devices$/,
    (ctx) => {
      const body = objectBody(ctx);
      for (const k of ['deviceKey', 'name', 'platform'])
        if (typeof body[k] !== 'string') fail(400, `${k} must be a string`);
      if (!DEVICE_KEY.test(body.deviceKey)) fail(400, 'deviceKey is invalid');
      const devices = ctx.state.account(ctx.user).devices;
      const at = now();
      const device = {
        deviceKey: body.deviceKey,
        name: body.name,
        platform: body.platform,
        registeredAt: devices.get(body.deviceKey)?.registeredAt ?? at,
        lastSeenAt: at,
      };
      const known = devices.has(body.deviceKey);
      devices.set(body.deviceKey, device);
      return json(known ? 200 : 201, device);
    },
  ],

  // Teams.
  [
    'GET',
    /^\/api\/v1\/teams$/,
    ({ state, user }) => {
      const teams = [...state.teams.values()]
        .filter((t) => t.members.some((m) => m.userId === user))
        .map((t) => teamSummary(state, t, user));
      return json(200, { teams, total: teams.length });
    },
  ],

  [
    'POST',
    /^\/api\/v1\/teams$/,
    (ctx) => {
      const name = teamName(objectBody(ctx));
      const id = `team_${randomBytes(10).toString('hex')}`;
      const team = { id, name, ownerId: ctx.user, members: [{ userId: ctx.user, joinedAt: now() }], skills: new Map() };
      ctx.state.teams.set(id, team);
      return json(201, teamSummary(ctx.state, team, ctx.user));
    },
  ],

  [
    'PATCH',
    /^\/api\/v1\/teams\/([^/]+)$/,
    (ctx) => {
      const team = ownedTeam(ctx.state, ctx.params[0], ctx.user, 'rename the team');
      team.name = teamName(objectBody(ctx));
      return json(200, teamSummary(ctx.state, team, ctx.user));
    },
  ],

  [
    'DELETE',
    /^\/api\/v1\/teams\/([^/]+)$/,
    ({ state, user, params: [id] }) => {
      ownedTeam(state, id, user, 'delete the team');
      state.teams.delete(id);
      return noContent();
    },
  ],

  [
    'DELETE',
    /^\/api\/v1\/teams\/([^/]+)\/leave$/,
    ({ state, user, params: [id] }) => {
      const team = teamOf(state, id, user);
      if (team.ownerId === user) fail(409, 'The owner cannot leave the team; hand it to another member first');
      team.members = team.members.filter((m) => m.userId !== user);
      return noContent();
    },
  ],

  [
    'GET',
    /^\/api\/v1\/teams\/([^/]+)\/members$/,
    ({ state, user, params: [id] }) => {
      const team = teamOf(state, id, user);
      const members = team.members.map((m) => {
        const u = state.users.get(m.userId);
        return { userId: m.userId, email: u?.email ?? '', displayName: u?.displayName ?? null, joinedAt: m.joinedAt };
      });
      return json(200, { members, total: members.length });
    },
  ],

  [
    'POST',
    /^\/api\/v1\/teams\/([^/]+)\/invites$/,
    (ctx) => {
      const team = ownedTeam(ctx.state, ctx.params[0], ctx.user, 'invite members');
      const body = objectBody(ctx);
      if (
        typeof body.email !== 'string' ||
        !body.email.includes('@') ||
        body.email.trim() !== body.email ||
        body.email === ''
      ) {
        fail(400, 'email is invalid');
      }
      const code = randomBytes(32).toString('base64url');
      ctx.state.invites.set(code, {
        teamId: team.id,
        email: body.email,
        expires: Date.now() + INVITE_TTL_SECONDS * 1000,
      });
      return json(201, { code, expiresInSeconds: INVITE_TTL_SECONDS });
    },
  ],

  [
    'POST',
    /^\/api\/v1\/team-invites\/accept$/,
    (ctx) => {
      const body = objectBody(ctx);
      if (typeof body.code !== 'string') fail(400, 'code must be a string');
      const invite = ctx.state.invites.get(body.code);
      if (!invite || invite.expires <= Date.now()) fail(404, 'Invitation not found or expired');
      const team = ctx.state.teams.get(invite.teamId);
      if (!team) fail(404, 'Invitation not found or expired');
      ctx.state.invites.delete(body.code);
      if (team.members.some((m) => m.userId === ctx.user)) return json(200, { teamId: team.id, joined: false });
      team.members.push({ userId: ctx.user, joinedAt: now() });
      return json(200, { teamId: team.id, joined: true });
    },
  ],

  [
    'DELETE',
    /^\/api\/v1\/teams\/([^/]+)\/members\/([^/]+)$/,
    ({ state, user, params: [id, memberId] }) => {
      const team = ownedTeam(state, id, user, 'remove members');
      if (!IDENTIFIER.test(memberId)) fail(400, 'member id is invalid');
      if (memberId === team.ownerId) fail(409, 'The owner cannot be removed from the team');
      if (!team.members.some((m) => m.userId === memberId)) fail(404, 'Member not found');
      team.members = team.members.filter((m) => m.userId !== memberId);
      return noContent();
    },
  ],

  [
    'PATCH',
    /^\/api\/v1\/teams\/([^/]+)\/owner$/,
    (ctx) => {
      const team = ownedTeam(ctx.state, ctx.params[0], ctx.user, 'hand the team over');
      const body = objectBody(ctx);
      if (typeof body.userId !== 'string' || !IDENTIFIER.test(body.userId)) fail(400, 'userId is invalid');
      if (!team.members.some((m) => m.userId === body.userId)) fail(404, 'Member not found');
      team.ownerId = body.userId;
      return noContent();
    },
  ],

  // Team skills.
  [
    'GET',
    /^\/api\/v1\/teams\/([^/]+)\/skills$/,
    ({ state, user, params: [id] }) => {
      const team = teamOf(state, id, user);
      const skills = [...team.skills.values()].map((s) => teamSkillRecord(state, s));
      return json(200, { skills, total: skills.length });
    },
  ],

  [
    'PUT',
    /^\/api\/v1\/teams\/([^/]+)\/skills\/([^/]+)$/,
    (ctx) => {
      const {
        state,
        user,
        params: [id, key],
      } = ctx;
      const team = teamOf(state, id, user);
      const body = objectBody(ctx);
      const { files, sha256 } = upload(body, skillKeyOf(key));
      state.blobs.set(sha256, makePackage(files).wire);
      const old = team.skills.get(key);
      const at = now();
      const entry = {
        skillKey: key,
        name: key,
        description: body.description,
        installTarget: body.installTarget,
        sha256,
        revision: (old?.revision ?? 0) + 1,
        publisherId: user,
        createdAt: old?.createdAt ?? at,
        updatedAt: at,
      };
      team.skills.set(key, entry);
      return json(old ? 200 : 201, teamSkillRecord(state, entry));
    },
  ],

  [
    'GET',
    /^\/api\/v1\/teams\/([^/]+)\/skills\/([^/]+)\/download$/,
    ({ state, user, params: [id, key] }) => {
      const team = teamOf(state, id, user);
      const entry = team.skills.get(skillKeyOf(key)) ?? fail(404, 'Team skill not found');
      return json(200, packageDownload(state, `teams/${id}/${key}`, entry));
    },
  ],

  [
    'DELETE',
    /^\/api\/v1\/teams\/([^/]+)\/skills\/([^/]+)$/,
    ({ state, user, params: [id, key] }) => {
      const team = teamOf(state, id, user);
      const entry = team.skills.get(skillKeyOf(key)) ?? fail(404, 'Team skill not found');
      if (entry.publisherId !== user && team.ownerId !== user)
        fail(403, 'Only the publisher or the team owner can delete this skill');
      team.skills.delete(key);
      return noContent();
    },
  ],
];

// ------------------------------------------------------------ failures --

// An injected failure: { method?, path? | pathPrefix?, kind, times? } where
// kind is one of
//   status   answer with `status` (default 500) and `body` (JSON value, or
//            text when `raw` is true) instead of the real answer;
//   stall    never answer (or, with `ms`, answer normally after ms);
//   cutoff   declare the real answer's full length, send half of it, then
//            close the connection;
//   oversize answer 200 with a JSON body of `bytes` bytes (default 2 MiB + 1),
//            with its length declared, or chunked without one when
//            `chunked` is true.
const KINDS = ['status', 'stall', 'cutoff', 'oversize'];

function checkRule(rule) {
  if (typeof rule !== 'object' || rule === null) fail(400, 'failure must be a JSON object');
  if (!KINDS.includes(rule.kind)) fail(400, `kind must be one of ${KINDS.join(', ')}`);
  if (rule.path === undefined && rule.pathPrefix === undefined) fail(400, 'path or pathPrefix is required');
  if (rule.times !== undefined && !(Number.isInteger(rule.times) && rule.times > 0))
    fail(400, 'times must be a positive integer');
  if (rule.status !== undefined && !(Number.isInteger(rule.status) && rule.status >= 100 && rule.status <= 999)) {
    fail(400, 'status must be an integer from 100 to 999');
  }
}

function matchRule(rules, method, path) {
  const i = rules.findIndex(
    (r) =>
      (!r.method || r.method.toUpperCase() === method) &&
      (r.path !== undefined ? r.path === path : path.startsWith(r.pathPrefix)),
  );
  if (i < 0) return null;
  const rule = rules[i];
  if (rule.times !== undefined && --rule.times === 0) rules.splice(i, 1);
  return rule;
}

function oversizeBody(bytes) {
  const frame = Buffer.from('{"padding":""}');
  const pad = Math.max(0, bytes - frame.length);
  return Buffer.concat([Buffer.from('{"padding":"'), Buffer.alloc(pad, 'x'), Buffer.from('"}')]);
}

// --------------------------------------------------------------- server --

function send(res, answer) {
  res.writeHead(answer.status, {
    'content-type': 'application/json; charset=utf-8',
    'content-length': answer.body.length,
    'cache-control': 'no-store',
  });
  res.end(answer.body);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_REQUEST_BODY) {
        reject(new HttpError(413, 'request body is too large'));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function bearer(req) {
  const header = req.headers.authorization;
  if (header === undefined) return null;
  const m = /^Bearer (.*)$/s.exec(header);
  return m ? m[1] : '';
}

// Starts the stand-in. `verifyToken` (async, token -> claims, throws on a
// bad token) defaults to a verifier of the JWKS at `jwksUrl` (trusting
// `ca`, a PEM text, for https). With `stateDir` the state is loaded from
// that folder and kept there after every change; `say` takes its log lines.
// Resolves to { url, port, close, control }.
export async function startCloud({
  host = '127.0.0.1',
  port = 0,
  jwksUrl,
  ca,
  verifyToken,
  quiet = true,
  stateDir,
  say = (line) => process.stdout.write(`[cloud] ${line}\n`),
} = {}) {
  const verify =
    verifyToken ??
    (jwksUrl
      ? remoteJwksVerifier({ url: jwksUrl, ca })
      : async () => {
          throw new Error('no sign-in provider is configured');
        });
  // Packages that need no writing: the seed's, and those kept (or checked
  // at start) by this run. A package file left behind by a state that was
  // set aside is written again when a skill names it.
  const keptPackages = new Set(freshState().blobs.keys());
  let state = freshState();
  const store = stateDir
    ? stateFile(stateDir, 'cloud', { layout: STATE_LAYOUT, log: say, image: () => stateImage(state) })
    : null;
  state =
    store?.load((image) => {
      const restored = restoreState(image, store.loadPackage);
      for (const sha256 of restored.blobs.keys()) keptPackages.add(sha256);
      return restored;
    }) ?? state;
  store?.compact();
  let deliveriesKept = state.deliveryLog.length;
  const population = () => `${state.users.size} ${state.accounts.size}`;
  let populationKept = population();
  // Called before every answer with the signed-in user, if any, and the
  // request's method: package bodies first, then the state that names them.
  // A GET changes no document (it only hands out delivery links, a list)
  // unless it met a new user or opened an account, so the documents are
  // compared only then: comparing means writing each one out, and the
  // account of a user with many synced skills is large.
  const persist = async (user, method) => {
    if (!store) return;
    const withDocs = method !== 'GET' || population() !== populationKept;
    const digests = state.deliveryLog.slice(deliveriesKept).map((d) => d.sha256);
    if (withDocs) {
      for (const t of state.teams.values()) for (const s of t.skills.values()) digests.push(s.sha256);
      for (const s of state.accounts.get(user)?.synced.values() ?? []) digests.push(s.sha256);
    }
    for (const sha256 of digests) {
      if (keptPackages.has(sha256)) continue;
      store.savePackage(sha256, state.blobs.get(sha256));
      keptPackages.add(sha256);
    }
    const committed = store.commit(stateParts(state, user, withDocs));
    deliveriesKept = state.deliveryLog.length;
    populationKept = population();
    await committed;
  };
  let rules = [];
  let log = [];

  async function control(ctx) {
    const { method, path } = ctx;
    // Only tests and people reach these, never a web page: the log holds
    // session tokens, and a page must not be able to reset or break the
    // service.
    if (ctx.origin !== undefined) fail(403, 'control routes refuse requests from web pages');
    if (method === 'POST' && path === '/__control/reset') {
      state = freshState();
      rules = [];
      log = [];
      store?.compact();
      deliveriesKept = 0;
      return noContent();
    }
    if (path === '/__control/requests') {
      if (method === 'GET') return json(200, log);
      if (method === 'DELETE') {
        log = [];
        return noContent();
      }
    }
    if (path === '/__control/failures') {
      if (method === 'GET') return json(200, rules);
      if (method === 'POST') {
        const rule = objectBody(ctx);
        checkRule(rule);
        rules.push({ ...rule });
        return json(201, rule);
      }
      if (method === 'DELETE') {
        rules = [];
        return noContent();
      }
    }
    if (method === 'GET' && path === '/__control/state') {
      return json(200, {
        teams: [...state.teams.values()].map((t) => ({ ...t, skills: [...t.skills.keys()] })),
        invites: [...state.invites.entries()].map(([code, i]) => ({ code, ...i })),
        accounts: Object.fromEntries(
          [...state.accounts.entries()].map(([id, a]) => [
            id,
            {
              devices: [...a.devices.values()],
              synced: [...a.synced.values()].map(syncedRecord),
              cursor: String(a.cursor),
            },
          ]),
        ),
      });
    }
    return fail(404, 'Not found');
  }

  async function route(ctx, req) {
    let allowed = false;
    for (const [method, pattern, handler, signedIn = true] of ROUTES) {
      const m = pattern.exec(ctx.path);
      if (!m) continue;
      allowed = true;
      if (method !== ctx.method) continue;
      ctx.params = m.slice(1).map((p) => {
        try {
          return decodeURIComponent(p);
        } catch {
          return fail(400, 'path is invalid');
        }
      });
      if (signedIn) {
        const token = bearer(req);
        if (token === null) fail(401, 'Sign-in required: no session token was sent');
        let claims;
        try {
          claims = await verify(token);
        } catch (e) {
          fail(401, `Sign-in required: ${e.message}`);
        }
        ctx.user = claims.sub;
        if (!state.users.has(claims.sub)) {
          state.users.set(claims.sub, {
            userId: claims.sub,
            email: typeof claims.email === 'string' ? claims.email : `${claims.sub}@users.norvelta.localhost`,
            displayName: typeof claims.name === 'string' ? claims.name : null,
          });
        }
      }
      return handler(ctx);
    }
    return fail(allowed ? 405 : 404, allowed ? 'Method not allowed' : 'Not found');
  }

  const server = http.createServer(
    guardHost(async (req, res) => {
      const [rawPath, ...rest] = (req.url ?? '/').split('?');
      const query = rest.join('?');
      const ctx = {
        method: req.method,
        path: rawPath,
        search: new URLSearchParams(query),
        state,
        origin: req.headers.origin,
      };
      const isControl = rawPath.startsWith('/__control/');
      let answer;
      try {
        ctx.rawBody = await readBody(req);
      } catch (e) {
        if (!res.headersSent && !req.socket.destroyed) send(res, json(e.status ?? 400, { message: e.message }));
        return;
      }
      ctx.state = state;
      if (!isControl) {
        log.push({
          time: now(),
          method: req.method,
          path: rawPath,
          query,
          headers: req.headers,
          rawHeaders: req.rawHeaders,
          body: ctx.rawBody.toString('utf8'),
        });
        if (log.length > LOG_LIMIT) log.splice(0, log.length - LOG_LIMIT);
        if (!quiet) process.stdout.write(`[cloud] ${req.method} ${req.url}\n`);
      }
      const rule = isControl ? null : matchRule(rules, req.method, rawPath);
      if (rule?.kind === 'stall') {
        if (rule.ms === undefined) return; // the connection stays open until the client gives up
        await new Promise((r) => setTimeout(r, rule.ms));
      }
      if (rule?.kind === 'status') {
        const body = rule.raw
          ? Buffer.from(String(rule.body ?? ''))
          : Buffer.from(JSON.stringify(rule.body ?? { message: 'injected failure' }));
        return send(res, { status: rule.status ?? 500, body });
      }
      if (rule?.kind === 'oversize') {
        const body = oversizeBody(rule.bytes ?? 2097153);
        if (!rule.chunked) return send(res, { status: 200, body });
        res.writeHead(200, { 'content-type': 'application/json; charset=utf-8' });
        for (let at = 0; at < body.length; at += 65536) res.write(body.subarray(at, at + 65536));
        return res.end();
      }
      try {
        answer = isControl ? await control(ctx) : await route(ctx, req);
      } catch (e) {
        if (!(e instanceof HttpError)) process.stderr.write(`cloud: ${req.method} ${rawPath}: ${e.stack}\n`);
        answer = json(e instanceof HttpError ? e.status : 500, {
          message: e instanceof HttpError ? e.message : 'internal error',
        });
      }
      try {
        await persist(ctx.user, req.method);
      } catch (e) {
        process.stderr.write(`cloud: cannot keep the state: ${e.stack}\n`);
        answer = json(500, { message: 'internal error' });
      }
      if (rule?.kind === 'cutoff') {
        res.writeHead(answer.status, {
          'content-type': 'application/json; charset=utf-8',
          'content-length': answer.body.length,
        });
        res.write(answer.body.subarray(0, Math.floor(answer.body.length / 2)), () => res.socket?.destroy());
        return;
      }
      send(res, answer);
    }),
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
  return {
    url: `http://${host}:${actualPort}`,
    port: actualPort,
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

// Run on its own: `node cloud.mjs --port 18780 --jwks https://…/v1/jwks --ca ca.pem [--state DIR]`.
if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const args = process.argv.slice(2);
  const opt = (name) => {
    const i = args.indexOf(`--${name}`);
    return i >= 0 ? args[i + 1] : undefined;
  };
  const handle = await startCloud({
    port: Number(opt('port') ?? 0),
    jwksUrl: opt('jwks'),
    ca: opt('ca') ? readFileSync(opt('ca'), 'utf8') : undefined,
    quiet: false,
    stateDir: opt('state'),
  });
  process.stdout.write(`cloud stand-in listening on ${handle.url}\n`);
  const stop = () => handle.close().then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}
