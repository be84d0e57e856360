// The board's web pages in a real browser, served by the emulated board's own
// httpd (scripts/emuboard boot): a person opens the index, sends each form and
// reads the board's reply in the page. The effects on flash and sysfs are the
// Python tests' business; here the PWM loop-back shows that the output runs.
//
// Screenshots land in BUILD_DIR/system-browser/. Exits 77 (skipped) when
// playwright-core or /usr/bin/chromium is missing; scripts/test installs both.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  freePort, launchBrowser, loadChromium, sendForm, servedUrl, stopChild,
} from '../browser/harness.mjs';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const OUT = path.join(process.env.BUILD_DIR ?? path.join(REPO, 'build/board'), 'system-browser');

const chromium = loadChromium();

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

let board;
let browser;
let page;
let foreign;

before(async () => {
  rmSync(OUT, { recursive: true, force: true });
  mkdirSync(OUT, { recursive: true });
  board = await startBoard();
  let context;
  ({ browser, context, foreign } = await launchBrowser(chromium, board.url));
  page = await context.newPage();
});

after(async () => {
  await browser?.close();
  if (board) await stopChild(board.child);
});

// Opens PROGRAM's form from the index, sets its controls, sends it, and
// returns the query the browser built and the reply text shown in the page.
async function send(program, values) {
  await page.goto(board.url);
  await page.locator(`main a[href="${program}.html"]`).click();
  await page.waitForURL(`${board.url}${program}.html`);
  const { query, text } = await sendForm(page, values);
  await page.screenshot({ path: path.join(OUT, `${program}.png`), fullPage: true });
  return { query, text };
}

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
    + 'The period is 100, duty is 50, and ADC channel is 5.\nOpen ADC device ok!\nADC conversion result = 12\n');
});

test('dutyprobe: the output runs, and its channel reads the duty cycle back', async () => {
  const { query, text } = await send('dutyprobe', { pwm_ch: '0', period: '1000000', duty: '250000', adc_ch: '0' });
  assert.equal(query, 'pwm_ch=0&period=1000000&duty=250000&adc_ch=0');
  // 250000 / 1000000 of the converter's 4095, rounded down.
  assert.equal(text, `QUERY_STRING is ${query}\n\n`
    + '<P>The PWM channel is 0, period is 1000000, duty is 250000, and ADC channel is 0.\n'
    + 'Open ADC device ok!\nADC conversion result = 1023\n');
});

test('the pages load nothing from outside the board', () => {
  assert.deepEqual(foreign, []);
});
