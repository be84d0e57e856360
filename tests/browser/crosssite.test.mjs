// Another site's page against the board, in a real browser: the board (the
// simulated board at 127.0.0.1) and a page of another site served beside it,
// as http://localhost:PORT/ (another site: sites are told apart by name) and
// as http://127.0.0.1:PORT/ (the same site, another server); https:// with
// the board's certificate where the board is on https (lighttpd), as a page
// on http is another site than one on https. That page sends
// the board's forms (GET and POST, into a frame), loads a program's address
// as an image and opens the dashboard's stream, as any page on the web
// could; the board refuses each with 403, and its flash and PWM files stay
// as they were. The board's own pages, sending the same forms, still change
// the board.
//
// The same again over plain http at names that Chromium counts as not
// secure, as a board's on a network (PLAIN_BOARD and PLAIN_OTHER, mapped to
// 127.0.0.1 by Chromium's host resolver rules): there no Sec-Fetch-Site
// comes, and the board refuses by Origin and Referer what names another
// origin. A page that sends no referrer gets its GET requests through; the
// board's own pages there still change the board.
//
// Environment (set by CTest): STAGE_DIR, the installed tree served; BUILD_DIR,
// where the state folder goes (BUILD_DIR/browser-crosssite/).
// Exits 77 (skipped) when playwright-core or /usr/bin/chromium is missing.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, loadChromium, ownCertificate, sendForm, session, startBoardSim } from './harness.mjs';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const STAGE_DIR = process.env.STAGE_DIR;
const OUT = path.join(process.env.BUILD_DIR ?? path.join(REPO, 'build/host'), 'browser-crosssite');
const STATE = path.join(OUT, 'state');
// What a request may change: the simulated flash and PWM outputs.
const CHANGED_BY_REQUESTS = [path.join(STATE, 'flash'), path.join(STATE, 'sys/class/pwm')];

const UART = { ur_port: '3', ur_baud: '9600', ur_data: '7', ur_parity: '2', ur_stop: '2', ur_flow: '1', ur_485: '0' };
const DUTY = { pwm_ch: '1', period: '1000', duty: '1000', adc_ch: '1' };
// The image's request, another output state than the form's.
const IMAGE = { ...DUTY, duty: '500' };
const PLAIN_BOARD = 'board.example';
const PLAIN_OTHER = 'elsewhere.example';
const RESOLVER_RULES = `--host-resolver-rules=MAP ${PLAIN_BOARD} 127.0.0.1, MAP ${PLAIN_OTHER} 127.0.0.1`;
const REFUSAL = "Refused: the request came from a page that is not the board's own (Sec-Fetch-Site). "
  + 'Nothing was read or changed.\n';

const chromium = loadChromium();
assert.ok(STAGE_DIR, 'STAGE_DIR must name the installed tree');

const startBoard = () => startBoardSim(STATE, STAGE_DIR);

// Every file that a request could change, with its bytes.
function snapshot() {
  const files = {};
  const walk = (dir) => {
    if (!existsSync(dir)) return;
    for (const name of readdirSync(dir)) {
      const p = path.join(dir, name);
      if (statSync(p).isDirectory()) walk(p);
      else files[path.relative(STATE, p)] = readFileSync(p, 'latin1');
    }
  };
  CHANGED_BY_REQUESTS.forEach(walk);
  return files;
}

const hidden = (fields) => Object.entries(fields)
  .map(([k, v]) => `<input type="hidden" name="${k}" value="${v}">`).join('');

// The other site's page: the board's two forms, sent as the board's pages
// send them (GET) and as POST with the query in the address, each into the
// frame "out", a button that loads dutyprobe's address as an image, and the
// dashboard's stream opened in that frame (as a page that would hold the
// board's stream slots can; an EventSource's refusal shows to Playwright
// only as a failed request). With NO_REFERRER, the page asks its browser to
// send no referrer.
function otherSitePage(board, noReferrer) {
  const query = new URLSearchParams(DUTY).toString();
  return `<!doctype html><title>another site</title>
${noReferrer ? '<meta name="referrer" content="no-referrer">' : ''}
<form id="uart" action="${board}cgi-bin/uart" method="get" target="out">${hidden(UART)}<button>uart</button></form>
<form id="duty" action="${board}cgi-bin/dutyprobe" method="get" target="out">${hidden(DUTY)}<button>duty</button></form>
<form id="post" action="${board}cgi-bin/dutyprobe?${query}" method="post" target="out"><button>post</button></form>
<button id="img" onclick="const i = new Image(); i.src = '${board}cgi-bin/dutyprobe?${new URLSearchParams(IMAGE)}'; document.body.append(i)">img</button>
<form id="stream" action="${board}cgi-bin/state" method="get" target="out">${hidden({ stream: '1' })}<button>stream</button></form>
<iframe name="out"></iframe>`;
}

const s = session(chromium, OUT, startBoard);
let other;
let scheme;
// The other site's server, started once the board serves, on the board's
// scheme; its port. /?board=URL&no-referrer: the page against the board at
// URL (the session's board when none), sending no referrer.
async function startOtherSite() {
  if (other) return other.address().port;
  const page = (req, res) => {
    const asked = new URL(req.url, 'http://other/').searchParams;
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(otherSitePage(asked.get('board') ?? s.url, asked.has('no-referrer')));
  };
  scheme = new URL(s.url).protocol;
  if (scheme === 'https:') {
    const { certificate, key } = ownCertificate();
    other = https.createServer({ cert: readFileSync(certificate), key: readFileSync(key) }, page);
  } else {
    other = http.createServer(page);
  }
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  return other.address().port;
}
after(() => new Promise((resolve) => other?.close(resolve) ?? resolve()));

// Sends each of the other site's requests from the page at PAGE_URL in
// CONTEXT to the board at BOARD; for each, what the browser sent as
// Sec-Fetch-Site and which of Origin and Referer, the board's status, and
// its reply where it refused (a stream's reply does not end).
async function sendFromOtherSite(context, pageUrl, board = s.url) {
  const page = await context.newPage();
  await page.goto(pageUrl);
  const seen = [];
  const actions = [
    ['uart GET', '#uart button', '/cgi-bin/uart', true],
    ['dutyprobe GET', '#duty button', '/cgi-bin/dutyprobe', true],
    ['dutyprobe POST', '#post button', '/cgi-bin/dutyprobe', true],
    ['dutyprobe image', '#img', '/cgi-bin/dutyprobe', false],
    ['state stream', '#stream button', '/cgi-bin/state', false],
  ];
  for (const [what, button, where, inFrame] of actions) {
    const said = (e) => { throw new Error(`${what} from ${pageUrl}: ${e.message}`); };
    const [response, shown] = await Promise.all([
      page.waitForResponse((r) => r.url().startsWith(board) && new URL(r.url()).pathname === where).catch(said),
      inFrame && page.waitForEvent('framenavigated', (f) => f.name() === 'out' && new URL(f.url()).pathname === where)
        .catch(said),
      page.click(button),
    ]);
    // The next button only once the reply shows, as a person clicks it: a
    // form sent into the frame while it takes the last reply can be dropped
    // by Chromium without a request.
    if (shown) await shown.waitForLoadState('load');
    else if (what !== 'state stream') await response.finished();
    const headers = await response.request().allHeaders();
    const sent = ['origin', 'referer'].filter((h) => headers[h] !== undefined).map((h) => `${h}: ${headers[h]}`);
    const refused = response.status() === 403;
    seen.push([what, headers['sec-fetch-site'], sent.join(', '), response.status(), refused ? await response.text() : 'served']);
  }
  await page.close();
  return seen;
}

test('another site\'s page changes nothing on the board', async () => {
  // lighttpd serves the board over HTTPS, busybox httpd over plain http.
  assert.equal(new URL(s.url).protocol, process.env.BOARD_SIM_SERVER === 'lighttpd' ? 'https:' : 'http:');
  const port = await startOtherSite();
  const before = snapshot();
  await s.failingBoard(async () => {
    for (const [origin, site] of [[`${scheme}//localhost:${port}`, 'cross-site'], [`${scheme}//127.0.0.1:${port}`, 'same-site']]) {
      const seen = (await sendFromOtherSite(s.context, `${origin}/`)).map(([what, fetchSite, , ...rest]) => [what, fetchSite, ...rest]);
      assert.deepEqual(seen, [
        ['uart GET', site, 403, REFUSAL], ['dutyprobe GET', site, 403, REFUSAL],
        ['dutyprobe POST', site, 403, REFUSAL], ['dutyprobe image', site, 403, REFUSAL],
        ['state stream', site, 403, REFUSAL],
      ], origin);
      assert.deepEqual(snapshot(), before, `files changed by ${origin}'s page`);
    }
  });
  assert.deepEqual(s.errors, []);
  // The only requests off the board's address: the other site's page.
  assert.deepEqual(s.foreign.filter((u) => !u.startsWith(`${scheme}//localhost:${port}/`)
    && !u.startsWith(`${scheme}//127.0.0.1:${port}/`)), []);
});

test('the board\'s own pages change the board', async () => {
  const page = await s.context.newPage();
  await page.goto(`${s.url}uart.html`);
  const uart = await sendForm(page, UART);
  assert.match(uart.text, /Open \/mnt\/mtdblock0\/uart\.ini ok!/);
  assert.equal(readFileSync(path.join(STATE, 'flash/uart3.ini'), 'latin1'), '3,9600,7,2,2,1,0'.padEnd(30, '\0'));
  await page.goto(`${s.url}dutyprobe.html`);
  const duty = await sendForm(page, DUTY);
  assert.match(duty.text, /ADC conversion result = \d+/);
  const pwm0 = path.join(STATE, 'sys/class/pwm/pwmchip1/pwm0');
  assert.deepEqual(['enable', 'period', 'duty_cycle'].map((f) => readFileSync(path.join(pwm0, f), 'latin1').trim()),
    ['1', '1000', '1000']);
  await page.close();
  assert.deepEqual(s.errors, []);
});

// A board on https (lighttpd) answers plain http only with a redirect.
test('over plain http at a network name, Origin and Referer tell another site\'s page',
  { skip: process.env.BOARD_SIM_SERVER === 'lighttpd' && 'the board is on https' }, async () => {
  const port = await startOtherSite();
  const boardPort = new URL(s.url).port;
  const board = `http://${PLAIN_BOARD}:${boardPort}/`;
  const plain = await launchBrowser(chromium, board, { args: [RESOLVER_RULES] });
  try {
    const before = snapshot();
    const from = (page) => `http://${PLAIN_OTHER}:${port}/${page}`;
    const samePage = `http://${PLAIN_BOARD}:${port}`;
    await plain.failingBoard(async () => {
      // Another site's page, and a page of another server at the board's
      // name: the browser names each in Referer, and a POST in Origin as
      // well.
      for (const origin of [`http://${PLAIN_OTHER}:${port}`, samePage]) {
        const seen = await sendFromOtherSite(plain.context, `${origin}/?board=${board}`, board);
        const referer = `referer: ${origin}/`;
        assert.deepEqual(seen, [
          ['uart GET', undefined, referer, 403, REFUSAL],
          ['dutyprobe GET', undefined, referer, 403, REFUSAL],
          ['dutyprobe POST', undefined, `origin: ${origin}, ${referer}`, 403, REFUSAL],
          ['dutyprobe image', undefined, referer, 403, REFUSAL],
          ['state stream', undefined, referer, 403, REFUSAL],
        ], origin);
        assert.deepEqual(snapshot(), before, `files changed by ${origin}'s page`);
      }
      // A page that sends no referrer: a POST then names no origin ("null"),
      // but a GET names nothing, as an address typed: what the board cannot
      // tell apart without HTTPS.
      const seen = await sendFromOtherSite(plain.context, from(`?board=${board}&no-referrer`), board);
      assert.deepEqual(seen, [
        ['uart GET', undefined, '', 200, 'served'],
        ['dutyprobe GET', undefined, '', 200, 'served'],
        ['dutyprobe POST', undefined, 'origin: null', 403, REFUSAL],
        ['dutyprobe image', undefined, '', 200, 'served'],
        ['state stream', undefined, '', 200, 'served'],
      ]);
      const pwm1 = path.join(STATE, 'sys/class/pwm/pwmchip1/pwm0');
      assert.deepEqual(['enable', 'period', 'duty_cycle'].map((f) => readFileSync(path.join(pwm1, f), 'latin1').trim()),
        ['1', IMAGE.period, IMAGE.duty], 'the image\'s request was not acted on');
    });
    // The board's own pages at that name: the forms act, the dashboard streams.
    const page = await plain.context.newPage();
    await page.goto(`${board}uart.html`);
    assert.match((await sendForm(page, UART)).text, /Open \/mnt\/mtdblock0\/uart\.ini ok!/);
    await page.goto(`${board}dutyprobe.html`);
    assert.match((await sendForm(page, DUTY)).text, /ADC conversion result = \d+/);
    const [stream] = await Promise.all([
      page.waitForResponse((r) => r.url() === `${board}cgi-bin/state?stream=1`),
      page.goto(`${board}index.html`),
    ]);
    assert.equal(stream.status(), 200);
    await page.close();
    assert.deepEqual(plain.errors, []);
    assert.deepEqual(plain.foreign.filter((u) => !u.startsWith(`http://${PLAIN_OTHER}:${port}/`)
      && !u.startsWith(`${samePage}/`)), []);
  } finally {
    await plain.browser.close();
  }
});
