// The pages' reading of the programs' replies, without a browser: the lines
// of the shared reply table (tests/harness/replies.py, which the programs' own tests
// hold them to byte for byte) put together as the programs send them, and
// what the page makes of each reply. A line that the programs gain or change
// fails here, not as "Failed" on a page; a line of the reply table that no
// case below uses fails too. Beside them, where the live view draws each
// sample of the board's state on its time axis.
//
// Environment (set by CTest): STAGE_DIR, the installed tree whose
// www/reply.js and www/boardtime.js are read; PYTHON3 and PYTHONPATH, to run reply_lines.py.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const LINES = JSON.parse(execFileSync(process.env.PYTHON3 ?? 'python3', [path.join(HERE, 'reply_lines.py')], { encoding: 'latin1' }));

// The installed modules, where Node takes them as the browser does: as modules.
const www = mkdtempSync(path.join(os.tmpdir(), 'reply-test-'));
for (const name of ['reply.js', 'board.js', 'boardtime.js']) copyFileSync(path.join(process.env.STAGE_DIR, 'www', name), path.join(www, name));
writeFileSync(path.join(www, 'package.json'), '{ "type": "module" }\n');
const { outputWords, parseReply, parseState, running, storedSettings } = await import(pathToFileURL(path.join(www, 'reply.js')));
const { DRIFT_PPM, placeSample } = await import(pathToFileURL(path.join(www, 'boardtime.js')));
rmSync(www, { recursive: true });

// Lines of the table that the page never reads: the headers, the query
// line's text of a request without a query, the start or refusal of a
// stream, which the browser's EventSource reads, what a program writes
// on standard error, which no page sees, and the refusal of a request from
// another site's page, which the board's own pages never get (and would
// show by its HTTP status).
const NOT_READ = ['PLAIN', 'HTML', 'JSON', 'ABSENT', 'STREAM_START', 'STREAM_BUSY', 'STREAM_NO_SLOT', 'LOCK_WAITED_OUT',
  'STREAM_SLOT_FAILED', 'OTHER_SITE_REFUSED'];
// The state objects of reply_lines.py.
const STATES = ['STATE', 'STATE_LOCKED'];
const UART = [['UART Port', 3], ['Baudrate', 9600], ['Data', 7], ['Parity', 2], ['Stop', 2], ['Flow Control', 1]];
const UART_QUERY = [['UART Port', 2], ['Baudrate', 115200], ['Data', 8], ['Parity', 0], ['Stop', 1], ['Flow Control', 0]];
const ADC = [['period', 20000], ['duty', 5000], ['ADC channel', 5]];
const ADC_QUERY = [['period', 100], ['duty', 50], ['ADC channel', 3]];
const DUTY = [['PWM channel', 1], ['period', 1000], ['duty', 2000], ['ADC channel', 5]];
const DUTY_QUERY = [['PWM channel', 0], ['period', 1000000], ['duty', 500000], ['ADC channel', 3]];
const CUT = 'the reply ends before the board says it is done';

// The lines a program sends after its query line, and what the page reads:
// [echo, value, failures].
const CASES = [
  [['UART_ECHO', 'UART_OK'], [UART, null, []]],
  [['UART_QUERY_ECHO', 'UART_OK'], [UART_QUERY, null, []]],
  [['UART_ECHO', 'UART_OPEN_FAILED'], [UART, null, ['Open /mnt/mtdblock0/uart.ini failed!!']]],
  [['UART_ECHO', 'UART_WRITE_FAILED'], [UART, null, ['Write /mnt/mtdblock0/uart.ini failed!!']]],
  [['UART_ECHO', 'UART_TOO_LONG'], [UART, null,
    ['Settings too long for the 30-byte record, /mnt/mtdblock0/uart.ini not changed!!']]],
  [['UART_ECHO', 'UART_COPY_FAILED'], [UART, null, ['Copy to /mnt/mtdblock0/uart3.ini failed!!']]],
  [['UART_ECHO', 'UART_SYNC_FAILED'], [UART, null, ['Sync /mnt/mtdblock0/uart3.ini failed!!']]],
  [['UART_ECHO', 'UART_LOCK_FAILED'], [UART, null, ['Lock /mnt/mtdblock0 failed!!']]],
  [['UART_ECHO', 'UART_OK', 'UART_SETTINGS_SYNC_FAILED'], [UART, null, ['Sync /mnt/mtdblock0/uart.ini failed!!']]],
  [['UART_ECHO'], [UART, null, [CUT]]],
  [['ADC_ECHO', 'ADC_OK', 'ADC_RESULT'], [ADC, 4095, []]],
  [['ADC_QUERY_ECHO', 'ADC_OK', 'ADC_RESULT'], [ADC_QUERY, 4095, []]],
  [['ADC_ECHO', 'ADC_OPEN_FAILED'], [ADC, null, ['Open ADC device failed!!']]],
  [['ADC_ECHO', 'ADC_OK'], [ADC, null, [CUT]]],
  [['ADC_ECHO', 'ADC_OK', 'ADC_READ_FAILED'], [ADC, null, ['Read ADC device failed!!']]],
  [['DUTY_ECHO', 'ADC_OK', 'ADC_READ_FAILED'], [DUTY, null, ['Read ADC device failed!!']]],
  [['DUTY_ECHO', 'ADC_OK', 'ADC_RESULT'], [DUTY, 4095, []]],
  [['DUTY_QUERY_ECHO', 'ADC_OK', 'ADC_RESULT'], [DUTY_QUERY, 4095, []]],
  [['DUTY_ECHO', 'DUTY_SET_FAILED', 'ADC_OK', 'ADC_RESULT'], [DUTY, 4095,
    ['Set /sys/class/pwm/pwmchip1/pwm0/duty_cycle to 2000 failed!!']]],
  [['DUTY_ECHO', 'DUTY_LOCK_FAILED', 'ADC_OK', 'ADC_RESULT'], [DUTY, 4095, ['Lock /sys/class/pwm/pwmchip1 failed!!']]],
  [['DUTY_ECHO', 'ADC_OPEN_FAILED'], [DUTY, null, ['Open ADC device failed!!']]],
  [['MISSING'], [[], null, ['Error! Error in passing data from form to script.']]],
  [['INVALID'], [[], null, ['Error! Invalid data. Data must be numeric.']]],
];

test('each reply reads as the page shows it', () => {
  for (const [names, [echo, value, failures]] of CASES) {
    const text = LINES.QUERY_LINE + names.map((n) => LINES[n]).join('');
    assert.deepEqual(parseReply(text), { echo, value, failures }, names.join(' + '));
    // As the reply frame shows an HTML reply: its "<P>" is no text there.
    assert.deepEqual(parseReply(text.replaceAll('<P>', '')), { echo, value, failures }, `${names.join(' + ')} in a frame`);
  }
});

test('the board\'s state reads as the pages show it', () => {
  const { state } = parseState(LINES.STATE);
  assert.deepEqual(state.pwm.map(outputWords), ['off, not exported',
    'running, period 1000000 ns, duty cycle 250000 ns (25.0 %)', 'stopped, period 100000 ns, duty cycle 0 ns (0.0 %)',
    'could not be read: Permission denied']);
  assert.deepEqual(state.pwm.map(running), [false, true, false, false]);
  assert.equal(outputWords(state.pwm[4]), 'no such chip on the board');
  assert.deepEqual(['uart3.ini', 'uart4.ini', 'uart5.ini', 'uart6.ini'].map((f) => storedSettings(state, f)), [
    { settings: [3, 9600, 7, 2, 2, 1, 1] }, { why: 'damaged: not a settings record' },
    { why: 'unreadable: Permission denied' }, null]);
  assert.deepEqual(storedSettings(parseState(LINES.STATE_LOCKED).state, 'uart1.ini'),
    { why: 'the flash folder could not be read: Resource temporarily unavailable' });
  // A refused query, or a reply cut short, is no state.
  for (const text of [LINES.STATE_REFUSED, LINES.STATE.slice(0, -1)]) {
    assert.deepEqual(parseState(text), { failure: 'the reply is not the board\'s state' });
  }
});

test('every line of the reply table is in a case', () => {
  const used = new Set([...CASES.flatMap(([names]) => names), 'STATE_REFUSED']);
  const unused = Object.keys(LINES).filter((n) => n !== 'QUERY_LINE' && !NOT_READ.includes(n)
    && !STATES.includes(n) && !used.has(n));
  assert.deepEqual(unused, [], 'lines of tests/harness/replies.py that no case here reads');
});

// One page's samples in the order heard: the state's t (s), the page's time
// it came at (ms), then where it is drawn (ms, null for not drawn), the
// board clock's offset after it (page less board, ms; null for none) and
// whether the clock starts anew. Events are late by at most LATEST ms. The
// bound on the offset grows by GROWTH ms a second of the board's clock, for
// the clocks' drift.
const LATEST = 8000;
const GROWTH = DRIFT_PPM / 1000;
const SAMPLES = [
  // The first event is a second late, the next ones prompt: the axis moves
  // by the second, and the samples placed before with it.
  [100, 5000, 5000, 5000 - 100000, true],
  [101, 5010, 5010, 5010 - 101000, false],
  // Later than the bound grown since: drawn where the bound says.
  [102, 6015, 6010 + GROWTH, 5010 - 101000 + GROWTH, false],
  // Events held up for seconds are drawn where they happened, not where
  // they came.
  [103, 12000, 7010 + 2 * GROWTH, 5010 - 101000 + 2 * GROWTH, false],
  [104, 12005, 8010 + 3 * GROWTH, 5010 - 101000 + 3 * GROWTH, false],
  // Heard again (a reconnection, a snapshot beside the stream), or older
  // than what is drawn: not drawn.
  [104, 12100, null, 5010 - 101000 + 3 * GROWTH, false],
  [102.5, 12200, null, 5010 - 101000 + 3 * GROWTH, false],
  // Prompter than any before: the offset moves again.
  [110, 14000, 14000, 14000 - 110000, false],
  // A stamp with milliseconds, as late as an event can be.
  [111.25, 15250 + 1.25 * GROWTH + LATEST, 15250 + 1.25 * GROWTH, 14000 - 110000 + 1.25 * GROWTH, false],
  // The board booted again: its clock went back by more than any delay...
  [20, 40000, 40000, 40000 - 20000, true],
  [21, 41000, 41000, 40000 - 20000, false],
  // ...or by less, as it was up only for seconds: its samples come later
  // than any event can, by the clock before.
  [15, 60000, 60000, 60000 - 15000, true],
  [16, 61000, 61000, 60000 - 15000, false],
  // A board program that stamps no time, or not a number: at the arrival.
  [undefined, 70000, 70000, null, true],
  [null, 71000, 71000, null, false],
  ['72.000', 72000, 72000, null, false],
  [Infinity, 73000, 73000, null, false],
  // Stamped again (a newer program): a clock of its own.
  [500, 74000, 74000, 74000 - 500000, true],
];

test('each sample is drawn at the board\'s time of it, once', () => {
  let clock = null;
  for (const [t, arrival, at, offset, anew] of SAMPLES) {
    const placed = placeSample(clock, t, arrival, LATEST);
    assert.deepEqual([placed.at, placed.clock?.offset ?? null, placed.anew], [at, offset, anew], `t ${t} at ${arrival}`);
    // Never drawn after its arrival.
    assert.ok(placed.at === null || placed.at <= arrival, `t ${t} drawn after its arrival`);
    clock = placed.clock;
  }
});

// A dashboard open for a week on a board whose clock runs slow or fast by
// 1000 ppm (a cheap board's is off by 50 to 500): an event each second of
// the board's clock, most of them prompt, now and then one held up for
// seconds with those behind it. Each is drawn within half a second of when
// it was taken, on the page's clock, and so is each of the last minute,
// placed again with the offset now; the board is never taken for one that
// booted again.
test('a week of samples from a board whose clock drifts', () => {
  const WEEK = 7 * 24 * 3600;
  for (const ppm of [-1000, 1000]) {
    let clock = null;
    let arrival = 0;
    let seed = 1;
    const random = () => (seed = (seed * 48271) % 2147483647) / 2147483647;
    const taken = (k) => 1000 * k / (1 + ppm / 1e6);
    // The board has been up for an hour.
    const t = (k) => 3600 + k;
    let fault = null;
    for (let k = 0; k < WEEK && !fault; k++) {
      // The first is prompt: the page has nothing to place it by but its arrival.
      const delay = k > 0 && random() < 0.001 ? 1000 + 6000 * random() : 5 + 55 * random();
      // A stream's events come in order: none before the one held up.
      arrival = Math.max(taken(k) + delay, arrival + 1);
      const placed = placeSample(clock, t(k), arrival, LATEST);
      clock = placed.clock;
      const minuteAgo = k - 60;
      if (k > 0 && placed.anew) fault = 'taken for a board that booted again';
      else if (placed.at === null || Math.abs(placed.at - taken(k)) > 500 || placed.at > arrival) {
        fault = `drawn at ${placed.at}, taken at ${taken(k)}, come at ${arrival}`;
      } else if (minuteAgo >= 0 && Math.abs(t(minuteAgo) * 1000 + clock.offset - taken(minuteAgo)) > 500) {
        fault = `the sample of a minute before placed again at ${t(minuteAgo) * 1000 + clock.offset}, taken at ${taken(minuteAgo)}`;
      }
      if (fault) fault = `${ppm} ppm, after ${(k / 3600).toFixed(2)} h: ${fault}`;
    }
    assert.equal(fault, null);
  }
});
