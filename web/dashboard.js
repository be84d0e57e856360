// The index's live view of the board: the ADC channels against time, each PWM
// output's state and the stored serial settings, all from the state program.
// One stream per open page (the board sends an event about once a second and
// sleeps between them); where the board refuses a stream (its streams are
// all taken) or the browser has none, the page asks for the state once a
// second instead. When the board goes quiet the page says since when, and
// opens the stream anew until the board answers again.
import { BOARD, FULL_SCALE } from './board.js';
import { STATE, askState, clock, outputWords, parseState, share, storedSettings } from './reply.js';
import { timeChart } from './chart.js';

const STREAM = `${STATE}?stream=1`;
const SPAN_MS = 60000;
const POLL_MS = 1000;
// Events come about once a second: a reading more than this after the one
// before leaves a gap in the graph.
const GAP_MS = 2500;
// Past this much silence the board has stopped answering: the page says so
// and opens the stream anew (a stalled stream never ends by itself).
const SILENCE_MS = 5000;
// A page that fell back to asking tries the stream again this often, as the
// board may have a stream free by then.
const STREAM_RETRY_MS = 60000;

const $ = (id) => document.getElementById(id);
const section = $('dashboard');
const pauseButton = $('pause');
const liveState = $('poll_state');
const lost = $('board_lost');
const cards = [];
let pausedByHand = false;
// 'stream' or 'poll', and the stream or timer of it.
let mode = typeof EventSource === 'function' ? 'stream' : 'poll';
let source = null;
let timer = null;
let pollingSince = 0;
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
  showState(state, lastHeard);
}

// Once a second while live: the graph moves on with the clock, and a board
// that has gone quiet is named as such.
function watch() {
  const now = Date.now();
  drawGraph(now);
  if (now - Math.max(lastHeard ?? 0, waitingSince) < SILENCE_MS) return;
  lost.hidden = false;
  lost.textContent = `No reply from the board since ${clock(lastHeard ?? opened)}${lastFailure ? ` (${lastFailure})` : ''}.`;
  section.classList.add('quiet');
  for (const c of cards) {
    c.value.textContent = 'no reply';
    c.share.textContent = '';
    c.failure.hidden = true;
  }
  if (mode === 'stream' && now - lastTried >= SILENCE_MS) openStream();
}

function openStream() {
  source?.close();
  lastTried = Date.now();
  source = new EventSource(STREAM);
  source.onmessage = (e) => {
    const { state, failure } = parseState(e.data);
    if (state) heard(state);
    else lastFailure = failure;
  };
  source.onerror = () => {
    // The browser reconnects by itself after a broken connection; a refusal
    // (another status than 200, as when the board's streams are all taken)
    // closes the stream for good.
    if (source.readyState !== EventSource.CLOSED) return;
    source = null;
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
  if (Date.now() - pollingSince >= STREAM_RETRY_MS && typeof EventSource === 'function') {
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
