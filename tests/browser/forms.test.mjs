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
  BOARD, DESKTOP, PHONE, freePort, loadChromium, sendForm, servedUrl, session, submitButton, waitForText,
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

// Starts scripts/board-sim and resolves with its URL once it serves; a port
// taken between the probe and the bind is retried on another.
async function startBoard() {
  for (let attempt = 0; ; attempt++) {
    const port = await freePort();
    const child = spawn(path.join(REPO, 'scripts/board-sim'),
      ['--port', String(port), '--state', STATE, STAGE_DIR],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    const { url, output } = await servedUrl(child);
    if (url) return { child, url };
    if (attempt === 2) throw new Error(`board-sim did not start:\n${output}`);
  }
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

// The dashboard reads the channels' files through the adc program; a file
// that cannot be opened makes that channel's reading fail.
test('the index shows the channels live, a channel that fails as failed, and pauses by hand', async () => {
  const page = await s.context.newPage();
  const asked = [];
  page.on('request', (r) => { if (r.url().includes('/cgi-bin/adc?')) asked.push(r.url()); });
  await page.goto(s.url);
  for (let ch = 0; ch < 6; ch++) await waitForText(page, `[data-channel="${ch}"] .value`, String(adcValue(ch)));
  assert.equal(await page.locator('[data-channel="3"] .share').textContent(), '20.0 %');

  const file = path.join(IIO, 'in_voltage3_raw');
  rmSync(file);
  mkdirSync(file);
  try {
    await waitForText(page, '[data-channel="3"] .value', 'failed');
    assert.equal(await page.locator('[data-channel="3"] .failure').textContent(), 'Open ADC device failed!!');
    assert.equal(await page.locator('[data-channel="3"] .share').textContent(), '');
  } finally {
    rmSync(file, { recursive: true });
    writeFileSync(file, `${BOARD.adc.at_boot[3]}\n`);
  }
  await waitForText(page, '[data-channel="3"] .value', String(BOARD.adc.at_boot[3]));

  await page.getByRole('button', { name: 'Pause' }).click();
  await waitForText(page, '#poll_state', 'Paused');
  await page.waitForTimeout(300);
  const count = asked.length;
  await page.waitForTimeout(2500);
  assert.equal(asked.length, count, 'requests went on while paused');
  const resumed = page.waitForRequest((r) => r.url().includes('/cgi-bin/adc?'));
  await page.getByRole('button', { name: 'Resume' }).click();
  await resumed;
  // A tab in the background asks nothing either.
  const setHidden = (hidden) => page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { value: h, configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
  await setHidden(true);
  await waitForText(page, '#poll_state', 'Paused while hidden');
  await setHidden(false);
  await waitForText(page, '#poll_state', 'Live');
  await page.close();
});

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

test('adc: the form reports the raw value of the chosen channel', async () => {
  const page = await openForm('adc');
  for (const channel of ['3', '5']) {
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
  const { query, text } = await send(page, 'dutyprobe', {
    pwm_ch: '2', period: '1000000', duty: '250000', adc_ch: '4',
  });
  assert.equal(query, 'pwm_ch=2&period=1000000&duty=250000&adc_ch=4');
  assert.equal(text, `QUERY_STRING is ${query}\n\n`
    + '<P>The PWM channel is 2, period is 1000000, duty is 250000, and ADC channel is 4.\n'
    + `Open ADC device ok!\nADC conversion result = ${adcValue(4)}\n`);
  assert.deepEqual(await page.locator('#parsed > *').allInnerTexts(), ['OK',
    'PWM channel\n2\nperiod\n1000000\nduty\n250000\nADC channel\n4', `ADC reading ${adcValue(4)} of ${BOARD.adc.full_scale} (80.0 %)`]);
  assert.deepEqual(
    ['pwm0/enable', 'pwm0/period', 'pwm0/duty_cycle'].map((f) => pwmFile(2, f)),
    ['1\n', '1000000\n', '250000\n']);
  // Output 0 is there already on the simulated board, so nothing is exported.
  const after = snapshot();
  const changed = Object.keys(after).filter((f) => after[f] !== before[f]);
  assert.deepEqual(changed.sort(), ['pwm0/duty_cycle', 'pwm0/enable', 'pwm0/period']
    .map((f) => `sys/class/pwm/pwmchip2/${f}`).sort(), 'only output 0 of chip 2 changes');
  await page.screenshot({ path: path.join(SHOTS, 'dutyprobe.png'), fullPage: true });
  await page.close();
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
