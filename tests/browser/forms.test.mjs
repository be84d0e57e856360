// The board's web pages in a real browser, on the simulated board: a person
// opens the index, follows each link, sends each form, and reads the reply in
// the page; the effect is checked in the simulated flash and sysfs.
//
// Environment (set by CTest): STAGE_DIR, the installed tree served; BUILD_DIR,
// where the state folder and the screenshots go (BUILD_DIR/browser/).
// Exits 77 (skipped) when playwright-core or /usr/bin/chromium is missing;
// scripts/test installs both.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  BOARD, DESKTOP, PHONE, loadChromium, processTree, sendForm, session, startBoardSim, submitButton, waitForText,
} from './harness.mjs';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const STAGE_DIR = process.env.STAGE_DIR;
const OUT = path.join(process.env.BUILD_DIR ?? path.join(REPO, 'build/host'), 'browser');
const STATE = path.join(OUT, 'state');
const SHOTS = path.join(OUT, 'screenshots');
// The simulated board's channel values, as scripts/board-sim writes them.
const IIO = path.join(STATE, 'sys/bus/iio/devices/iio:device0');
const PWM = path.join(STATE, 'sys/class/pwm');
const FLASH = path.join(STATE, 'flash');

const chromium = loadChromium();
assert.ok(STAGE_DIR, 'STAGE_DIR must name the installed tree');

const startBoard = (port) => startBoardSim(STATE, STAGE_DIR, port);

// The board-sim's processes that run the program NAME (its CGI processes).
const programProcesses = (name) => processTree(s.board.child.pid)
  .filter((pid) => { try { return readFileSync(`/proc/${pid}/comm`, 'latin1').trim() === name; } catch { return false; } });

// Sends SIGNAL to each of PIDS that is still there.
function signal(pids, sig) {
  for (const pid of pids) {
    try {
      process.kill(pid, sig);
    } catch (e) {
      if (e.code !== 'ESRCH') throw e;
    }
  }
}

// The board stops answering: every process of it stands still, its
// connections open, as a board whose CPU is taken; the function returned
// lets it go on.
function freezeBoard() {
  const tree = processTree(s.board.child.pid);
  signal(tree, 'SIGSTOP');
  return () => signal(tree, 'SIGCONT');
}

// The board goes away (its connections broken) and comes back on its port.
async function restartBoard(whileAway = async () => {}) {
  const tree = processTree(s.board.child.pid);
  const ended = new Promise((resolve) => s.board.child.once('exit', resolve));
  signal(tree.reverse(), 'SIGKILL');
  await ended;
  await whileAway();
  s.board = await startBoard(s.board.port);
}

// Every file of the simulated flash and sysfs with its bytes.
function snapshot(dir = STATE, into = {}) {
  for (const name of readdirSync(dir)) {
    const p = path.join(dir, name);
    if (statSync(p).isDirectory()) snapshot(p, into);
    else if (p.startsWith(FLASH) || p.startsWith(path.join(STATE, 'sys'))) into[path.relative(STATE, p)] = readFileSync(p).toString('latin1');
  }
  return into;
}

const adcValue = (ch) => parseInt(readFileSync(path.join(IIO, `in_voltage${ch}_raw`), 'latin1'), 10);
// A reading's share of the board's full scale, as the pages write it.
const shareOf = (value) => `${(value * 100 / BOARD.adc.full_scale).toFixed(1)} %`;
// The board's last PWM chip: the forms take any chip, the board has these.
const LAST_CHIP = BOARD.pwm.chips - 1;
const pwmFile = (chip, name) => readFileSync(path.join(PWM, `pwmchip${chip}`, name), 'latin1');

const s = session(chromium, OUT, async () => {
  mkdirSync(SHOTS, { recursive: true });
  return startBoard();
});

// Sends the open page's form to PROGRAM (see sendForm).
async function send(page, program, values) {
  const sent = await sendForm(page, values);
  assert.equal(sent.path, `/cgi-bin/${program}`);
  return sent;
}

async function openForm(program) {
  const page = await s.context.newPage();
  await page.goto(`${s.url}${program}.html`);
  return page;
}

test('the index links the three forms, and each link opens its form', async () => {
  const page = await s.context.newPage();
  await page.goto(s.url);
  const links = [
    ['Serial port settings', 'uart.html', 'cgi-bin/uart'],
    ['ADC read', 'adc.html', 'cgi-bin/adc'],
    ['PWM output with ADC read-back', 'dutyprobe.html', 'cgi-bin/dutyprobe'],
  ];
  assert.deepEqual(await page.locator('main a').evaluateAll((as) => as.map((a) => a.getAttribute('href'))),
    links.map(([, href]) => href));
  for (const [title, href, action] of links) {
    const link = page.locator(`main a[href="${href}"]`);
    assert.equal(await link.locator('strong').textContent(), title);
    await link.click();
    await page.waitForURL(`${s.url}${href}`);
    assert.equal(await page.locator('h1').textContent(), title);
    assert.equal(await page.locator('form[target="reply"]').getAttribute('action'), action);
    assert.equal(await page.locator('form[target="reply"]').getAttribute('method'), 'get');
    await page.goBack();
  }
  await page.screenshot({ path: path.join(SHOTS, 'index.png'), fullPage: true });
  await page.close();
});

// The dashboard reads the board's state from the state program's stream; a
// channel whose file cannot be read shows as failed, with why.
test('the index shows the channels live, a channel that fails as failed, and pauses by hand', async () => {
  const page = await s.context.newPage();
  const asked = [];
  page.on('request', (r) => { if (r.url().includes('/cgi-bin/state')) asked.push(r.url()); });
  await page.goto(s.url);
  for (let ch = 0; ch < BOARD.adc.channels; ch++) await waitForText(page, `[data-channel="${ch}"] .value`, String(adcValue(ch)));
  assert.equal(await page.locator('[data-channel]').count(), BOARD.adc.channels);
  assert.equal(await page.locator('[data-channel="3"] .share').textContent(), shareOf(BOARD.adc.at_boot[3]));
  assert.deepEqual(asked, [`${s.url}cgi-bin/state?stream=1`], 'one stream, nothing else');
  assert.equal(await page.locator('#pwm_table tbody tr').count(), BOARD.pwm.chips);

  const file = path.join(IIO, 'in_voltage3_raw');
  rmSync(file);
  mkdirSync(file);
  try {
    await waitForText(page, '[data-channel="3"] .value', 'failed');
    assert.equal(await page.locator('[data-channel="3"] .failure').textContent(), 'Is a directory');
    assert.equal(await page.locator('[data-channel="3"] .share').textContent(), '');
  } finally {
    rmSync(file, { recursive: true });
    writeFileSync(file, `${BOARD.adc.at_boot[3]}\n`);
  }
  await waitForText(page, '[data-channel="3"] .value', String(BOARD.adc.at_boot[3]));
  // The failed reading is a gap in the graph: channel 3's line is broken in two.
  assert.ok(await page.locator('#adc_graph .s3').count() >= 2, 'no gap in channel 3\'s line');
  await page.screenshot({ path: path.join(SHOTS, 'dashboard.png'), fullPage: true });

  await page.getByRole('button', { name: 'Pause' }).click();
  await waitForText(page, '#live_state', 'Paused');
  const count = asked.length;
  const value = (await page.locator('[data-channel="3"] .value').textContent());
  writeFileSync(file, '1000\n');
  await page.waitForTimeout(2500);
  assert.equal(asked.length, count, 'requests went on while paused');
  assert.equal(await page.locator('[data-channel="3"] .value').textContent(), value, 'the stream went on while paused');
  assert.equal(await page.locator('#board_lost').isVisible(), false, 'a pause is no silence of the board');
  const resumed = page.waitForRequest((r) => r.url().includes('/cgi-bin/state?stream=1'));
  await page.getByRole('button', { name: 'Resume' }).click();
  await resumed;
  await waitForText(page, '[data-channel="3"] .value', '1000');
  writeFileSync(file, `${BOARD.adc.at_boot[3]}\n`);
  // A tab in the background asks nothing either.
  const setHidden = (hidden) => page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { value: h, configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
  await setHidden(true);
  await waitForText(page, '#live_state', 'Paused while hidden');
  await setHidden(false);
  await waitForText(page, '#live_state', 'Live');
  await page.close();
});

const SINCE = /^No reply from the board since (\d\d:\d\d:\d\d)\.$/;

// Waits until the dashboard of PAGE says the board stopped answering, then,
// once AFTER has run, until it shows the board's values again by itself.
async function lostAndFound(page, after) {
  await page.waitForFunction(() => !document.getElementById('board_lost').hidden, null, { polling: 100, timeout: 15000 });
  const since = (await page.locator('#board_lost').textContent()).match(SINCE)?.[1];
  assert.ok(since, `the page says ${await page.locator('#board_lost').textContent()}`);
  assert.equal(await page.locator('[data-channel="0"] .value').textContent(), 'no reply');
  // The tables still hold what the board last sent, and say when that was.
  assert.deepEqual(await page.locator('.held .as_of').allInnerTexts(), [`as of ${since}`, `as of ${since}`]);
  await after();
  await waitForText(page, '[data-channel="0"] .value', String(adcValue(0)), 30000);
  assert.equal(await page.locator('#board_lost').isVisible(), false);
  assert.equal(await page.locator('.held .as_of:visible').count(), 0);
  assert.equal(await page.locator('#live_state').textContent(), 'Live');
}

test('the dashboard says since when the board stopped answering, and recovers by itself', () => s.failingBoard(async () => {
  const page = await s.context.newPage();
  await page.goto(s.url);
  await waitForText(page, '[data-channel="0"] .value', String(adcValue(0)));
  // The stream stalls, the board still answers: the page opens it anew.
  // The new stream is held back until the page has been seen saying so.
  const streams = programProcesses('state');
  assert.ok(streams.length > 0, 'no state program streams');
  const held = [];
  await page.route('**/cgi-bin/state?stream=1', (route) => { held.push(route); });
  signal(streams, 'SIGSTOP');
  try {
    await lostAndFound(page, async () => {
      await page.unroute('**/cgi-bin/state?stream=1');
      // Those the page gave up on meanwhile are gone already.
      for (const route of held) await route.continue().catch(() => {});
    });
  } finally {
    signal(streams, 'SIGCONT');
  }
  // The board stands still, then goes away and comes back.
  const resume = freezeBoard();
  await lostAndFound(page, () => restartBoard(resume));
  await page.close();
}));

test('where the board refuses a stream, the dashboard asks for the state once a second', () => s.failingBoard(async () => {
  const page = await s.context.newPage();
  await page.route('**/cgi-bin/state?stream=1', (route) => route.fulfill({ status: 503, body: 'Too many streams' }));
  const asked = [];
  page.on('request', (r) => { if (r.url().endsWith('/cgi-bin/state')) asked.push(Date.now()); });
  await page.goto(s.url);
  await waitForText(page, '[data-channel="5"] .value', String(adcValue(5)));
  const first = asked.length;
  await page.waitForTimeout(3200);
  assert.ok(asked.length - first >= 2 && asked.length - first <= 4, `${asked.length - first} snapshots in 3.2 s`);
  await page.close();
}));

// The board stamps each state with its own clock. Events that come at once
// (a stream held up on its way) are drawn as far apart as the board took
// them. The browser's reconnection, two seconds on, brings the last one
// again, drawn once, the next one, a second late, drawn a second after it,
// and an older reading, never shown as the newest. The stream here is the
// test's own: the board's state with chosen times and values.
test('the dashboard draws each sample at the board\'s time of it, and once', () => s.failingBoard(async () => {
  const page = await openForm('adc');
  const board = await page.evaluate(async () => (await fetch('cgi-bin/state')).json());
  const event = (t, value) => `data: ${JSON.stringify({ ...board, t, adc: board.adc.map((a) => ({ ...a, value })) })}\n\n`;
  // Each batch ends its stream: the browser asks again after "retry" ms.
  const batches = [
    `retry: 2000\n\n${event(100, 1000)}${event(101, 1100)}${event(102, 1200)}`,
    `retry: 200\n\n${event(102, 1200)}${event(103, 1300)}${event(101.5, 1250)}`,
  ];
  const held = [];
  // The third stream asked: both batches were read to their end.
  let bothRead;
  const third = new Promise((resolve) => { bothRead = resolve; });
  await page.route('**/cgi-bin/state?stream=1', (route) => {
    const batch = batches.shift();
    if (!batch) {
      held.push(route);
      bothRead();
      return;
    }
    route.fulfill({ contentType: 'text/event-stream', headers: { 'Cache-Control': 'no-cache' }, body: batch });
  });
  await page.goto(s.url);
  await third;
  assert.equal(await page.locator('[data-channel="0"] .value').textContent(), '1300');
  // One line of four points, a second apart, rising with the values.
  const points = (await page.locator('#adc_graph polyline.s0').getAttribute('points')).split(' ').map((p) => p.split(',').map(Number));
  const width = Number((await page.locator('#adc_graph').getAttribute('viewBox')).split(' ')[2]);
  // The chart's margins, 44 px left and 12 px right, around 60 s.
  const second = (width - 44 - 12) / 60;
  assert.equal(points.length, 4, `points ${JSON.stringify(points)}`);
  for (let i = 1; i < points.length; i++) {
    assert.ok(Math.abs(points[i][0] - points[i - 1][0] - second) < 0.05, `points ${JSON.stringify(points)}, not ${second} px apart`);
    assert.ok(points[i][1] < points[i - 1][1], `points ${JSON.stringify(points)}`);
  }
  for (const route of held) await route.abort().catch(() => {});
  await page.close();
}));

// Whether the element SELECTOR of PAGE shows, sampled every 200 ms for MS
// ms: the texts it showed, none where it never did.
async function shownDuring(page, selector, ms) {
  const seen = [];
  for (const end = Date.now() + ms; Date.now() < end;) {
    if (await page.locator(selector).isVisible()) seen.push(await page.locator(selector).textContent());
    await page.waitForTimeout(200);
  }
  return seen;
}

// A save holds the flash folder's lock, and the settings have changed: each
// event of the stream waits for the lock as long as any program does, and
// comes seconds late. The board is busy, not silent.
test('events held up by the flash folder\'s lock are no silence: one stream, nothing said', async () => {
  const page = await s.context.newPage();
  const streams = [];
  page.on('request', (r) => { if (r.url().endsWith('/cgi-bin/state?stream=1')) streams.push(r.url()); });
  await page.goto(s.url);
  await waitForText(page, '[data-channel="0"] .value', String(adcValue(0)));
  writeFileSync(path.join(FLASH, 'uart9.ini'), Buffer.concat([Buffer.from('9,2400,8,0,1,0,0'), Buffer.alloc(14)]));
  const holder = spawn('flock', ['--no-fork', '--exclusive', FLASH, 'sleep', '17'], { stdio: 'ignore' });
  try {
    assert.deepEqual(await shownDuring(page, '#board_lost', 19000), [], 'the page said the board was silent');
  } finally {
    holder.kill();
  }
  await page.waitForFunction(() => [...document.querySelectorAll('#uart_table tr')]
    .some((tr) => tr.innerText === 'uart9.ini\t9, 2400, 8, 0, 1, 0, 0'), null, { polling: 100, timeout: 15000 });
  assert.equal(streams.length, 1, 'the page opened streams beside the one the board still served');
  await page.close();
});

// A web server that passes a program's output on only once it ends (as
// lighttpd does by default) holds every event of a stream back, while a
// snapshot comes whole. Here the browser holds the stream back the same way.
test('where the web server holds the stream back, the dashboard asks once a second for good, quietly', () => s.failingBoard(async () => {
  const context = await s.newContext();
  // The page's clock, to skip past the time after which a page that was
  // refused a stream tries one again.
  await context.clock.install();
  const page = await context.newPage();
  const held = [];
  await page.route('**/cgi-bin/state?stream=1', (route) => { held.push(route); });
  const snapshots = [];
  page.on('request', (r) => { if (r.url().endsWith('/cgi-bin/state')) snapshots.push(Date.now()); });
  await page.goto(s.url);
  assert.deepEqual(await shownDuring(page, '#board_lost', 12000), [], 'the page said the board was silent');
  await waitForText(page, '[data-channel="5"] .value', String(adcValue(5)));
  assert.equal(await page.locator('#live_state').textContent(), 'Live');
  const first = snapshots.length;
  await page.waitForTimeout(3200);
  assert.ok(snapshots.length - first >= 2 && snapshots.length - first <= 4, `${snapshots.length - first} snapshots in 3.2 s`);
  // A minute and more later, the page still asks, and opens no stream.
  await page.clock.fastForward(61000);
  const file = path.join(IIO, 'in_voltage5_raw');
  writeFileSync(file, '1234\n');
  try {
    await waitForText(page, '[data-channel="5"] .value', '1234');
    await page.waitForTimeout(2000);
  } finally {
    writeFileSync(file, `${BOARD.adc.at_boot[5]}\n`);
  }
  assert.equal(held.length, 1, 'more than one stream opened');
  assert.equal(await page.locator('#board_lost').isVisible(), false);
  for (const route of held) await route.abort().catch(() => {});
  await context.close();
}));

test('uart: the form stores the settings record and the port copy', async () => {
  const page = await openForm('uart');
  const { query, text } = await send(page, 'uart', {
    ur_port: '3', ur_baud: '9600', ur_data: '7', ur_parity: '2', ur_stop: '2', ur_flow: '1', ur_485: '1',
  });
  assert.equal(query, 'ur_port=3&ur_baud=9600&ur_data=7&ur_parity=2&ur_stop=2&ur_flow=1&ur_485=1');
  assert.equal(text, `QUERY_STRING is ${query}\n\n`
    + '<P>The UART Port is 3, Baudrate is 9600, Data is 7, Parity is 2, Stop is 2, Flow Control is 1\n'
    + 'Open /mnt/mtdblock0/uart.ini ok!\n');
  // The reply read into its parts, the raw reply folded one click away.
  assert.deepEqual(await page.locator('#parsed').evaluate((box) => [...box.children].map((e) => e.innerText)),
    ['OK', 'UART Port\n3\nBaudrate\n9600\nData\n7\nParity\n2\nStop\n2\nFlow Control\n1']);
  assert.equal(await page.locator('iframe[name="reply"]').isVisible(), false);
  await page.getByText('Raw reply').click();
  assert.equal(await page.locator('iframe[name="reply"]').isVisible(), true);
  const record = Buffer.concat([Buffer.from('3,9600,7,2,2,1,1'), Buffer.alloc(14)]);
  assert.deepEqual(readFileSync(path.join(FLASH, 'uart.ini')), record);
  assert.deepEqual(readFileSync(path.join(FLASH, 'uart3.ini')), record);
  await page.screenshot({ path: path.join(SHOTS, 'uart.png'), fullPage: true });

  // The defaults of the form, sent as they stand, are a valid request too.
  await page.reload();
  const defaults = await send(page, 'uart', {});
  assert.equal(defaults.query, 'ur_port=1&ur_baud=115200&ur_data=8&ur_parity=0&ur_stop=1&ur_flow=0&ur_485=0');
  assert.match(defaults.text, /\nOpen \/mnt\/mtdblock0\/uart\.ini ok!\n$/);
  assert.deepEqual(readFileSync(path.join(FLASH, 'uart1.ini')),
    Buffer.concat([Buffer.from('1,115200,8,0,1,0,0'), Buffer.alloc(12)]));
  assert.deepEqual(readFileSync(path.join(FLASH, 'uart3.ini')), record, 'the copy of port 3 keeps its record');
  await page.close();
});

test('uart: the form is filled from the port\'s stored settings, and shows what the flash holds after a save', async () => {
  writeFileSync(path.join(FLASH, 'uart5.ini'), Buffer.concat([Buffer.from('5,57600,7,3,2,1,1'), Buffer.alloc(13)]));
  const page = await openForm('uart');
  await page.locator('#ur_port').selectOption('5');
  await waitForText(page, '#stored',
    'Stored for port 5 (uart5.ini): 57600 baud, 7 data bits, parity 3, 2 stop bits, flow control 1, 485 1.');
  const form = () => page.locator('form[target="reply"]').evaluate((f) => new URLSearchParams(new FormData(f)).toString());
  assert.equal(await form(), 'ur_port=5&ur_baud=57600&ur_data=7&ur_parity=3&ur_stop=2&ur_flow=1&ur_485=1');
  await send(page, 'uart', { ur_baud: '19200' });
  await waitForText(page, '#stored',
    'The flash holds now for port 5 (uart5.ini): 19200 baud, 7 data bits, parity 3, 2 stop bits, flow control 1, 485 1.');
  await page.close();
});

// The board stops answering while a save is under way: the page says it
// waits, and then that no reply came, never the save before.
test('uart: a save that gets no reply shows as failed, not as the save before', () => s.failingBoard(async () => {
  const page = await openForm('uart');
  await send(page, 'uart', { ur_port: '7' });
  assert.deepEqual(await page.locator('#parsed .status').allInnerTexts(), ['OK']);
  const resume = freezeBoard();
  try {
    await submitButton(page).click();
    assert.deepEqual(await page.locator('#parsed > *').allInnerTexts(), ['Waiting for the board…']);
    await page.waitForTimeout(500);
    await restartBoard(async () => {
      await waitForText(page, '#parsed .status', 'Failed');
      assert.deepEqual(await page.locator('#parsed > *').allInnerTexts(), ['Failed', 'no reply from the board']);
    });
  } finally {
    resume();
  }
  await page.close();
}));

// The board stands still while a save is on its way (its CPU taken, say):
// the page gives up, and says that the board may still apply the save. Once
// the board goes on it may do so; its reply is never taken for the answer.
test('uart: a save the page gave up on never turns into OK once the board goes on', () => s.failingBoard(async () => {
  const page = await openForm('uart');
  await page.locator('#ur_port').selectOption('8');
  await page.locator('#ur_baud').selectOption('4800');
  const resume = freezeBoard();
  try {
    await submitButton(page).click();
    await waitForText(page, '#parsed .status', 'Failed', 25000);
  } finally {
    resume();
  }
  const gaveUp = ['Failed', 'no reply within 15 s', 'The board may still apply this request: it was sent, and no reply says '
    + 'whether it was done. The page no longer waits for one.'];
  assert.deepEqual(await page.locator('#parsed > *').allInnerTexts(), gaveUp);
  // What the flash holds, read once the board answers again; by then the
  // board has dealt with the save sent before.
  await page.waitForFunction(() => /^(The flash holds now|No settings are stored) for port 8/.test(document.getElementById('stored').textContent),
    null, { polling: 100, timeout: 20000 });
  await page.waitForTimeout(2000);
  assert.deepEqual(await page.locator('#parsed > *').allInnerTexts(), gaveUp);
  assert.equal(page.frame({ name: 'reply' }).url(), 'about:srcdoc', 'the reply frame loaded the late reply');
  await page.close();
}));

test('adc: the form offers the board\'s channels and reports the raw value of the chosen one', async () => {
  const page = await openForm('adc');
  const channels = Array.from({ length: BOARD.adc.channels }, (_, n) => String(n));
  assert.deepEqual(await page.locator('#channel option').allTextContents(), channels);
  for (const channel of ['3', channels.at(-1)]) {
    const { frame, query, text } = await send(page, 'adc', { period: '20000', duty: '5000', channel });
    assert.equal(query, `period=20000&duty=5000&channel=${channel}`);
    // The reply is HTML: its "<P>" is an element, not text.
    assert.equal(text, `QUERY_STRING is ${query}\n\n`
      + `The period is 20000, duty is 5000, and ADC channel is ${channel}.\n`
      + `Open ADC device ok!\nADC conversion result = ${adcValue(channel)}\n`);
    assert.match(await frame.locator('p').textContent(), /^The period is 20000/);
  }
  await page.screenshot({ path: path.join(SHOTS, 'adc.png'), fullPage: true });
  await page.close();
});

test('dutyprobe: the form programs the PWM output and reads the channel back', async () => {
  const before = snapshot();
  const page = await openForm('dutyprobe');
  // What the output does before anything is sent, and after.
  const chip = LAST_CHIP;
  await page.locator('#pwm_ch').fill(String(chip));
  await waitForText(page, '#chip_state', `Chip ${chip}, output 0 now: stopped, period 0 ns, duty cycle 0 ns.`);
  const { query, text } = await send(page, 'dutyprobe', {
    pwm_ch: String(chip), period: '1000000', duty: '250000', adc_ch: '4',
  });
  await waitForText(page, '#chip_state', `Chip ${chip}, output 0 now: running, period 1000000 ns, duty cycle 250000 ns (25.0 %).`);
  assert.equal(query, `pwm_ch=${chip}&period=1000000&duty=250000&adc_ch=4`);
  assert.equal(text, `QUERY_STRING is ${query}\n\n`
    + `<P>The PWM channel is ${chip}, period is 1000000, duty is 250000, and ADC channel is 4.\n`
    + `Open ADC device ok!\nADC conversion result = ${adcValue(4)}\n`);
  assert.deepEqual(await page.locator('#parsed > *').allInnerTexts(), ['OK',
    `PWM channel\n${chip}\nperiod\n1000000\nduty\n250000\nADC channel\n4`,
    `ADC reading ${adcValue(4)} of ${BOARD.adc.full_scale} (${shareOf(adcValue(4))})`]);
  assert.deepEqual(
    ['pwm0/enable', 'pwm0/period', 'pwm0/duty_cycle'].map((f) => pwmFile(chip, f)),
    ['1\n', '1000000\n', '250000\n']);
  // Output 0 is there already on the simulated board, so nothing is exported.
  const after = snapshot();
  const changed = Object.keys(after).filter((f) => after[f] !== before[f]);
  assert.deepEqual(changed.sort(), ['pwm0/duty_cycle', 'pwm0/enable', 'pwm0/period']
    .map((f) => `sys/class/pwm/pwmchip${chip}/${f}`).sort(), `only output 0 of chip ${chip} changes`);
  await page.screenshot({ path: path.join(SHOTS, 'dutyprobe.png'), fullPage: true });
  await page.close();
});

// Another request holds chip 1 (here a process holding its lock) for longer
// than the whole sweep: every point and the putting back wait their bounded
// time and fail, the page says so, and nothing is left on the board to apply
// once the chip is free.
test('dutyprobe: a sweep on a chip held by another request ends in bounded time, every point failed, nothing applied later', async () => {
  const chip = path.join(PWM, 'pwmchip1');
  // --no-fork: the process killed below is the one that holds the lock.
  const holder = spawn('flock', ['--no-fork', '--exclusive', chip, 'sleep', '120'], { stdio: 'ignore' });
  try {
    await new Promise((resolve) => setTimeout(resolve, 500)); // the lock taken
    const before = snapshot();
    const page = await openForm('dutyprobe');
    await page.locator('#sweep_chip').fill('1');
    await page.locator('#sweep_adc').selectOption('1');
    await page.locator('#sweep_period').fill('100000');
    await page.locator('#sweep_steps').fill('2');
    await page.getByRole('button', { name: 'Start sweep' }).click();
    await page.waitForFunction(() => document.querySelector('#sweep_left')?.className === 'failure',
      null, { polling: 100, timeout: 60000 });
    assert.match(await page.locator('#sweep_left').textContent(),
      /^The output could not be put back \(Lock \/sys\/class\/pwm\/pwmchip1 failed!!\)\. Output left: /);
    const rows = await page.locator('#sweep_table tbody tr').evaluateAll((trs) => trs.map((tr) => tr.cells[2].textContent));
    assert.deepEqual(rows, ['Lock /sys/class/pwm/pwmchip1 failed!!', 'Lock /sys/class/pwm/pwmchip1 failed!!']);
    assert.equal(await page.locator('#sweep_plot .point').count(), 0, 'a failed point is plotted');
    assert.deepEqual(programProcesses('dutyprobe'), [], 'a request still waits after the page is done');
    holder.kill();
    await new Promise((resolve) => setTimeout(resolve, 1000));
    assert.deepEqual(snapshot(), before, 'the board changed after the page was done');
    await page.close();
  } finally {
    holder.kill();
  }
});

// A sweep of an output that was running puts back exactly its period and
// duty cycle: at its end, and as the page is left mid-sweep (its script
// then runs no more). The simulated sysfs is left byte for byte as found.
test('dutyprobe: a sweep of a running output puts back its period and duty cycle, at its end or left mid-sweep', async () => {
  const chip = path.join(PWM, `pwmchip${LAST_CHIP}`, 'pwm0');
  const cases = [['to its end', '3', '250000'], ['left mid-sweep', '1001', '300000']];
  for (const [how, steps, duty] of cases) {
    for (const [name, value] of [['period', '1000000'], ['duty_cycle', duty], ['enable', '1']]) writeFileSync(path.join(chip, name), `${value}\n`);
    const before = snapshot();
    const page = await openForm('dutyprobe');
    // Left mid-sweep, the sweep's next point is held in the browser, so that
    // none is on its way to the board when the page goes: a point that
    // reaches the chip's lock after the put-back would undo it, and the
    // test would say nothing of the put-back itself.
    const held = [];
    let hold = false;
    await page.route(/\/cgi-bin\/dutyprobe\?/, (route) => {
      if (hold && route.request().url().includes('period=100000&')) held.push(route);
      else route.continue();
    });
    await page.locator('#sweep_chip').fill(String(LAST_CHIP));
    await page.locator('#sweep_adc').selectOption('3');
    await page.locator('#sweep_period').fill('100000');
    await page.locator('#sweep_steps').fill(steps);
    await page.getByRole('button', { name: 'Start sweep' }).click();
    if (how === 'to its end') {
      await page.waitForFunction(() => ['left', 'failure'].includes(document.querySelector('#sweep_left')?.className),
        null, { polling: 100, timeout: 30000 });
      assert.equal(await page.locator('#sweep_left').textContent(), `Output left running, period 1000000 ns, duty cycle ${duty} ns `
        + `(${(Number(duty) / 10000).toFixed(1)} %): it was running before the sweep, so it was put back.`);
    } else {
      await page.waitForFunction(() => document.querySelectorAll('#sweep_table tbody tr').length >= 3, null, { polling: 50, timeout: 30000 });
      hold = true;
      for (let i = 0; i < 300 && held.length === 0; i++) await page.waitForTimeout(50);
      assert.equal(held.length, 1, 'the sweep sent no further point');
      await page.goto(s.url);
      const found = ['period', 'duty_cycle', 'enable'].map((f) => before[`sys/class/pwm/pwmchip${LAST_CHIP}/pwm0/${f}`]);
      for (let i = 0; i < 100 && ['period', 'duty_cycle', 'enable'].some((f, j) => pwmFile(LAST_CHIP, `pwm0/${f}`) !== found[j]); i++) {
        await page.waitForTimeout(100);
      }
      // Nothing of the sweep comes after the putting back.
      await page.waitForTimeout(1500);
    }
    assert.deepEqual(snapshot(), before, `swept ${how}, the output is not as found`);
    await page.close();
  }
});

// A number input takes exponent notation, which the board does not read as a
// number: the reply says so, and nothing on the board changes.
test('a value that is not a plain number gets the invalid-data reply and changes nothing', async () => {
  const cases = [
    ['dutyprobe', { pwm_ch: '1', period: '1e6', duty: '250000', adc_ch: '2' },
      'pwm_ch=1&period=1e6&duty=250000&adc_ch=2'],
    ['uart', { ur_port: '4', ur_parity: '1e1' },
      'ur_port=4&ur_baud=115200&ur_data=8&ur_parity=1e1&ur_stop=1&ur_flow=0&ur_485=0'],
  ];
  for (const [program, values, expected] of cases) {
    const before = snapshot();
    const page = await openForm(program);
    const { query, text } = await send(page, program, values);
    assert.equal(query, expected);
    assert.equal(text, `QUERY_STRING is ${query}\n\n<P>Error! Invalid data. Data must be numeric.`);
    assert.deepEqual(await page.locator('#parsed > *').allInnerTexts(),
      ['Failed', 'Error! Invalid data. Data must be numeric.']);
    assert.deepEqual(snapshot(), before, `${program} changed the board`);
    await page.screenshot({ path: path.join(SHOTS, `${program}-invalid.png`), fullPage: true });
    await page.close();
  }
});

// In a form's last field the board reads a number's leading digits and
// ignores the rest: "1e3" would be stored as 1, so the form must not send it.
test('the serial form refuses a 485 value that is not plain digits', async () => {
  const before = snapshot();
  const page = await openForm('uart');
  const frame = page.frame({ name: 'reply' });
  await page.locator('#ur_485').fill('1e3');
  await submitButton(page).click();
  assert.equal(await page.locator('#ur_485').evaluate((e) => e.validity.patternMismatch), true);
  assert.equal(frame.url(), 'about:srcdoc', 'the form was sent');
  assert.deepEqual(snapshot(), before);
  await page.close();
});

test('without JavaScript the forms still send and show the reply', async () => {
  const plain = await s.newContext({ ...DESKTOP, javaScriptEnabled: false });
  const page = await plain.newPage();
  await page.goto(s.url);
  assert.equal(await page.locator('#dashboard').isVisible(), false);
  assert.equal(await page.locator('main a').count(), 3);
  await page.goto(`${s.url}dutyprobe.html`);
  assert.equal(await page.locator('#sweep_section').isVisible(), false);
  const { text } = await send(page, 'dutyprobe', { pwm_ch: '1', period: '2000', duty: '1000', adc_ch: '1' });
  assert.ok(text.endsWith(`\nADC conversion result = ${BOARD.adc.at_boot[1]}\n`), text);
  assert.equal(await page.locator('iframe[name="reply"]').isVisible(), true);
  await plain.close();
});

test('on a phone-sized screen every page fits its width', async () => {
  const phone = await s.newContext(PHONE);
  const page = await phone.newPage();
  for (const name of ['index', 'uart', 'adc', 'dutyprobe']) {
    await page.goto(`${s.url}${name}.html`);
    if (name === 'dutyprobe') await send(page, 'dutyprobe', { pwm_ch: '0', adc_ch: '1' });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `${name}.html is ${overflow}px wider than the screen`);
    await page.screenshot({ path: path.join(SHOTS, `phone-${name}.png`), fullPage: true });
  }
  await phone.close();
});

test('the pages load nothing from outside the board and log no errors', () => {
  assert.deepEqual(s.foreign, []);
  assert.deepEqual(s.errors, []);
});
