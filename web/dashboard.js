// The index's live view of the board: the ADC channels against time, each PWM
// output's state and the stored serial settings, all from the state program.
// One stream per open page (the board sends an event about once a second and
// sleeps between them); where the board refuses a stream (its streams are
// all taken), the browser has none, or the web server holds a stream's
// events back, the page asks for the state once a second instead. When the
// board goes quiet the page says since when, and opens the stream anew until
// the board answers again.
import { BOARD, FULL_SCALE, LOCK_WAIT_SECONDS } from './board.js';
import { STATE, askState, clock, outputWords, parseState, share, storedSettings } from './reply.js';
import { timeChart } from './chart.js';

const STREAM = `${STATE}?stream=1`;
const SPAN_MS = 60000;
const POLL_MS = 1000;
// Events come about once a second: a reading more than this after the one
// before leaves a gap in the graph.
const GAP_MS = 2500;
// The state program reads the settings under the flash folder's lock, which
// it may wait for as long as any program (while a save holds it): an event
// may come that much later than its second. Past the longest such wait and a
// margin, the board has stopped answering: the page says so and opens the
// stream anew (a stalled stream never ends by itself). Never sooner, so that
// a stream the board is still serving is not given up for another.
const SILENCE_MS = (LOCK_WAIT_SECONDS + 1 + 2) * 1000;
// A stream that has sent no first event for as long, while the board answers
// a snapshot, is one the web server holds back until the program ends (a
// server that buffers the output of its programs): the page then asks once a
// second for the rest of its life, rather than leave a program running on
// the board, and a stream slot taken, for each try.
const FIRST_EVENT_MS = SILENCE_MS;
// A page that fell back to asking because the board refused a stream tries
// the stream again this often, as the board may have a stream free by then.
const STREAM_RETRY_MS = 60000;

const $ = (id) => document.getElementById(id);
const section = $('dashboard');
const pauseButton = $('pause');
const liveState = $('poll_state');
const lost = $('board_lost');
const asOf = [...section.querySelectorAll('.as_of')];
const cards = [];
let pausedByHand = false;
// 'stream' or 'poll', and the stream or timer of it.
let mode = typeof EventSource === 'function' ? 'stream' : 'poll';
let source = null;
let timer = null;
let pollingSince = 0;
// Set for good once the web server is found to hold the stream back.
let heldBack = false;
// The stream's connection under way (a new one with each stream, and with
// each of the browser's own reconnections): since when, whether it has sent
// an event yet, and whether the snapshot has been asked beside it.
let connection = null;
// Each start bumps it, so that a round still under way from before a pause
// ends quietly instead of running beside the new one.
let generation = 0;
const opened = Date.now();
// When the board last sent its state, and since when the page has been
// waiting for it without a pause; the later of both starts the silence.
let lastHeard = null;
let waitingSince = opened;
let lastFailure = null;
let lastTried = opened;

function card(channel) {
  const item = document.createElement('li');
  item.dataset.channel = String(channel);
  item.innerHTML = `<h3><span class="swatch s${channel}"></span>Channel ${channel}</h3>`
    + '<p class="value"></p><p class="share"></p><p class="failure" hidden></p>';
  return { li: item, channel, history: [], value: item.querySelector('.value'), share: item.querySelector('.share'), failure: item.querySelector('.failure') };
}

function showChannel(c, entry, t) {
  const failed = !entry || entry.value === undefined;
  c.li.classList.toggle('failed', failed);
  c.history.push({ t, v: failed ? null : entry.value });
  while (c.history.length && c.history[0].t < t - SPAN_MS) c.history.shift();
  if (failed) {
    // Never the last good value: it is not what the channel reads now.
    c.value.textContent = 'failed';
    c.share.textContent = '';
    c.failure.hidden = false;
    c.failure.textContent = entry?.error ?? 'the board sent no reading of this channel';
  } else {
    c.value.textContent = String(entry.value);
    c.share.textContent = share(entry.value);
    c.failure.hidden = true;
  }
}

function rows(table, cells) {
  table.tBodies[0].replaceChildren(...cells.map((texts) => {
    const tr = document.createElement('tr');
    for (const [text, className] of texts) tr.append(Object.assign(document.createElement('td'), { textContent: text, className: className ?? '' }));
    return tr;
  }));
}

function showState(state, t) {
  for (const c of cards) showChannel(c, state.adc.find((a) => a.channel === c.channel), t);
  drawGraph(t);
  rows($('pwm_table'), state.pwm.map((chip) => [[String(chip.chip)], [outputWords(chip), chip.error !== undefined ? 'failure' : '']]));
  const files = state.uart_error !== undefined ? [{ file: 'uart*.ini' }] : state.uart ?? [];
  rows($('uart_table'), files.length ? files.map(({ file }) => {
    const stored = storedSettings(state, file);
    return [[file], stored.settings ? [stored.settings.join(', ')] : [stored.why, 'failure']];
  }) : [[['none stored yet', 'muted']]]);
}

const drawGraph = (now) => timeChart($('adc_graph'), cards.map((c) => c.history), now, SPAN_MS, FULL_SCALE, GAP_MS);

function heard(state) {
  lastHeard = Date.now();
  lastFailure = null;
  lost.hidden = true;
  section.classList.remove('quiet');
  for (const p of asOf) p.hidden = true;
  showState(state, lastHeard);
}

// Once a second while live: the graph moves on with the clock, and a board
// that has gone quiet is named as such.
function watch() {
  const now = Date.now();
  drawGraph(now);
  if (connection && !connection.spoke && !connection.asked && now - connection.since >= FIRST_EVENT_MS) askBeside(connection);
  // The snapshot asked beside a silent stream tells whether it is the board
  // or its web server that says nothing.
  if (connection?.asked === 'waiting') return;
  if (now - Math.max(lastHeard ?? 0, waitingSince) < SILENCE_MS) return;
  lost.hidden = false;
  lost.textContent = `No reply from the board since ${clock(lastHeard ?? opened)}${lastFailure ? ` (${lastFailure})` : ''}.`;
  section.classList.add('quiet');
  // The tables keep what the board last sent, and say when that was.
  for (const p of asOf) {
    p.hidden = lastHeard === null;
    p.textContent = lastHeard === null ? '' : `as of ${clock(lastHeard)}`;
  }
  for (const c of cards) {
    c.value.textContent = 'no reply';
    c.share.textContent = '';
    c.failure.hidden = true;
  }
  if (mode === 'stream' && now - lastTried >= SILENCE_MS) openStream();
}

// Asks the snapshot while the stream's connection CONN has sent nothing for
// FIRST_EVENT_MS. Answered while that connection still says nothing, the
// web server holds the stream back: the page asks once a second from then on.
async function askBeside(conn) {
  conn.asked = 'waiting';
  const mine = generation;
  const { state, failure } = await askState(SILENCE_MS);
  conn.asked = 'done';
  if (mine !== generation) return;
  if (state && conn === connection && !conn.spoke) {
    heldBack = true;
    mode = 'poll';
    pollingSince = Date.now();
    start();
    heard(state);
    return;
  }
  if (state) heard(state);
  else lastFailure = failure;
}

function openStream() {
  // Never two at once: the one before is closed first.
  source?.close();
  lastTried = Date.now();
  const stream = new EventSource(STREAM);
  source = stream;
  connection = { since: Date.now(), spoke: false, asked: false };
  stream.onmessage = (e) => {
    if (stream !== source) return;
    connection.spoke = true;
    const { state, failure } = parseState(e.data);
    if (state) heard(state);
    else lastFailure = failure;
  };
  stream.onerror = () => {
    if (stream !== source) return;
    // The browser reconnects by itself after a broken connection, or after
    // the stream's end; the new connection's first event is waited for anew.
    // A refusal (another status than 200, as when the board's streams are
    // all taken) closes the stream for good.
    if (stream.readyState !== EventSource.CLOSED) {
      connection = { since: Date.now(), spoke: false, asked: false };
      return;
    }
    source = null;
    connection = null;
    mode = 'poll';
    pollingSince = Date.now();
    start();
  };
}

async function poll(mine) {
  const started = Date.now();
  const { state, failure } = await askState();
  if (mine !== generation) return;
  if (state) heard(state);
  else lastFailure = failure;
  if (!heldBack && Date.now() - pollingSince >= STREAM_RETRY_MS && typeof EventSource === 'function') {
    mode = 'stream';
    start();
    return;
  }
  timer = setTimeout(() => poll(mine), Math.max(0, POLL_MS - (Date.now() - started)));
}

const paused = () => pausedByHand || document.hidden;

function stop() {
  generation += 1;
  source?.close();
  source = null;
  connection = null;
  clearTimeout(timer);
  timer = null;
}

function start() {
  stop();
  liveState.textContent = pausedByHand ? 'Paused' : document.hidden ? 'Paused while hidden' : 'Live';
  if (paused()) return;
  // Quiet time while paused is no silence of the board.
  waitingSince = Date.now();
  if (mode === 'stream') openStream();
  else poll(generation);
}

for (let ch = 0; ch < BOARD.adc.channels; ch++) cards.push(card(ch));
section.querySelector('.channels').append(...cards.map((c) => c.li));
setInterval(() => { if (!paused()) watch(); }, 1000);
pauseButton.addEventListener('click', () => {
  pausedByHand = !pausedByHand;
  pauseButton.setAttribute('aria-pressed', String(pausedByHand));
  pauseButton.textContent = pausedByHand ? 'Resume' : 'Pause';
  start();
});
document.addEventListener('visibilitychange', start);
section.hidden = false;
start();
