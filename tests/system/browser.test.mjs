// The board's web pages in a real browser, served by the board's own httpd:
// a person watches the channels on the index, sends each form and reads the
// board's reply in the page, and sweeps a PWM output. The effects on flash
// and sysfs are the Python tests' business; here a PWM output wired to an
// ADC channel shows that the output runs.
//
// By default it boots the emulated board (scripts/emuboard boot), where chip
// N drives channel N exactly and the channels read board.json's boot values.
// With BOARD_URL, the web address of a board of one's own, and
// BOARD_HARDWARE, what its board file declares as JSON
// ({"pwm_chips":[0,1],"adc_channels":[0,1,2],"adc_tolerance":8,"wiring":{"0":2}};
// tests/system/test_pages.py passes both, and for an https:// board
// BOARD_SPKI, the base64 SHA-256 of its certificate's public key, the one
// certificate Chromium trusts), it boots nothing and tests that board: a value shown is checked against what the board's own programs
// read at the same moment and, where a chip is wired to a channel, against
// the output's level, both within the tolerance (0 on the emulated board).
// A board behind a password gets BOARD_USER's and BOARD_PASSWORD's, from the
// browser and from the requests made outside it.
//
// Screenshots, desktop and phone, land in BUILD_DIR/system-browser/, or
// build/remote-browser/ for a board of one's own. Exits 77 (skipped) when
// playwright-core or /usr/bin/chromium is missing; scripts/test installs both.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { X509Certificate, createHash } from 'node:crypto';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  BOARD, PHONE, freePort, loadChromium, sendForm, servedUrl, session, waitForNumber, waitForText,
} from '../browser/harness.mjs';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const REMOTE = process.env.BOARD_URL;
const CREDENTIALS = REMOTE && process.env.BOARD_USER
  ? { username: process.env.BOARD_USER, password: process.env.BOARD_PASSWORD ?? '' } : undefined;
const AUTHORIZATION = CREDENTIALS
  ? { Authorization: `Basic ${Buffer.from(`${CREDENTIALS.username}:${CREDENTIALS.password}`).toString('base64')}` }
  : {};
const OUT = REMOTE ? path.join(REPO, 'build/remote-browser')
  : path.join(process.env.BUILD_DIR ?? path.join(REPO, 'build/board'), 'system-browser');

const chromium = loadChromium();
const { at_boot: BOOT_VALUES, full_scale: FULL_SCALE } = BOARD.adc;
const range = (n) => Array.from({ length: n }, (_, i) => i);

// What the board has: the board file's, or the emulated board's.
function hardware() {
  if (!REMOTE) {
    return {
      pwm_chips: range(BOARD.pwm.chips), adc_channels: range(BOARD.adc.channels), adc_tolerance: 0,
      wiring: new Map(range(BOARD.pwm.chips).map((c) => [c, c])),
    };
  }
  let hw = null;
  try {
    hw = JSON.parse(process.env.BOARD_HARDWARE);
  } catch {
    // Told below, as any other text that is no board's hardware.
  }
  if (!Array.isArray(hw?.pwm_chips) || !Array.isArray(hw.adc_channels) || !Number.isInteger(hw.adc_tolerance)) {
    throw new Error('BOARD_URL is set, but BOARD_HARDWARE is not {"pwm_chips":[...],"adc_channels":[...],'
      + `"adc_tolerance":N,"wiring":{"CHIP":CHANNEL}}: ${process.env.BOARD_HARDWARE}`);
  }
  return { ...hw, wiring: new Map(Object.entries(hw.wiring ?? {}).map(([chip, ch]) => [Number(chip), ch])) };
}
const { pwm_chips: CHIPS, adc_channels: CHANNELS, adc_tolerance: TOLERANCE, wiring: WIRING } = hardware();

// The chips the tests drive, wired ones where there are any: the Nth
// test's is chipFor(N), so the emulated board's tests each drive a chip of
// their own, and a board with one chip drives it in every test.
const DRIVEN = CHIPS.some((c) => WIRING.has(c)) ? CHIPS.filter((c) => WIRING.has(c)) : CHIPS;
const chipFor = (n) => DRIVEN[n % DRIVEN.length];
// The channel that reads CHIP back: its wired one, else any.
const channelFor = (chip) => WIRING.get(chip) ?? CHANNELS[0];
const NO_CHIP = CHIPS.length === 0 && 'the board file names no PWM chip';
const NO_CHANNEL = CHANNELS.length === 0 && 'the board file names no ADC channel';
const NOT_WIRED = !CHIPS.some((c) => WIRING.has(c)) && 'the board file wires no PWM chip to an ADC channel';

// What a wired channel reads while its output runs at DUTY of PERIOD.
const level = (duty, period) => Math.floor((duty * FULL_SCALE) / period);
// The range a read may give between two reads of a channel that gave A and
// B, or of one that gave A, on a board whose steady channel's reads differ
// by up to the tolerance.
const between = (a, b = a) => [Math.min(a, b) - TOLERANCE, Math.max(a, b) + TOLERANCE];
function assertIn(got, [low, high], what) {
  assert.ok(got >= low && got <= high, `${what}: ${got}, not within ${low} to ${high}`);
}
// A value's share of full scale, as the pages write it.
const share = (value) => `${((value * 100) / FULL_SCALE).toFixed(1)} %`;
const card = (ch) => `[data-channel="${ch}"] .value`;

// Boots the emulated board on a new flash and resolves once it serves; a
// board of one's own is running already.
async function startBoard() {
  if (REMOTE) return { url: new URL(REMOTE).href, spki: process.env.BOARD_SPKI, credentials: CREDENTIALS };
  const port = await freePort();
  const child = spawn(path.join(REPO, 'scripts/emuboard'),
    ['boot', '--port', String(port), '--flash', path.join(OUT, 'flash.img')],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  const { url, output } = await servedUrl(child);
  if (!url) throw new Error(`the emulated board did not start:\n${output}`);
  return { child, url };
}

const s = session(chromium, OUT, startBoard);

// Opens PROGRAM's form from the index, sets its controls, sends it, and
// returns the query the browser built and the reply text shown in the s.page.
async function send(program, values) {
  await s.page.goto(s.url);
  await s.page.locator(`main a[href="${program}.html"]`).click();
  await s.page.waitForURL(`${s.url}${program}.html`);
  const { query, text } = await sendForm(s.page, values);
  await s.page.screenshot({ path: path.join(OUT, `${program}.png`), fullPage: true });
  return { query, text };
}

// The body of URL, fetched outside the browser. The programs end their
// header lines with a bare line feed, which browsers take and Node's strict
// parser does not. Over https, from the board whose certificate's public key
// is the one Chromium trusts (s.board.spki) alone.
function get(url) {
  const secure = url.startsWith('https:');
  return new Promise((resolve, reject) => {
    (secure ? https : http).get(url, { insecureHTTPParser: true, rejectUnauthorized: !secure, headers: AUTHORIZATION }, (res) => {
      if (secure) {
        const offered = new X509Certificate(res.socket.getPeerCertificate().raw);
        const key = createHash('sha256').update(offered.publicKey.export({ type: 'spki', format: 'der' })).digest('base64');
        if (key !== s.board.spki) {
          res.destroy();
          reject(new Error(`${url}: the board's certificate has public key ${key}, not BOARD_SPKI ${s.board.spki}`));
          return;
        }
      }
      let body = '';
      res.setEncoding('latin1');
      res.on('data', (chunk) => { body += chunk; });
      res.on('end', () => resolve(body));
    }).on('error', reject);
  });
}

// The board's state as its state program reports it now, fetched outside
// the browser, and the value of each declared channel in it.
async function boardState() {
  const state = JSON.parse(await get(`${s.url}cgi-bin/state`));
  const values = new Map(state.adc.map((a) => [a.channel, a.value]));
  for (const ch of CHANNELS) {
    assert.ok(values.get(ch) !== undefined, `the board reads no channel ${ch}: ${JSON.stringify(state.adc)}`);
  }
  return { state, values };
}

// The value that a reply of adc or dutyprobe ends with.
function result(text) {
  const m = text.match(/\nADC conversion result = (\d+)\n$/);
  assert.ok(m, `no ADC result at the end of ${JSON.stringify(text)}`);
  return Number(m[1]);
}

// Checks that the board runs CHIP's output at DUTY of PERIOD and, given
// GOT, what channel CH read after it was set, that GOT is what the board
// reads now and, where CHIP is wired to CH, the output's level.
async function assertRuns(chip, duty, period, ch, got) {
  const { state, values } = await boardState();
  assert.deepEqual(state.pwm.find((c) => c.chip === chip),
    { chip, exported: true, period, duty_cycle: duty, enable: 1 });
  if (got === undefined) return;
  assertIn(got, between(values.get(ch)), `channel ${ch} against the board's own read`);
  if (WIRING.get(chip) === ch) assertIn(got, between(level(duty, period)), `channel ${ch} wired to pwmchip${chip}`);
}

// Sets CHIP's output to DUTY of PERIOD from outside the browser, as another
// user of the board would, reading its channel back.
async function setOutside(chip, duty, period) {
  const ch = channelFor(chip);
  const reply = await get(`${s.url}cgi-bin/dutyprobe?pwm_ch=${chip}&period=${period}&duty=${duty}&adc_ch=${ch}`);
  await assertRuns(chip, duty, period, ch, result(reply));
}

// Waits until the dashboard PAGE shows channel CH within AROUND ([low,
// high]), and checks the share of full scale shown beside it.
async function assertCard(page, ch, around, timeout) {
  await waitForNumber(page, card(ch), around, timeout);
  const [value, shown] = await page.locator(`[data-channel="${ch}"]`)
    .evaluate((li) => ['.value', '.share'].map((c) => li.querySelector(c).textContent));
  assertIn(Number(value), around, `channel ${ch} on the dashboard`);
  assert.equal(shown, share(Number(value)), `channel ${ch}'s share of full scale`);
}

// First, while every output of the emulated board is as after boot.
test('the dashboard shows what each channel reads', { skip: NO_CHANNEL }, async () => {
  const { values } = await boardState();
  // Just booted, the emulated board's channels read their boot values.
  if (!REMOTE) assert.deepEqual(CHANNELS.map((ch) => values.get(ch)), BOOT_VALUES);
  await s.page.goto(s.url);
  for (const ch of CHANNELS) await assertCard(s.page, ch, between(values.get(ch)));
});

test('the dashboard follows an output set from outside the page', { skip: NO_CHIP || NO_CHANNEL }, async () => {
  const chip = chipFor(2);
  const ch = channelFor(chip);
  await s.page.goto(s.url);
  await setOutside(chip, 250000, 1000000);
  const { state } = await boardState();
  const row = `#pwm_table tbody tr:nth-child(${state.pwm.findIndex((c) => c.chip === chip) + 1})`;
  await waitForText(s.page, `${row} td:nth-child(2)`, 'running, period 1000000 ns, duty cycle 250000 ns (25.0 %)', 8000);
  assert.equal(await s.page.locator(`${row} td:first-child`).textContent(), String(chip));
  if (WIRING.get(chip) === ch) await assertCard(s.page, ch, between(level(250000, 1000000)), 8000);
  await s.page.screenshot({ path: path.join(OUT, 'index.png') });
});

test('uart: the board stores the settings', async () => {
  const { query, text } = await send('uart', { ur_port: '3', ur_baud: '9600' });
  assert.equal(query, 'ur_port=3&ur_baud=9600&ur_data=8&ur_parity=0&ur_stop=1&ur_flow=0&ur_485=0');
  assert.equal(text, `QUERY_STRING is ${query}\n\n`
    + '<P>The UART Port is 3, Baudrate is 9600, Data is 8, Parity is 0, Stop is 1, Flow Control is 0\n'
    + 'Open /mnt/mtdblock0/uart.ini ok!\n');
});

test('adc: the board reports the channel', { skip: NO_CHANNEL }, async () => {
  const ch = CHANNELS.at(-1);
  const before = await boardState();
  const { query, text } = await send('adc', { period: '100', duty: '50', channel: String(ch) });
  const after = await boardState();
  assert.equal(query, `period=100&duty=50&channel=${ch}`);
  const got = result(text);
  assert.equal(text, `QUERY_STRING is ${query}\n\n`
    + `The period is 100, duty is 50, and ADC channel is ${ch}.\nOpen ADC device ok!\nADC conversion result = ${got}\n`);
  assertIn(got, between(before.values.get(ch), after.values.get(ch)), `channel ${ch}`);
});

test('dutyprobe: the output runs, and its channel reads the duty cycle back', { skip: NO_CHIP || NO_CHANNEL }, async () => {
  const chip = chipFor(0);
  const ch = channelFor(chip);
  const { query, text } = await send('dutyprobe', { pwm_ch: String(chip), period: '1000000', duty: '250000', adc_ch: String(ch) });
  assert.equal(query, `pwm_ch=${chip}&period=1000000&duty=250000&adc_ch=${ch}`);
  const got = result(text);
  assert.equal(text, `QUERY_STRING is ${query}\n\n`
    + `<P>The PWM channel is ${chip}, period is 1000000, duty is 250000, and ADC channel is ${ch}.\n`
    + `Open ADC device ok!\nADC conversion result = ${got}\n`);
  await assertRuns(chip, 250000, 1000000, ch, got);
});

// The share of time high and the pulses (runs of high) of the drawn wave,
// from its path (M x,y, then V and H steps) and the low level, the ground
// line's y.
function drawnWave(d, low) {
  const steps = [...d.matchAll(/([MVH])([\d.]+)(?:,([\d.]+))?/g)];
  let [x, y] = [Number(steps[0][2]), Number(steps[0][3])];
  let [high, total, pulses, wasHigh] = [0, 0, 0, false];
  for (const [, op, a] of steps.slice(1)) {
    if (op === 'V') {
      y = Number(a);
      continue;
    }
    total += Number(a) - x;
    if (y !== low) high += Number(a) - x;
    if (y !== low && !wasHigh) pulses += 1;
    wasHigh = y !== low;
    x = Number(a);
  }
  return { share: Math.round((high / total) * 1000) / 1000, pulses };
}

test('dutyprobe: the wave is drawn as values are typed, and refused values are marked', { skip: NO_CHANNEL }, async () => {
  await s.page.goto(`${s.url}dutyprobe.html`);
  // period, duty: caption, share of time high and pulses drawn, fields marked
  const cases = [
    ['1000000', '250000', 'Duty cycle 25.0 %, 1 kHz', { share: 0.25, pulses: 3 }, []],
    ['3000', '3000', 'Duty cycle 100.0 %, 333.3 kHz', { share: 1, pulses: 1 }, []],
    ['100000', '0', 'Duty cycle 0.0 %, 10 kHz', { share: 0, pulses: 0 }, []],
    ['0', '0', 'Refused: the board would leave the output as it is.', null, ['period']],
    ['1000', '2000', 'Refused: the board would leave the output as it is.', null, ['duty']],
  ];
  for (const [period, duty, caption, wave, marked] of cases) {
    await s.page.locator('#period').fill(period);
    await s.page.locator('#duty').fill(duty);
    assert.equal(await s.page.locator('#wave_caption').textContent(), caption, `${period}/${duty}`);
    const drawn = await s.page.locator('#wave_svg').evaluate((svg) => {
      const [wave, ground] = ['.wave', '.ground'].map((c) => svg.querySelector(c)?.getAttribute('d'));
      return wave ? [wave, Number(ground.match(/,([\d.]+)/)[1])] : null;
    });
    assert.deepEqual(drawn && drawnWave(...drawn), wave, `${period}/${duty}`);
    assert.deepEqual(await s.page.locator('input[aria-invalid]').evaluateAll((es) => es.map((e) => e.id)), marked);
    if (period === '1000000') await s.page.screenshot({ path: path.join(OUT, 'dutyprobe-wave.png') });
  }
  assert.equal(await s.page.locator('#hint_duty').textContent(), 'The kernel refuses a duty cycle above the period.');
  // Sent all the same, the board refuses it too; the page names the failure
  // beside the reading, which shows what the output does now. The board
  // refuses it before it touches the chip, so any chip number serves.
  const ch = CHANNELS.at(-1);
  await s.page.locator('#pwm_ch').fill('1');
  await s.page.locator('#adc_ch').selectOption(String(ch));
  const before = await boardState();
  await sendForm(s.page, {});
  const after = await boardState();
  const parsed = await s.page.locator('#parsed > *').allInnerTexts();
  const value = Number(parsed[2]?.match(/^ADC reading (\d+) /)?.[1]);
  assert.deepEqual(parsed, ['Failed',
    `PWM channel\n1\nperiod\n1000\nduty\n2000\nADC channel\n${ch}`, `ADC reading ${value} of ${FULL_SCALE} (${share(value)})`,
    'Set /sys/class/pwm/pwmchip1/pwm0/duty_cycle to 2000 failed!!']);
  assertIn(value, between(before.values.get(ch), after.values.get(ch)), `channel ${ch}`);
});

// With the dashboard open beside it: its stream's readings come between the
// sweep's requests. The chip runs at a quarter before, and is put back so.
test('a sweep plots the read-back of a chip, and puts the output back as it found it', { skip: NO_CHIP || NO_CHANNEL }, async (t) => {
  const chip = chipFor(1);
  const ch = channelFor(chip);
  const wired = WIRING.get(chip) === ch;
  const dashboard = await s.context.newPage();
  await dashboard.goto(s.url);
  await setOutside(chip, 250000, 1000000);
  if (wired) await assertCard(dashboard, ch, between(level(250000, 1000000)), 8000);
  await s.page.goto(`${s.url}dutyprobe.html`);
  await s.page.locator('#sweep_chip').fill(String(chip));
  await s.page.locator('#sweep_adc').selectOption(String(ch));
  await s.page.locator('#sweep_period').fill('100000');
  await s.page.locator('#sweep_steps').fill('11');
  await s.page.getByRole('button', { name: 'Start sweep' }).click();
  await waitForText(s.page, '#sweep_state', 'Done: 11 points.', 60000);
  const points = await s.page.locator('#sweep_plot .point').evaluateAll((cs) => cs.map((c) => ({
    x: Number(c.dataset.x), y: Number(c.dataset.y), cy: Number(c.getAttribute('cy')),
  })));
  assert.deepEqual(points.map((p) => p.x), range(11).map((i) => i * 10000));
  // Every step set and read, each in the table as plotted.
  const rows = await s.page.locator('#sweep_table tbody tr').evaluateAll((trs) => trs.map((tr) => tr.innerText));
  assert.deepEqual(rows, points.map((p) => `${p.x}\t${p.y}\t`));
  await t.test('its points lie on the loop-back line', { skip: NOT_WIRED }, () => {
    for (const p of points) assertIn(p.y, between(level(p.x, 100000)), `read back at duty cycle ${p.x}`);
    // Drawn on one straight line, rising.
    const [first, last] = [points[0], points.at(-1)];
    assert.ok(last.cy < first.cy);
    for (const p of points) {
      const onLine = first.cy + ((p.y - first.y) * (last.cy - first.cy)) / (last.y - first.y);
      assert.ok(Math.abs(p.cy - onLine) < 0.5, `point at duty cycle ${p.x} drawn at ${p.cy}, not ${onLine}`);
    }
  });
  // The output as it was before the sweep: the page says so, the board
  // holds it, and a wired channel reads it back.
  await waitForText(s.page, '#sweep_left', 'Output left running, period 1000000 ns, duty cycle 250000 ns (25.0 %): '
    + 'it was running before the sweep, so it was put back.', 30000);
  await s.page.screenshot({ path: path.join(OUT, 'dutyprobe-sweep.png'), fullPage: true });
  await assertRuns(chip, 250000, 1000000);
  if (wired) await assertCard(dashboard, ch, between(level(250000, 1000000)));
  const failed = await dashboard.locator('.channels .failed').evaluateAll((lis) => lis.map((li) => Number(li.dataset.channel)));
  assert.deepEqual(failed.filter((c) => CHANNELS.includes(c)), []);
  await dashboard.close();
});

test('on a phone the dashboard and the sweep fit the screen', async () => {
  const phone = await s.newContext(PHONE);
  const small = await phone.newPage();
  for (const name of ['index', 'dutyprobe']) {
    await small.goto(`${s.url}${name}.html`);
    // Once the channels are shown, the page is as wide as it gets.
    if (name === 'index' && !NO_CHANNEL) {
      const ch = CHANNELS.at(-1);
      await waitForNumber(small, card(ch), between((await boardState()).values.get(ch)));
    }
    const overflow = await small.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `${name}.html is ${overflow}px wider than the screen`);
    await small.screenshot({ path: path.join(OUT, `phone-${name}.png`) });
  }
  await phone.close();
});

test('the pages load nothing from outside the board and log no errors', () => {
  assert.deepEqual(s.foreign, []);
  assert.deepEqual(s.errors, []);
});
