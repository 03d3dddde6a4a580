// Starts the loopback stand-ins (sign-in provider, cloud service, web site,
// update service) for one port profile of config.json, waits until each one answers, and
// stops them cleanly on SIGTERM or SIGINT.
//
//   node devstack.mjs --profile run|test|window [--info FILE] [--state DIR] [--fresh]
//       run in the foreground; prints "devstack ready: ..." once all answer
//   node devstack.mjs --profile run -- ./build/norvelta
//       start the stand-ins, run the command against them, stop them when
//       it exits, and exit with its status (this is `make run`)
//   node devstack.mjs --profile test --background --pid-file F --info FILE [--log FILE]
//       start in a detached process and return once it is ready (the
//       ctest fixture); `--stop --pid-file F` stops it again
//
// The provider and the cloud keep their state in a folder (`--state DIR`)
// and find it there at their next start. The `run` profile's folder is
// $XDG_STATE_HOME (else ~/.local/state) + /norvelta-devstack/run, so `make
// run` remembers its world; `--fresh` starts from the seeded demo world
// again. Without `--state` the `test` profile uses a new temporary folder
// that goes away when the stand-ins stop, so every fixture run starts fresh.
//
// The info file is JSON: { profile, pid, cloud, provider, site, jwksUrl,
// caFile, update, updateControl, stateDir } with the origins that are
// actually in use (`update` is the update service's default space,
// `updateControl` the plain-HTTP origin of its control routes) and the
// state folder. With `--profile test` or `window`
// a port that is taken (another checkout's tests) falls back to a free one,
// so tests must read their origins from the info file, never from
// config.json.
//
// Plug-ins. provider.mjs and site.mjs are loaded when present and must
// export `start(options)`, resolving to a handle with `origin` (and
// `readyUrl`, a URL that answers 2xx once ready, defaulting to the origin)
// and an async `close()`. The options are { profile, config, host, port,
// log, stateDir }, plus `provider` (the provider's handle) for the site. The provider
// handle also carries `jwksUrl`, the URL of its JWKS document, and `ca`,
// the PEM text of the development authority its certificate chains to
// (and `caFile`, its path, when it has one).
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { constants as osConstants, tmpdir } from 'node:os';
import https from 'node:https';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { startCloud } from './cloud.mjs';
import { loopbackLookup } from './jwt.mjs';
import { defaultStateFolder, forgetState, privateFolder } from './state-file.mjs';
import { start as startUpdate } from './update.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const config = JSON.parse(readFileSync(join(here, 'config.json'), 'utf8'));

const log = (name) => (line) => process.stdout.write(`[${name}] ${line}\n`);

// GET until the URL answers below 500, or fail after `timeoutMs`.
export async function waitUntilAnswering(url, { ca, timeoutMs = 15000 } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const status = await new Promise((done) => {
      const u = new URL(url);
      const req = (u.protocol === 'https:' ? https : http).get(
        u,
        { ca, lookup: loopbackLookup, timeout: 1000 },
        (res) => {
          res.resume();
          done(res.statusCode);
        },
      );
      req.on('timeout', () => req.destroy());
      req.on('error', () => done(0));
    });
    if (status >= 200 && status < 500) return;
    if (Date.now() > deadline) throw new Error(`${url} did not answer within ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function loadPlugin(name) {
  const file = join(here, `${name}.mjs`);
  if (!existsSync(file)) return null;
  const mod = await import(pathToFileURL(file).href);
  return typeof mod.start === 'function' ? mod.start : null;
}

// Starts one stand-in on its profile port; on every profile but `run` (the
// test suites' ones) a port that is taken falls back to any free one.
async function onPort(profile, port, start) {
  try {
    return await start(port);
  } catch (e) {
    if (e?.code !== 'EADDRINUSE' || profile === 'run') {
      if (e?.code === 'EADDRINUSE') throw new Error(`port ${port} is in use (is another make run still open?)`);
      throw e;
    }
    return start(0);
  }
}

// The stand-ins that keep state, by the names of their state files.
const STATEFUL = ['provider', 'cloud'];

// Starts every stand-in of the profile, keeping their state in `stateDir`
// (see above for the default); `fresh` forgets what is kept there first.
// Resolves to { info, close }.
export async function startStack(profile, { stateDir, fresh = false } = {}) {
  const ports = config[profile];
  if (!ports) throw new Error(`unknown profile: ${profile}`);
  const host = config.loopback;
  const handles = [];
  const temporary = !stateDir && profile !== 'run';
  const dir = stateDir ?? (temporary ? mkdtempSync(join(tmpdir(), 'norvelta-devstack-')) : defaultStateFolder(profile));
  privateFolder(dir);
  if (fresh) forgetState(dir, STATEFUL);
  const close = async () => {
    for (const h of handles.reverse()) await h.close().catch(() => {});
    if (temporary) rmSync(dir, { recursive: true, force: true });
  };
  try {
    const startProvider = await loadPlugin('provider');
    let provider = null;
    if (startProvider) {
      provider = await onPort(profile, ports.provider, (port) =>
        startProvider({ profile, config, host, port, log: log('provider'), stateDir: dir }),
      );
      handles.push(provider);
      await waitUntilAnswering(provider.readyUrl ?? provider.origin, { ca: provider.ca });
    }
    const cloud = await onPort(profile, ports.cloud, (port) =>
      startCloud({
        host,
        port,
        jwksUrl: provider?.jwksUrl,
        ca: provider?.ca,
        quiet: profile !== 'run',
        stateDir: dir,
        say: log('cloud'),
      }),
    );
    handles.push(cloud);
    await waitUntilAnswering(`${cloud.url}/api/v1/health`);
    const startSite = await loadPlugin('site');
    let site = null;
    if (startSite) {
      site = await onPort(profile, ports.site, (port) =>
        startSite({ profile, config, host, port, provider, log: log('site') }),
      );
      handles.push(site);
      await waitUntilAnswering(site.readyUrl ?? site.origin);
    }
    // The update service takes two ports, which fall back together.
    const update = await onPort(profile, ports.update, (port) =>
      startUpdate({ profile, config, host, port, controlPort: port === 0 ? 0 : ports.control, log: log('update') }),
    );
    handles.push(update);
    await waitUntilAnswering(update.readyUrl);
    const info = {
      profile,
      pid: process.pid,
      cloud: cloud.url,
      provider: provider?.origin ?? null,
      site: site?.origin ?? null,
      jwksUrl: provider?.jwksUrl ?? null,
      caFile: provider?.caFile ?? update.caFile,
      update: update.origin,
      updateControl: update.controlUrl,
      stateDir: dir,
    };
    return { info, close };
  } catch (e) {
    await close();
    throw e;
  }
}

function readyLine(info) {
  const parts = [`cloud ${info.cloud}`];
  parts.push(info.provider ? `provider ${info.provider}` : 'provider (not built yet)');
  parts.push(info.site ? `site ${info.site}` : 'site (not built yet)');
  parts.push(`update ${info.update} (control ${info.updateControl})`);
  return `devstack ready (${info.profile}): ${parts.join(', ')}; state kept in ${info.stateDir}`;
}

// A process that has exited but not been reaped yet (its parent, the
// launcher, is gone) still takes signals; it counts as stopped.
function isAlive(pid) {
  try {
    process.kill(pid, 0);
  } catch {
    return false;
  }
  try {
    return readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /s, '')[0] !== 'Z';
  } catch {
    return false;
  }
}

async function stopPidFile(pidFile) {
  if (!existsSync(pidFile)) return;
  const pid = Number(readFileSync(pidFile, 'utf8').trim());
  if (Number.isInteger(pid) && pid > 0 && isAlive(pid)) {
    process.kill(pid, 'SIGTERM');
    const deadline = Date.now() + 10000;
    while (isAlive(pid) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    if (isAlive(pid)) process.kill(pid, 'SIGKILL');
  }
  rmSync(pidFile, { force: true });
}

async function main(argv) {
  const sep = argv.indexOf('--');
  const command = sep >= 0 ? argv.slice(sep + 1) : [];
  const args = sep >= 0 ? argv.slice(0, sep) : argv;
  const opt = (name) => {
    const i = args.indexOf(`--${name}`);
    return i >= 0 ? args[i + 1] : undefined;
  };
  const flag = (name) => args.includes(`--${name}`);
  const profile = opt('profile') ?? 'run';
  const pidFile = opt('pid-file') && resolve(opt('pid-file'));
  const infoFile = opt('info') && resolve(opt('info'));
  const stateDir = opt('state') && resolve(opt('state'));
  const fresh = flag('fresh');

  if (flag('stop')) {
    if (!pidFile) throw new Error('--stop needs --pid-file');
    await stopPidFile(pidFile);
    return 0;
  }

  if (flag('background')) {
    if (!pidFile || !infoFile) throw new Error('--background needs --pid-file and --info');
    await stopPidFile(pidFile); // a stack left behind by an interrupted run
    rmSync(infoFile, { force: true });
    mkdirSync(dirname(infoFile), { recursive: true });
    const logFile = resolve(opt('log') ?? `${infoFile}.log`);
    const out = openSync(logFile, 'w');
    const child = spawn(
      process.execPath,
      [
        fileURLToPath(import.meta.url),
        '--profile',
        profile,
        '--info',
        infoFile,
        ...(stateDir ? ['--state', stateDir] : []),
        ...(fresh ? ['--fresh'] : []),
      ],
      { detached: true, stdio: ['ignore', out, out] },
    );
    writeFileSync(pidFile, `${child.pid}\n`);
    let exited = null;
    child.on('exit', (code) => {
      exited = code;
    });
    const deadline = Date.now() + 30000;
    while (!existsSync(infoFile)) {
      if (exited !== null || Date.now() > deadline) {
        if (exited === null) await stopPidFile(pidFile);
        rmSync(pidFile, { force: true });
        process.stderr.write(
          `devstack: the stand-ins did not start; see ${logFile}:\n${readFileSync(logFile, 'utf8')}`,
        );
        return 1;
      }
      await new Promise((r) => setTimeout(r, 50));
    }
    child.unref();
    process.stdout.write(
      `${
        readFileSync(logFile, 'utf8')
          .split('\n')
          .find((l) => l.startsWith('devstack ready')) ?? 'devstack ready'
      }\n`,
    );
    return 0;
  }

  const stack = await startStack(profile, { stateDir, fresh });
  let stopping = false;
  const stop = async (code) => {
    if (stopping) return;
    stopping = true;
    await stack.close();
    if (infoFile) rmSync(infoFile, { force: true });
    process.exit(code);
  };
  process.on('SIGTERM', () => stop(0));
  process.on('SIGINT', () => stop(0));
  if (infoFile) {
    // Written whole under another name first, so a reader never sees half a file.
    writeFileSync(`${infoFile}.tmp`, JSON.stringify(stack.info, null, 2));
    renameSync(`${infoFile}.tmp`, infoFile);
  }
  process.stdout.write(`${readyLine(stack.info)}\n`);

  if (command.length > 0) {
    const app = spawn(command[0], command.slice(1), { stdio: 'inherit' });
    // Ctrl+C reaches the application too (same process group); let it
    // exit and stop the stand-ins afterwards.
    // SIGTERM is handed on to it for the same reason.
    process.removeAllListeners('SIGINT');
    process.removeAllListeners('SIGTERM');
    process.on('SIGINT', () => {});
    process.on('SIGTERM', () => app.kill('SIGTERM'));
    app.on('error', (e) => {
      process.stderr.write(`devstack: cannot start ${command[0]}: ${e.message}\n`);
      stop(127);
    });
    app.on('exit', (code, signal) => stop(code ?? 128 + (osConstants.signals[signal] ?? 0)));
  }
  return null; // keep serving
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  main(process.argv.slice(2)).then(
    (code) => {
      if (code !== null) process.exit(code);
    },
    (e) => {
      process.stderr.write(`devstack: ${e.message}\n`);
      process.exit(1);
    },
  );
}
