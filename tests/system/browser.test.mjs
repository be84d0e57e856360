// The board's web pages in a real browser, served by the emulated board's own
// httpd (scripts/emuboard boot): a person watches the channels on the index,
// sends each form and reads the board's reply in the page, and sweeps a PWM
// output. The effects on flash and sysfs are the Python tests' business; here
// the PWM loop-back (channels 0 to 3 read chips 0 to 3) shows that the output
// runs.
//
// Screenshots, desktop and phone, land in BUILD_DIR/system-browser/. Exits 77 (skipped) when
// playwright-core or /usr/bin/chromium is missing; scripts/test installs both.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  BOARD, PHONE, freePort, loadChromium, sendForm, servedUrl, session, waitForText,
} from '../browser/harness.mjs';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const OUT = path.join(process.env.BUILD_DIR ?? path.join(REPO, 'build/board'), 'system-browser');

const chromium = loadChromium();
const { at_boot: BOOT_VALUES, full_scale: FULL_SCALE } = BOARD.adc;
// What channel N reads while output 0 of chip N runs at DUTY of PERIOD.
const level = (duty, period) => String(Math.floor((duty * FULL_SCALE) / period));

// Boots the emulated board on a new flash and resolves once it serves.
async function startBoard() {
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
// parser does not.
function get(url) {
  return new Promise((resolve, reject) => {
    http.get(url, { insecureHTTPParser: true }, (res) => {
      let body = '';
      res.setEncoding('latin1');
      res.on('data', (chunk) => { body += chunk; });
      res.on('end', () => resolve(body));
    }).on('error', reject);
  });
}

// First, while every output is as after boot.
test('the dashboard shows the boot values, then an output set from outside the page', async () => {
  await s.page.goto(s.url);
  for (const [ch, value] of BOOT_VALUES.entries()) await waitForText(s.page, `[data-channel="${ch}"] .value`, String(value));
  const reply = await get(`${s.url}cgi-bin/dutyprobe?pwm_ch=2&period=1000000&duty=250000&adc_ch=2`);
  assert.match(reply, new RegExp(`\nADC conversion result = ${level(250000, 1000000)}\n$`));
  await waitForText(s.page, '[data-channel="2"] .value', level(250000, 1000000), 8000);
  assert.equal(await s.page.locator('[data-channel="2"] .share').textContent(), '25.0 %');
  await s.page.screenshot({ path: path.join(OUT, 'index.png') });
});

test('uart: the board stores the settings', async () => {
  const { query, text } = await send('uart', { ur_port: '3', ur_baud: '9600' });
  assert.equal(query, 'ur_port=3&ur_baud=9600&ur_data=8&ur_parity=0&ur_stop=1&ur_flow=0&ur_485=0');
  assert.equal(text, `QUERY_STRING is ${query}\n\n`
    + '<P>The UART Port is 3, Baudrate is 9600, Data is 8, Parity is 0, Stop is 1, Flow Control is 0\n'
    + 'Open /mnt/mtdblock0/uart.ini ok!\n');
});

test('adc: the board reports the channel', async () => {
  const { query, text } = await send('adc', { period: '100', duty: '50', channel: '5' });
  assert.equal(query, 'period=100&duty=50&channel=5');
  assert.equal(text, `QUERY_STRING is ${query}\n\n`
    + `The period is 100, duty is 50, and ADC channel is 5.\nOpen ADC device ok!\nADC conversion result = ${BOOT_VALUES[5]}\n`);
});

test('dutyprobe: the output runs, and its channel reads the duty cycle back', async () => {
  const { query, text } = await send('dutyprobe', { pwm_ch: '0', period: '1000000', duty: '250000', adc_ch: '0' });
  assert.equal(query, 'pwm_ch=0&period=1000000&duty=250000&adc_ch=0');
  // 250000 / 1000000 of the converter's full scale, rounded down.
  assert.equal(text, `QUERY_STRING is ${query}\n\n`
    + '<P>The PWM channel is 0, period is 1000000, duty is 250000, and ADC channel is 0.\n'
    + `Open ADC device ok!\nADC conversion result = ${level(250000, 1000000)}\n`);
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

test('dutyprobe: the wave is drawn as values are typed, and refused values are marked', async () => {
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
  // beside the reading, which shows what the output does now.
  await s.page.locator('#pwm_ch').fill('1');
  await s.page.locator('#adc_ch').selectOption('5');
  await sendForm(s.page, {});
  assert.deepEqual(await s.page.locator('#parsed > *').allInnerTexts(), ['Failed',
    'PWM channel\n1\nperiod\n1000\nduty\n2000\nADC channel\n5', `ADC reading ${BOOT_VALUES[5]} of ${FULL_SCALE} (0.3 %)`,
    'Set /sys/class/pwm/pwmchip1/pwm0/duty_cycle to 2000 failed!!']);
});

// With the dashboard open beside it: its stream's readings come between the
// sweep's requests. Chip 1 runs at a quarter before, and is put back so.
test('a sweep of chip 1 plots the loop-back line on channel 1, and puts the output back as it found it', async () => {
  const dashboard = await s.context.newPage();
  await dashboard.goto(s.url);
  assert.match(await get(`${s.url}cgi-bin/dutyprobe?pwm_ch=1&period=1000000&duty=250000&adc_ch=1`),
    new RegExp(`\nADC conversion result = ${level(250000, 1000000)}\n$`));
  await waitForText(dashboard, '[data-channel="1"] .value', level(250000, 1000000), 8000);
  await s.page.goto(`${s.url}dutyprobe.html`);
  await s.page.locator('#sweep_chip').fill('1');
  await s.page.locator('#sweep_adc').selectOption('1');
  await s.page.locator('#sweep_period').fill('100000');
  await s.page.locator('#sweep_steps').fill('11');
  await s.page.getByRole('button', { name: 'Start sweep' }).click();
  await waitForText(s.page, '#sweep_state', 'Done: 11 points.', 60000);
  const expected = Array.from({ length: 11 }, (_, i) => [i * 10000, Math.floor((i * 10000 * FULL_SCALE) / 100000)]);
  const points = await s.page.locator('#sweep_plot .point').evaluateAll((cs) => cs.map((c) => ({
    x: Number(c.dataset.x), y: Number(c.dataset.y), cy: Number(c.getAttribute('cy')),
  })));
  assert.deepEqual(points.map((p) => [p.x, p.y]), expected);
  // Drawn on one straight line, rising: equal duty steps, equal steps up.
  const [first, last] = [points[0].cy, points[10].cy];
  assert.ok(last < first);
  points.forEach((p, i) => assert.ok(Math.abs(p.cy - (first + (i * (last - first)) / 10)) < 0.5, `point ${i}`));
  const rows = await s.page.locator('#sweep_table tbody tr').evaluateAll((trs) => trs.map((tr) => tr.innerText));
  assert.deepEqual(rows, expected.map(([duty, value]) => `${duty}\t${value}\t`));
  // The output as it was before the sweep: the page says so, the board
  // holds it, and its channel reads it back.
  await waitForText(s.page, '#sweep_left', 'Output left running, period 1000000 ns, duty cycle 250000 ns (25.0 %): '
    + 'it was running before the sweep, so it was put back.', 30000);
  await s.page.screenshot({ path: path.join(OUT, 'dutyprobe-sweep.png'), fullPage: true });
  assert.match(await get(`${s.url}cgi-bin/state`), /\{"chip":1,"exported":true,"period":1000000,"duty_cycle":250000,"enable":1\}/);
  await waitForText(dashboard, '[data-channel="1"] .value', level(250000, 1000000));
  assert.equal(await dashboard.locator('.channels .failed').count(), 0);
  await dashboard.close();
});

test('on a phone the dashboard and the sweep fit the screen', async () => {
  const phone = await s.newContext(PHONE);
  const small = await phone.newPage();
  for (const name of ['index', 'dutyprobe']) {
    await small.goto(`${s.url}${name}.html`);
    if (name === 'index') await waitForText(small, '[data-channel="5"] .value', '12');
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
