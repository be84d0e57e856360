// Reads a program's reply as the pages show it: the echo line as name/value
// pairs, the conversion result, and every other line as a failure. Failures
// are not listed one by one: every line the programs print on success is
// known here, so whatever else a reply holds is what went wrong. Fetches
// replies and the board's state too; nothing here touches a page.
import { FULL_SCALE, LOCK_WAIT_SECONDS } from './board.js';

// How long a program's work takes at most once it holds its lock: well under
// a second on the board, a few seconds on a busy emulated one.
const WORK_SECONDS = 10;
// How long a page waits for a reply: longer than a program waits for the
// lock that another request holds, plus its work. A request the page gives
// up on has then failed on any board that is running at all; one that is
// stopped (its CPU taken) may still apply it later, and the pages say so.
export const REPLY_TIMEOUT_MS = (LOCK_WAIT_SECONDS + WORK_SECONDS) * 1000;

// One reply's text (as sent, or as the browser shows it: an HTML reply's
// "<P>" is then gone) to { echo, value, failures }. Each program's reply
// ends with a line that says it is done: uart's "Open <path> ok!" and the
// conversion result of the others; a reply cut before it has failed, even
// with no failure line in it.
export function parseReply(text) {
  const reply = { echo: [], value: null, failures: [] };
  let done = false;
  for (let line of text.split('\n')) {
    line = line.replace(/^<P>/i, '').trim();
    let m;
    if (line === '' || line.startsWith('QUERY_STRING is ') || line === 'Open ADC device ok!') continue;
    if (/^Open \/.* ok!$/.test(line)) done = true;
    else if ((m = line.match(/^ADC conversion result = (-?\d+)$/))) {
      reply.value = Number(m[1]);
      done = true;
    } else if (/^The .* is -?\d+/.test(line) && reply.echo.length === 0) reply.echo = echoFields(line);
    else reply.failures.push(line);
  }
  if (!done && reply.failures.length === 0) reply.failures.push('the reply ends before the board says it is done');
  return reply;
}

// "The PWM channel is 1, period is 1000, and ADC channel is 1." to
// [["PWM channel", 1], ["period", 1000], ["ADC channel", 1]].
function echoFields(line) {
  return line.replace(/\.$/, '').split(', ').map((part) => {
    const m = part.replace(/^(The|and) /, '').match(/^(.*) is (-?\d+)$/);
    return m ? [m[1], Number(m[2])] : [part, null];
  });
}

// A reply that holds only WHY it failed, in the shape of parseReply's.
export const failedReply = (why) => ({ echo: [], value: null, failures: [why] });

export function share(value) {
  return `${(value * 100 / FULL_SCALE).toFixed(1)} %`;
}

// The body of PATH as { text }, or { failure } saying why there is none. The
// body is read under the same timeout as the headers: a body that stalls or
// breaks off is no reply either.
async function fetchText(path, timeoutMs) {
  try {
    const response = await fetch(path, { cache: 'no-store', signal: AbortSignal.timeout(timeoutMs) });
    const text = await response.text();
    // The server's own error page (no such program, say) is no program's reply.
    if (!response.ok) return { failure: `HTTP ${response.status} ${response.statusText}`.trim() };
    return { text };
  } catch (e) {
    return { failure: e.name === 'TimeoutError' ? `no reply within ${timeoutMs / 1000} s` : 'no reply from the board' };
  }
}

// Fetches PATH from the board and parses the reply; a request that gets no
// reply at all becomes a reply with that failure, so callers handle one shape.
export async function ask(path, timeoutMs = REPLY_TIMEOUT_MS) {
  const { text, failure } = await fetchText(path, timeoutMs);
  return failure ? failedReply(failure) : parseReply(text);
}

export const STATE = 'cgi-bin/state';

// The board's state (see the state program) as { state }, or { failure }.
export async function askState(timeoutMs = REPLY_TIMEOUT_MS) {
  const { text, failure } = await fetchText(STATE, timeoutMs);
  if (failure) return { failure };
  return parseState(text);
}

// TEXT, one state object as the state program writes it, to { state }, or
// { failure } when it is not one.
export function parseState(text) {
  try {
    const state = JSON.parse(text);
    if (Array.isArray(state?.adc) && Array.isArray(state.pwm)) return { state };
  } catch {
    // Told below, as any other text that is not the board's state.
  }
  return { failure: 'the reply is not the board\'s state' };
}

// The stored settings record of FILE ("uart3.ini") in STATE: { settings }
// (the seven numbers), { why } (damaged, unreadable, or the folder's lock not
// taken), or null where the flash holds no such file.
export function storedSettings(state, file) {
  if (state.uart_error !== undefined) return { why: `the flash folder could not be read: ${state.uart_error}` };
  const entry = (state.uart ?? []).find((u) => u.file === file);
  if (!entry) return null;
  if (entry.settings) return { settings: entry.settings };
  return { why: entry.damaged !== undefined ? `damaged: ${entry.damaged}` : `unreadable: ${entry.unreadable}` };
}

// The words for the state of a PWM chip's output 0 (an entry of state.pwm,
// or undefined where the board has no such chip).
export function outputWords(chip) {
  if (!chip) return 'no such chip on the board';
  if (chip.error !== undefined) return `could not be read: ${chip.error}`;
  if (!chip.exported) return 'off, not exported';
  const dutyShare = chip.period > 0 ? ` (${(chip.duty_cycle * 100 / chip.period).toFixed(1)} %)` : '';
  return `${chip.enable ? 'running' : 'stopped'}, period ${chip.period} ns, duty cycle ${chip.duty_cycle} ns${dutyShare}`;
}

// Whether CHIP (an entry of state.pwm) drives its output now.
export const running = (chip) => Boolean(chip?.exported && chip.error === undefined && chip.enable === 1);

// "10:42:07" for the time T (ms since the epoch), on the 24-hour clock.
export const clock = (t) => new Date(t).toTimeString().slice(0, 8);
