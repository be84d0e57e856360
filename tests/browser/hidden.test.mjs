// Pages nobody looks at, on the simulated board: Chromium hides them as it
// hides a person's tab (the window minimised), so the page gets its
// visibilitychange and slowed timers from the browser itself. A hidden
// dashboard holds no stream and asks nothing, and draws the time it was
// hidden as a gap; a sweep started before its tab was hidden goes on to
// its end and puts the output back.
//
// Environment (set by CTest): STAGE_DIR, the installed tree served; BUILD_DIR,
// under which the state folder goes (BUILD_DIR/hidden/). Exits 77 (skipped)
// when playwright-core or /usr/bin/chromium is missing.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  BOARD, launchHideable, loadChromium, processTree, scaled, startBoardSim, stopChild, waitForText,
} from './harness.mjs';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const STAGE_DIR = process.env.STAGE_DIR;
const OUT = path.join(process.env.BUILD_DIR ?? path.join(REPO, 'build/host'), 'hidden');
const STATE = path.join(OUT, 'state');
const IIO = path.join(STATE, 'sys/bus/iio/devices/iio:device0');
const PWM = path.join(STATE, 'sys/class/pwm');

const chromium = loadChromium();
assert.ok(STAGE_DIR, 'STAGE_DIR must name the installed tree');

const s = {};
before(async () => {
  rmSync(OUT, { recursive: true, force: true });
  mkdirSync(OUT, { recursive: true });
  s.board = await startBoardSim(STATE, STAGE_DIR);
  Object.assign(s, await launchHideable(chromium, s.board.url));
});
after(async () => {
  try {
    await s.close?.();
  } finally {
    if (s.board) await stopChild(s.board.child);
  }
});

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, scaled(ms)); });

// Whether HOLDS() comes true within MS ms (scaled), asked every 100 ms.
async function until(holds, ms) {
  for (const end = Date.now() + scaled(ms); !holds();) {
    if (Date.now() > end) return false;
    await new Promise((resolve) => { setTimeout(resolve, 100); });
  }
  return true;
}

// The board's running state programs: each stream holds one, and its slot,
// until it sees its client gone.
const statePrograms = () => processTree(s.board.child.pid)
  .filter((pid) => { try { return readFileSync(`/proc/${pid}/comm`, 'latin1').trim() === 'state'; } catch { return false; } });

const setAdc = (ch, value) => writeFileSync(path.join(IIO, `in_voltage${ch}_raw`), `${value}\n`);

// Run in the page before its scripts: the page's clock at each change of
// its visibility, and at each drawing of the graph, channel 0's lines then
// (each a list of [x, y]; a dot is a line of one point) and the graph's width.
const RECORD = () => {
  window.seen = [];
  document.addEventListener('visibilitychange', () => window.seen.push([document.visibilityState, performance.now()]));
  addEventListener('DOMContentLoaded', () => {
    const svg = document.getElementById('adc_graph');
    new MutationObserver(() => {
      window.drawn = {
        now: performance.now(),
        width: Number(svg.getAttribute('viewBox').split(' ')[2]),
        lines: [...svg.querySelectorAll('.s0')].map((e) => (e.tagName === 'circle'
          ? [[Number(e.getAttribute('cx')), Number(e.getAttribute('cy'))]]
          : e.getAttribute('points').split(' ').map((p) => p.split(',').map(Number)))),
      };
    }).observe(svg, { childList: true });
  });
};

// Channel 0's lines as last drawn in PAGE, each point as its time on the
// page's clock (the chart's margins are 44 px left and 12 px right around
// its 60 s), and the page's times of its last hiding and showing.
async function linesAndHiding(page) {
  const { drawn, seen } = await page.evaluate(() => ({ drawn: window.drawn, seen: window.seen }));
  const at = (x) => drawn.now - 60000 * (1 - (x - 44) / (drawn.width - 44 - 12));
  const [[hidden, hiddenAt], [shown, shownAt]] = seen.slice(-2);
  assert.deepEqual([hidden, shown], ['hidden', 'visible']);
  return { lines: drawn.lines.map((line) => line.map(([x]) => at(x))), hiddenAt, shownAt };
}

// The stream, and where the board refuses it, the asking once a second.
test('a hidden dashboard holds no stream, asks nothing, and draws the time it was hidden as a gap', async () => {
  for (const kind of ['stream', 'poll']) {
    await s.failingBoard(async () => {
      assert.ok(await until(() => statePrograms().length === 0, 10000), `${kind}: a stream from before still runs`);
      const page = await s.context.newPage();
      await page.addInitScript(RECORD);
      if (kind === 'poll') await page.route('**/cgi-bin/state?stream=1', (route) => route.fulfill({ status: 503, body: 'Too many streams' }));
      const asked = [];
      page.on('request', (r) => { if (r.url().includes('/cgi-bin/state')) asked.push(r.url().replace(s.board.url, '')); });
      setAdc(0, 1000);
      await page.goto(s.board.url);
      await waitForText(page, '[data-channel="0"] .value', '1000');
      await waitForText(page, '#live_state', 'Live');
      if (kind === 'stream') assert.ok(await until(() => statePrograms().length === 1, 10000), 'no stream on the board');

      // Hidden: the stream's program ends on the board (at its next event,
      // finding its client gone), and nothing more is asked.
      await s.setHidden(page, true);
      await waitForText(page, '#live_state', 'Paused while hidden');
      assert.ok(await until(() => statePrograms().length === 0, 10000),
        `${kind}: state programs still run for the hidden page: ${statePrograms()}`);
      const before = asked.length;
      setAdc(0, 1100);
      await sleep(3000);
      assert.deepEqual(asked.slice(before), [], `${kind}: the hidden page asked the board`);
      assert.equal(statePrograms().length, 0);
      assert.equal(await page.locator('[data-channel="0"] .value').textContent(), '1000');

      // Shown: live again at once, on one new stream or the asking.
      await s.setHidden(page, false);
      await waitForText(page, '#live_state', 'Live');
      await waitForText(page, '[data-channel="0"] .value', '1100');
      if (kind === 'stream') {
        assert.deepEqual(asked.slice(before), ['cgi-bin/state?stream=1']);
        assert.ok(await until(() => statePrograms().length === 1, 10000), 'no stream on the board');
      } else {
        assert.ok(asked.slice(before).every((u) => u === 'cgi-bin/state' || u === 'cgi-bin/state?stream=1'), asked.join(' '));
      }

      // Hidden for a moment, shorter than a second: still a gap, as nothing
      // was heard in it, not a line from the last sample before to the
      // first after.
      await sleep(2500);
      await s.setHidden(page, true);
      await s.setHidden(page, false);
      await sleep(3000);
      const { lines, hiddenAt, shownAt } = await linesAndHiding(page);
      const points = lines.flat();
      assert.ok(points.some((t) => t < hiddenAt) && points.some((t) => t > shownAt),
        `${kind}: no samples around the time hidden (${hiddenAt} to ${shownAt}): ${JSON.stringify(lines)}`);
      for (const line of lines) {
        for (let i = 1; i < line.length; i++) {
          assert.ok(!(line[i - 1] < hiddenAt && line[i] > shownAt),
            `${kind}: a line from ${line[i - 1]} to ${line[i]} across the time hidden, ${hiddenAt} to ${shownAt}`);
        }
      }
      await page.close();
    });
  }
});

// The sweep's every point and its putting back go out while the page is
// hidden (the first point is held until it is), and the page shows the
// end when it is looked at again.
test('a sweep goes on to its end and puts the output back while its page is hidden', async () => {
  // The last chip, read back on its own channel through the loop-back.
  const n = BOARD.pwm.chips - 1;
  const chip = path.join(PWM, `pwmchip${n}`, 'pwm0');
  const found = { period: '1000000', duty_cycle: '250000', enable: '1' };
  for (const [name, value] of Object.entries(found)) writeFileSync(path.join(chip, name), `${value}\n`);
  const page = await s.context.newPage();
  await page.goto(`${s.board.url}dutyprobe.html`);
  const sent = [];
  let release;
  const hidden = new Promise((resolve) => { release = resolve; });
  await page.route(/\/cgi-bin\/dutyprobe\?/, async (route) => {
    sent.push(new URL(route.request().url()).search.slice(1));
    if (sent.length === 1) await hidden;
    await route.continue();
  });
  await page.locator('#sweep_chip').fill(String(n));
  await page.locator('#sweep_adc').selectOption(String(n));
  await page.locator('#sweep_period').fill('100000');
  await page.locator('#sweep_steps').fill('5');
  await page.getByRole('button', { name: 'Start sweep' }).click();
  assert.ok(await until(() => sent.length === 1, 15000), 'the sweep sent no point');
  await s.setHidden(page, true);
  release();
  const putBack = `pwm_ch=${n}&period=1000000&duty=250000&adc_ch=${n}`;
  assert.ok(await until(() => sent.length === 6, 30000), `the hidden page's sweep stopped after ${JSON.stringify(sent)}`);
  assert.deepEqual(sent, [0, 25000, 50000, 75000, 100000].map((d) => `pwm_ch=${n}&period=100000&duty=${d}&adc_ch=${n}`).concat(putBack));
  await page.waitForFunction(() => document.getElementById('sweep_left').className === 'left', null, { polling: 100, timeout: scaled(30000) });
  assert.equal(await page.evaluate(() => document.hidden), true, 'the page was shown before the sweep ended');
  for (const [name, value] of Object.entries(found)) assert.equal(readFileSync(path.join(chip, name), 'latin1'), `${value}\n`, name);
  await s.setHidden(page, false);
  assert.equal(await page.locator('#sweep_state').textContent(), 'Done: 5 points.');
  assert.equal(await page.locator('#sweep_table tbody tr').count(), 5);
  assert.match(await page.locator('#sweep_left').textContent(), /^Output left running, period 1000000 ns, duty cycle 250000 ns /);
  await page.close();
});

test('no page asked anything outside the board, or failed', () => {
  assert.deepEqual(s.foreign, []);
  assert.deepEqual(s.errors, []);
});
