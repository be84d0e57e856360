// What the browser tests share: Debian's Chromium driven by the pinned
// playwright-core, and a board server started as a child process.
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { after, before } from 'node:test';
import { createRequire } from 'node:module';
import net from 'node:net';

// The board's facts (board.json at the repository's root): adc.channels,
// adc.full_scale, adc.at_boot (what each channel reads while no output
// drives it), pwm.chips.
export const BOARD = JSON.parse(readFileSync(new URL('../../board.json', import.meta.url), 'utf8'));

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

// Resolves with the URL that CHILD says it serves ("serves http://..."), or
// with null and its output when it ends first.
export function servedUrl(child) {
  let output = '';
  return new Promise((resolve) => {
    const seen = (chunk) => {
      output += chunk;
      const m = output.match(/serves (http:\/\/127\.0\.0\.1:\d+\/)/);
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

// Chromium with one page context of the desktop size. FOREIGN collects every
// request that leaves BASE_URL and ERRORS every console error and uncaught
// exception of the pages, in this context and in each made by newContext
// (OPTIONS as for Playwright's); both must stay empty. While a test makes
// the board fail on purpose, within failingBoard(FN), the browser's own
// notes of the requests that failed are no errors of the pages. CREDENTIALS
// ({ username, password }), for a board behind a password, go with every
// request of every context.
export async function launchBrowser(chromium, baseUrl, credentials) {
  const browser = await chromium.launch({
    executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS, timeout: scaled(ACTION_TIMEOUT),
  });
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
  const newContext = async (options = DESKTOP) => {
    const context = await browser.newContext(
      credentials ? { ...options, httpCredentials: { ...credentials, origin: new URL(baseUrl).origin } } : options,
    );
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
  return { browser, context: await newContext(), newContext, foreign, errors, failingBoard };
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
// by itself, with credentials when it asks a password) and Chromium opens on it; after them, both are stopped. The returned object holds url, board, what
// launchBrowser returns and one open page, once the tests run.
export function session(chromium, out, start) {
  const s = {};
  before(async () => {
    rmSync(out, { recursive: true, force: true });
    mkdirSync(out, { recursive: true });
    s.board = await start();
    s.url = s.board.url;
    Object.assign(s, await launchBrowser(chromium, s.url, s.board.credentials));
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
