// What the browser tests share: Debian's Chromium driven by the pinned
// playwright-core, and a board server started as a child process.
import { execFileSync, spawn } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { after, before } from 'node:test';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// The board's facts from the board description of the build under test
// (BOARD_JSON, which ctest sets; board.json at the repository's root
// otherwise): adc.channels, adc.full_scale, adc.at_boot (what each channel
// reads while no output drives it), pwm.chips.
export const BOARD = JSON.parse(readFileSync(process.env.BOARD_JSON || new URL('../../board.json', import.meta.url), 'utf8'));

export const CHROMIUM = '/usr/bin/chromium';

// Every wait of the browser tests is given as on a quiet machine and
// stretched by EMUBOARD_TIMEOUT_SCALE (default 1), as the emulated board's
// harness stretches its own.
const TIMEOUT_SCALE = Number(process.env.EMUBOARD_TIMEOUT_SCALE ?? 1);
if (!(TIMEOUT_SCALE > 0 && Number.isFinite(TIMEOUT_SCALE))) {
  throw new Error(`EMUBOARD_TIMEOUT_SCALE=${process.env.EMUBOARD_TIMEOUT_SCALE} is not a positive number`);
}
export const scaled = (ms) => ms * TIMEOUT_SCALE;
// Playwright's own default for each action and navigation.
const ACTION_TIMEOUT = 30000;
// No background networking: the machine reaches nothing outside.
export const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// playwright-core's chromium, or exit 77 (skipped) when it or the browser is missing.
export function loadChromium() {
  let chromium;
  try {
    ({ chromium } = createRequire(import.meta.url)('playwright-core'));
  } catch {
    console.log('SKIP: playwright-core is not installed (cd tests/browser && npm ci)');
    process.exit(77);
  }
  if (!existsSync(CHROMIUM)) {
    console.log(`SKIP: ${CHROMIUM} is missing (apt-get install chromium)`);
    process.exit(77);
  }
  return chromium;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// The test's own key and certificate for 127.0.0.1, made once per process
// in a temporary folder that goes at exit: { certificate, key, spki }, SPKI
// the base64 SHA-256 of its public key, which Chromium is told to trust
// (that certificate alone).
let testCertificate;
export function ownCertificate() {
  if (testCertificate) return testCertificate;
  const dir = mkdtempSync(path.join(os.tmpdir(), 'board-tls-'));
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  const certificate = path.join(dir, 'board.crt');
  const key = path.join(dir, 'board.key');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
    '-keyout', key, '-out', certificate], { stdio: 'ignore' });
  const publicKey = new X509Certificate(readFileSync(certificate)).publicKey.export({ type: 'spki', format: 'der' });
  testCertificate = { certificate, key, spki: createHash('sha256').update(publicKey).digest('base64') };
  return testCertificate;
}

// scripts/board-sim's ARGS, and where the server it runs is lighttpd (its
// --server, or BOARD_SIM_SERVER), which serves HTTPS, the test's own
// certificate.
export function boardSimArgs(args) {
  const at = args.indexOf('--server');
  const server = at >= 0 ? args[at + 1] : process.env.BOARD_SIM_SERVER;
  if (server !== 'lighttpd') return args;
  const { certificate, key } = ownCertificate();
  return ['--certificate', certificate, '--key', key, ...args];
}

// Starts scripts/board-sim serving the installed tree STAGE_DIR on the
// state folder STATE, and resolves with { child, url, port } once it serves;
// a port taken between the probe and the bind is tried again on another.
// PORT, when given, is the one port to serve on: the board coming back
// where it was.
export async function startBoardSim(state, stageDir, port) {
  const boardSim = fileURLToPath(new URL('../../scripts/board-sim', import.meta.url));
  for (let attempt = 0; ; attempt++) {
    const on = port ?? await freePort();
    const child = spawn(boardSim, boardSimArgs(['--port', String(on), '--state', state, stageDir]),
      { stdio: ['ignore', 'pipe', 'pipe'] });
    const { url, output } = await servedUrl(child);
    if (url) return { child, url, port: on };
    if (attempt === 2) throw new Error(`board-sim did not start:\n${output}`);
  }
}

// Resolves with the URL that CHILD says it serves ("serves http://..." or
// https), or with null and its output when it ends first.
export function servedUrl(child) {
  let output = '';
  return new Promise((resolve) => {
    const seen = (chunk) => {
      output += chunk;
      const m = output.match(/serves (https?:\/\/127\.0\.0\.1:\d+\/)/);
      if (m) resolve({ url: m[1], output });
    };
    child.stdout.on('data', seen);
    child.stderr.on('data', seen);
    child.once('exit', () => resolve({ url: null, output }));
  });
}

// Stops CHILD with SIGTERM and resolves once it has ended.
export function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once('exit', resolve);
    child.kill('SIGTERM');
  });
}

export const DESKTOP = { viewport: { width: 1100, height: 760 } };
export const PHONE = { viewport: { width: 360, height: 740 }, isMobile: true, hasTouch: true };

// Chromium with one page context of the desktop size, which trusts the
// certificate whose public key's SHA-256 (base64) is SPKI, or where BASE_URL
// is https and SPKI is not given, the test's own certificate, and no other. FOREIGN collects every
// request that leaves BASE_URL and ERRORS every console error and uncaught
// exception of the pages, in this context and in each made by newContext
// (OPTIONS as for Playwright's); both must stay empty. While a test makes
// the board fail on purpose, within failingBoard(FN), the browser's own
// notes of the requests that failed are no errors of the pages. SPKI is the
// hash of the one certificate Chromium trusts (the test's own, for an https
// board); ARGS are Chromium's beside CHROMIUM_ARGS; CREDENTIALS
// ({ username, password }), for a board behind a password, go with every
// request of every context.
export async function launchBrowser(chromium, baseUrl, { spki, args = [], credentials } = {}) {
  spki ??= baseUrl.startsWith('https:') ? ownCertificate().spki : undefined;
  const trust = spki ? [`--ignore-certificate-errors-spki-list=${spki}`] : [];
  const browser = await chromium.launch({
    executablePath: CHROMIUM, headless: true, args: [...CHROMIUM_ARGS, ...trust, ...args], timeout: scaled(ACTION_TIMEOUT),
  });
  const watch = watchContexts(baseUrl);
  const newContext = async (options = DESKTOP) => watch.add(await browser.newContext(
    credentials ? { ...options, httpCredentials: { ...credentials, origin: new URL(baseUrl).origin } } : options,
  ));
  return { browser, context: await newContext(), newContext, ...watch.found };
}

// What launchBrowser and launchHideable keep of each context: its default
// timeout, and its outside requests and page errors in FOUND.
function watchContexts(baseUrl) {
  const foreign = [];
  const errors = [];
  let failing = 0;
  const failingBoard = async (fn) => {
    failing += 1;
    try {
      return await fn();
    } finally {
      failing -= 1;
    }
  };
  const add = (context) => {
    context.setDefaultTimeout(scaled(ACTION_TIMEOUT));
    context.on('request', (r) => {
      if (!r.url().startsWith(baseUrl) && !r.url().startsWith('about:')) foreign.push(r.url());
    });
    context.on('console', (m) => {
      if (m.type() !== 'error' || (failing && m.text().startsWith('Failed to load resource: '))) return;
      errors.push(`${m.location().url}: ${m.text()}`);
    });
    context.on('weberror', (e) => errors.push(String(e.error())));
    return context;
  };
  return { add, found: { foreign, errors, failingBoard } };
}

// Chromium whose pages can be hidden as a person hides them: each page is a
// tab of one window, and only the window's front tab (the page opened or
// brought to front last) is visible while the window is not minimised.
// Playwright keeps every page it launches visible (it emulates focus, which
// Chromium takes as someone looking), except in the browser's own context
// of one it connects to with noDefaults: so Chromium is started here, on a
// DevTools port of loopback, and connected to. Returns what launchBrowser
// does, the one context being that own context, with close() in place of
// browser.close(), and setHidden(page, hidden), which minimises the page's
// window or brings it back and waits until the page has seen it.
export async function launchHideable(chromium, baseUrl, spki) {
  spki ??= baseUrl.startsWith('https:') ? ownCertificate().spki : undefined;
  const trust = spki ? [`--ignore-certificate-errors-spki-list=${spki}`] : [];
  const profile = mkdtempSync(path.join(os.tmpdir(), 'hideable-'));
  const child = spawn(CHROMIUM, [...CHROMIUM_ARGS, ...trust, '--headless', '--remote-debugging-address=127.0.0.1',
    '--remote-debugging-port=0', `--user-data-dir=${profile}`, `--window-size=${DESKTOP.viewport.width},${DESKTOP.viewport.height}`,
    'about:blank'], { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  const ended = new Promise((resolve) => child.once('exit', resolve));
  const endpoint = await new Promise((resolve) => {
    let said = '';
    child.stderr.on('data', (chunk) => {
      said += chunk;
      const m = said.match(/DevTools listening on (ws:\/\/127\.0\.0\.1:\d+\/\S+)/);
      if (m) resolve(m[1]);
    });
    child.once('exit', () => resolve(null));
  });
  // Chromium and its helpers are a process group of their own: the profile
  // is removed once the last of them has gone.
  const close = async () => {
    await browser?.close().catch(() => {});
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch (e) {
      if (e.code !== 'ESRCH') throw e;
    }
    await ended;
    for (let i = 0; i < 100; i++) {
      try {
        process.kill(-child.pid, 0);
      } catch {
        break;
      }
      await new Promise((resolve) => { setTimeout(resolve, 100); });
    }
    rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  };
  let browser = null;
  if (!endpoint) {
    await close();
    throw new Error('Chromium ended before it served DevTools');
  }
  browser = await chromium.connectOverCDP(endpoint, { noDefaults: true, timeout: scaled(ACTION_TIMEOUT) });
  const watch = watchContexts(baseUrl);
  const context = watch.add(browser.contexts()[0]);
  const setHidden = async (page, hidden) => {
    const cdp = await context.newCDPSession(page);
    try {
      const { windowId } = await cdp.send('Browser.getWindowForTarget');
      await cdp.send('Browser.setWindowBounds', { windowId, bounds: { windowState: hidden ? 'minimized' : 'normal' } });
      if (!hidden) await page.bringToFront();
    } finally {
      await cdp.detach();
    }
    await page.waitForFunction((h) => document.hidden === h, hidden, { polling: 50, timeout: scaled(10000) });
  };
  return { browser, context, close, setHidden, ...watch.found };
}

// The button that sends a page's board form (the one whose reply shows in
// the frame named "reply"); pages may hold other buttons.
export const submitButton = (page) => page.locator('form[target="reply"] [type="submit"]');

// Sets the board form's controls (a select by its option, an input by
// typing), sends it, and returns the reply frame, the path and query the
// browser built, and the reply text shown in the frame.
export async function sendForm(page, values) {
  for (const [id, value] of Object.entries(values)) {
    const control = page.locator(`#${id}`);
    if (await control.evaluate((e) => e.tagName) === 'SELECT') await control.selectOption(value);
    else await control.fill(value);
  }
  const frame = page.frame({ name: 'reply' });
  // The frame may already show a reply of the same program: mark it, so that
  // only the new document counts. Polled by time, not by animation frame: the
  // frame may be folded away, and a hidden frame draws no frames.
  await frame.evaluate(() => { window.stale = true; });
  await submitButton(page).click();
  await frame.waitForFunction(() => !window.stale && document.readyState === 'complete', null, { polling: 50 });
  const url = new URL(frame.url());
  const text = await frame.evaluate(() => document.body.textContent);
  return { frame, path: url.pathname, query: url.search.slice(1), text };
}

// Waits until SHOWS([SELECTOR, ARG]) holds in PAGE, or fails after TIMEOUT
// ms (scaled) with what the element SELECTOR showed last and WANTED.
async function waitForShown(page, selector, shows, arg, wanted, timeout) {
  try {
    await page.waitForFunction(shows, [selector, arg], { polling: 100, timeout: scaled(timeout) });
  } catch {
    const shown = await page.locator(selector).textContent().catch(() => null);
    throw new Error(`${selector} shows ${JSON.stringify(shown)}, not ${wanted}`);
  }
}

// Waits until the element SELECTOR of PAGE shows TEXT, or fails after TIMEOUT
// ms (scaled) with what it showed last.
export function waitForText(page, selector, text, timeout = 15000) {
  return waitForShown(page, selector, ([s, t]) => document.querySelector(s)?.textContent === t,
    text, JSON.stringify(text), timeout);
}

// Waits until the element SELECTOR of PAGE shows a whole number from LOW to
// HIGH, or fails after TIMEOUT ms (scaled) with what it showed last.
export function waitForNumber(page, selector, [low, high], timeout = 15000) {
  return waitForShown(page, selector, ([s, [lo, hi]]) => {
    const text = document.querySelector(s)?.textContent ?? '';
    return /^\d+$/.test(text) && Number(text) >= lo && Number(text) <= hi;
  }, [low, high], low === high ? JSON.stringify(String(low)) : `a number from ${low} to ${high}`, timeout);
}

// A suite's board and browser: before its tests, OUT is emptied, START()
// brings up a board ({ child, url }, or only { url } for a board that runs
// by itself; spki, the certificate Chromium trusts, as for launchBrowser;
// credentials when it asks a password) and Chromium opens on it; after them,
// both are stopped. The returned object holds url, board, what
// launchBrowser returns and one open page, once the tests run.
export function session(chromium, out, start) {
  const s = {};
  before(async () => {
    rmSync(out, { recursive: true, force: true });
    mkdirSync(out, { recursive: true });
    s.board = await start();
    s.url = s.board.url;
    Object.assign(s, await launchBrowser(chromium, s.url, { spki: s.board.spki, credentials: s.board.credentials }));
    s.page = await s.context.newPage();
  });
  after(async () => {
    await s.browser?.close();
    if (s.board?.child) await stopChild(s.board.child);
  });
  return s;
}

// PID and every process it started, children after their parent; none of
// those that end meanwhile, as a stream's program does once its client has
// gone.
export function processTree(pid) {
  let tasks;
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch (e) {
    if (e.code === 'ENOENT') return [];
    throw e;
  }
  const tree = [pid];
  for (const task of tasks) {
    let children = '';
    try {
      children = readFileSync(`/proc/${pid}/task/${task}/children`, 'latin1');
    } catch {
      continue; // the task has ended
    }
    for (const child of children.split(' ').filter(Boolean)) tree.push(...processTree(Number(child)));
  }
  return tree;
}
