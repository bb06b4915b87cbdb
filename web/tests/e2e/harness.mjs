// Starts what a page test needs: the real program with its loopback test bridge, the fake platform
// application on a second loopback origin, and Debian's chromium, each with a fresh home.

import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export { startFakePlatform } from './fake-platform/serve.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const PROGRAM = process.env.NORVEL_DESKTOP ?? resolve(here, '../../../build/test/norvel-desktop');
const BROWSER = process.env.NORVEL_CHROMIUM ?? '/usr/bin/chromium';
const START_LIMIT_MS = 30_000;
// A loopback port nothing listens on: platform calls of a run without a platform fail at once
// instead of leaving the machine.
const NO_PLATFORM = 'http://127.0.0.1:9/';
const RUNTIME_HOSTS = [
  'github_releases',
  'github_proxy_a',
  'github_proxy_b',
  'github_proxy_c',
  'nodejs_official',
  'npm_mirror_cdn',
  'university_mirror',
  'cloud_vendor_mirror',
  'maker_storage',
];

/** Waits until `probe` gives a value other than undefined/false, or fails after `ms`. */
export async function waitFor(what, probe, ms = 10_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value !== undefined && value !== false && value !== null) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/**
 * One run of the program, headless, with the test bridge. `apiBaseUrl` (a closed loopback port
 * when not given) is written into app_config.json of a temporary configuration folder before it
 * starts. The run has a runtime folder of its own for its single-instance socket, so concurrent
 * runs never hand over to each other, and an empty runtimes folder with no download source, so
 * the start-up gate fetches nothing.
 */
export async function startDesktop({ apiBaseUrl = NO_PLATFORM } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'norvel-e2e-'));
  const configHome = join(home, 'config');
  mkdirSync(join(configHome, 'norvel_desktop_cn'), { recursive: true });
  writeFileSync(
    join(configHome, 'norvel_desktop_cn', 'app_config.json'),
    JSON.stringify({ nats_url: null, api_base_url: apiBaseUrl }, null, 2),
  );
  const runtimeDir = join(home, 'run');
  mkdirSync(runtimeDir, { mode: 0o700 });
  chmodSync(runtimeDir, 0o700);
  const runtimes = join(home, 'runtimes');
  mkdirSync(runtimes);
  const sources = join(home, 'runtime-sources.json');
  writeFileSync(sources, JSON.stringify({ hosts: Object.fromEntries(RUNTIME_HOSTS.map((h) => [h, ''])) }));
  const lsan = resolve(here, '../../../tests/lsan.supp');
  const child = spawn(PROGRAM, ['--headless', '--test-bridge'], {
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: configHome,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_RUNTIME_DIR: runtimeDir,
      NORVEL_RUNTIMES_DIR: runtimes,
      NORVEL_RUNTIME_SOURCES: sources,
      NORVEL_UPDATER_ENDPOINT: 'http://127.0.0.1:9',
      LSAN_OPTIONS: process.env.LSAN_OPTIONS ?? `suppressions=${lsan}:print_suppressions=0`,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const out = [];
  const err = [];
  const collect = (into) => {
    let rest = '';
    return (chunk) => {
      const lines = (rest + chunk).split('\n');
      rest = lines.pop();
      into.push(...lines);
    };
  };
  child.stdout.setEncoding('utf8').on('data', collect(out));
  child.stderr.setEncoding('utf8').on('data', collect(err));
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  let ended = null;
  exited.then((e) => (ended = e));

  const line = await waitFor(
    'the test bridge',
    () => {
      if (ended) throw new Error(`the program ended early (${JSON.stringify(ended)}): ${err.join('\n')}`);
      return out.find((l) => l.startsWith('[TestBridge] listening on '));
    },
    START_LIMIT_MS,
  );
  const origin = line.match(/listening on (http:\/\/127\.0\.0\.1:\d+)\//)[1];

  return {
    origin,
    home,
    /** The address of a page as the window `label` loads it. */
    pageUrl: (path, label) => `${origin}${path}${path.includes('?') ? '&' : '?'}__label=${label}`,
    running: () => ended === null,
    /** The text of the program's daily log so far. */
    logText() {
      const dir = join(home, 'NorvelDesktop', 'logs');
      let text = '';
      try {
        for (const name of readdirSync(dir)) text += readFileSync(join(dir, name), 'utf8');
      } catch {
        // not written yet
      }
      return text;
    },
    async stop() {
      if (ended === null) child.kill('SIGTERM');
      await exited;
      rmSync(home, { recursive: true, force: true });
    },
  };
}

/** Debian's chromium, headless, with a user-data folder of its own. */
export async function startBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'norvel-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: BROWSER,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return {
    context,
    /** A new tab whose console lines are kept in `console`. */
    async open(url) {
      const page = await context.newPage();
      page.consoleLines = [];
      page.on('console', (m) => page.consoleLines.push(m.text()));
      page.on('pageerror', (e) => page.consoleLines.push(`pageerror: ${e.message}`));
      if (url) await page.goto(url);
      return page;
    },
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * Calls one command as the page's own window would, on a connection of its own, and gives the
 * host's reply object ({ id, ok, value } or { id, ok, error }).
 */
export function hostCall(page, cmd, args = {}) {
  return page.evaluate(
    ([cmd, args]) =>
      new Promise((resolve, reject) => {
        const info = window.__NORVEL_HOST__;
        const ws = new WebSocket(info.wsUrl);
        ws.onerror = () => reject(new Error('bridge refused the connection'));
        ws.onopen = () => ws.send(JSON.stringify({ type: 'invoke', id: 1, secret: info.secret, cmd, args }));
        ws.onmessage = (e) => {
          const frame = JSON.parse(e.data);
          if (frame.id !== 1) return;
          ws.close();
          resolve(frame);
        };
      }),
    [cmd, args],
  );
}

/**
 * The same for an event sent from the page's window to every window and the host, or only to the
 * window labelled `target`.
 */
export function hostEmit(page, event, payload, target = null) {
  return page.evaluate(
    ([event, payload, target]) =>
      new Promise((resolve, reject) => {
        const info = window.__NORVEL_HOST__;
        const ws = new WebSocket(info.wsUrl);
        ws.onerror = () => reject(new Error('bridge refused the connection'));
        ws.onopen = () =>
          ws.send(JSON.stringify({ type: 'emit', id: 1, secret: info.secret, event, payload, target }));
        ws.onmessage = (e) => {
          const frame = JSON.parse(e.data);
          if (frame.id !== 1) return;
          ws.close();
          resolve(frame);
        };
      }),
    [event, payload, target],
  );
}

/** Every message a page sends over its bridge, each with the host's reply once it came. */
export function recordBridge(page) {
  const sent = [];
  page.on('websocket', (ws) => {
    const replies = new Map();
    ws.on('framesent', (f) => {
      const msg = parseFrame(f.payload);
      if (msg?.type) sent.push({ ...msg, reply: () => replies.get(msg.id) });
    });
    ws.on('framereceived', (f) => {
      const msg = parseFrame(f.payload);
      if (msg && msg.id !== undefined) replies.set(msg.id, msg);
    });
  });
  return {
    sent,
    /** The page's calls of `cmd`, in the order it made them. */
    invokes: (cmd) => sent.filter((m) => m.type === 'invoke' && m.cmd === cmd),
    /** The first answered call of `cmd`, or undefined. */
    answered: (cmd) => sent.find((m) => m.type === 'invoke' && m.cmd === cmd && m.reply()),
    /** True once the host has acknowledged the page's listener for `event`. */
    listening: (event) => sent.some((m) => m.type === 'listen' && m.event === event && m.reply()?.ok),
  };
}

function parseFrame(payload) {
  try {
    return JSON.parse(String(payload));
  } catch {
    return null;
  }
}
