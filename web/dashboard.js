// The index's live view of the board: the ADC channels against time, each PWM
// output's state and the stored serial settings, all from the state program.
// One stream per open page (the board sends an event about once a second and
// sleeps between them); where the board refuses a stream (its streams are
// all taken), the browser has none, or the web server holds a stream's
// events back, the page asks for the state once a second instead. When the
// board goes quiet the page says since when, and opens the stream anew until
// the board answers again. Each sample is drawn at the board's own time of
// it where the board stamps one (boardtime.js), so that a late event is drawn
// where it happened and one heard twice is drawn once.
import { BOARD, FULL_SCALE, LOCK_WAIT_SECONDS } from './board.js';
import { $ } from './page.js';
import { STATE, askState, clock, outputWords, parseState, share, storedSettings } from './reply.js';
import { timeChart } from './chart.js';
import { placeSample } from './boardtime.js';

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
// The graph's time axis: the page's monotonic clock, which no setting of the
// computer's clock moves. Samples are placed by the least offset seen, which
// a step of the wall clock forward would leave behind for good, drawing
// every later sample that far back.
const graphNow = () => performance.now();

const section = $('dashboard');
const pauseButton = $('pause');
const liveState = $('live_state');
const lost = $('board_lost');
const asOf = [...section.querySelectorAll('.as_of')];
const cards = [];
const opened = Date.now();
// The live view's whole state, in one place.
const live = {
  pausedByHand: false,
  // 'stream' or 'poll', and the stream or timer of it.
  mode: typeof EventSource === 'function' ? 'stream' : 'poll',
  source: null,
  timer: null,
  pollingSince: 0,
  // Set for good once the web server is found to hold the stream back.
  heldBack: false,
  // The stream's connection under way (a new one with each stream, and with
  // each of the browser's own reconnections): since when, whether it has
  // sent an event yet, and whether the snapshot has been asked beside it.
  connection: null,
  // Each start bumps it, so that a round still under way from before a pause
  // ends quietly instead of running beside the new one.
  generation: 0,
  // When the board last sent its state, and since when the page has been
  // waiting for it without a pause; the later of both starts the silence.
  lastHeard: null,
  waitingSince: opened,
  // Why the last ask or event gave no state, until the board is heard again.
  lastFailure: null,
  // The board's clock as its samples tell it (placeSample), and the newest
  // state drawn: one heard again, or older, is not shown over it.
  boardClock: null,
  shown: null,
  // When the stream was last opened.
  lastTried: opened,
};

function card(channel) {
  const item = document.createElement('li');
  item.dataset.channel = String(channel);
  item.innerHTML = `<h3><span class="swatch s${channel}"></span>Channel ${channel}</h3>`
    + '<p class="value"></p><p class="share"></p><p class="failure" hidden></p>';
  return { li: item, channel, history: [], value: item.querySelector('.value'), share: item.querySelector('.share'), failure: item.querySelector('.failure') };
}

// SAMPLE, where the reading is new: { t, board }, its place on the graph and
// the board's time of it (undefined where the board stamps none).
function showChannel(c, entry, sample) {
  const failed = !entry || entry.value === undefined;
  c.li.classList.toggle('failed', failed);
  if (sample) {
    c.history.push({ ...sample, v: failed ? null : entry.value });
    while (c.history.length && c.history[0].t < sample.t - SPAN_MS) c.history.shift();
  }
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

function showState(state, sample) {
  for (const c of cards) showChannel(c, state.adc.find((a) => a.channel === c.channel), sample);
  drawGraph(graphNow());
  rows($('pwm_table'), state.pwm.map((chip) => [[String(chip.chip)], [outputWords(chip), chip.error !== undefined ? 'failure' : '']]));
  const files = state.uart_error !== undefined ? [{ file: 'uart*.ini' }] : state.uart ?? [];
  rows($('uart_table'), files.length ? files.map(({ file }) => {
    const stored = storedSettings(state, file);
    return [[file], stored.settings ? [stored.settings.join(', ')] : [stored.why, 'failure']];
  }) : [[['none stored yet', 'muted']]]);
}

const drawGraph = (now) => timeChart($('adc_graph'), cards.map((c) => c.history), now, SPAN_MS, FULL_SCALE, GAP_MS);

// Samples placed on the board's clock move with each better guess of its
// offset; those of a clock before a new one stay where they are.
function moveHistory(placed) {
  for (const c of cards) {
    for (const sample of c.history) {
      if (sample.board === undefined) continue;
      if (placed.anew) sample.board = undefined;
      else sample.t = sample.board + placed.clock.offset;
    }
  }
}

function heard(state) {
  live.lastHeard = Date.now();
  live.lastFailure = null;
  lost.hidden = true;
  section.classList.remove('quiet');
  for (const p of asOf) p.hidden = true;
  const placed = placeSample(live.boardClock, state.t, graphNow(), SILENCE_MS);
  moveHistory(placed);
  live.boardClock = placed.clock;
  if (placed.at !== null) live.shown = state;
  // A reading heard again, or older than one drawn, is no news, but the
  // board is there: the newest one shows again (after a silence, in place
  // of "no reply"). A drawn one's board time is its clock's last.
  showState(live.shown, placed.at === null ? null : { t: placed.at, board: placed.clock?.last });
}

// Once a second while live: the graph moves on with the clock, and a board
// that has gone quiet is named as such.
function watch() {
  const now = Date.now();
  drawGraph(graphNow());
  if (live.connection && !live.connection.spoke && !live.connection.asked && now - live.connection.since >= FIRST_EVENT_MS) askBeside(live.connection);
  // The snapshot asked beside a silent stream tells whether it is the board
  // or its web server that says nothing.
  if (live.connection?.asked === 'waiting') return;
  if (now - Math.max(live.lastHeard ?? 0, live.waitingSince) < SILENCE_MS) return;
  lost.hidden = false;
  lost.textContent = `No reply from the board since ${clock(live.lastHeard ?? opened)}${live.lastFailure ? ` (${live.lastFailure})` : ''}.`;
  section.classList.add('quiet');
  // The tables keep what the board last sent, and say when that was.
  for (const p of asOf) {
    p.hidden = live.lastHeard === null;
    p.textContent = live.lastHeard === null ? '' : `as of ${clock(live.lastHeard)}`;
  }
  for (const c of cards) {
    c.value.textContent = 'no reply';
    c.share.textContent = '';
    c.failure.hidden = true;
  }
  if (live.mode === 'stream' && now - live.lastTried >= SILENCE_MS) openStream();
}

// Asks the snapshot while the stream's connection CONN has sent nothing for
// FIRST_EVENT_MS. Answered while that connection still says nothing, the
// web server holds the stream back: the page asks once a second from then on.
async function askBeside(conn) {
  conn.asked = 'waiting';
  const mine = live.generation;
  const { state, failure } = await askState(SILENCE_MS);
  conn.asked = 'done';
  if (mine !== live.generation) return;
  if (state && conn === live.connection && !conn.spoke) {
    live.heldBack = true;
    live.mode = 'poll';
    live.pollingSince = Date.now();
    start();
    heard(state);
    return;
  }
  if (state) heard(state);
  else live.lastFailure = failure;
}

function openStream() {
  // Never two at once: the one before is closed first.
  live.source?.close();
  live.lastTried = Date.now();
  const stream = new EventSource(STREAM);
  live.source = stream;
  live.connection = { since: Date.now(), spoke: false, asked: false };
  stream.onmessage = (e) => {
    if (stream !== live.source) return;
    live.connection.spoke = true;
    const { state, failure } = parseState(e.data);
    if (state) heard(state);
    else live.lastFailure = failure;
  };
  stream.onerror = () => {
    if (stream !== live.source) return;
    // The browser reconnects by itself after a broken connection, or after
    // the stream's end; the new connection's first event is waited for anew.
    // A refusal (another status than 200, as when the board's streams are
    // all taken) closes the stream for good.
    if (stream.readyState !== EventSource.CLOSED) {
      live.connection = { since: Date.now(), spoke: false, asked: false };
      return;
    }
    live.source = null;
    live.connection = null;
    live.mode = 'poll';
    live.pollingSince = Date.now();
    start();
  };
}

async function poll(mine) {
  const started = Date.now();
  const { state, failure } = await askState();
  if (mine !== live.generation) return;
  if (state) heard(state);
  else live.lastFailure = failure;
  if (!live.heldBack && Date.now() - live.pollingSince >= STREAM_RETRY_MS && typeof EventSource === 'function') {
    live.mode = 'stream';
    start();
    return;
  }
  live.timer = setTimeout(() => poll(mine), Math.max(0, POLL_MS - (Date.now() - started)));
}

const paused = () => live.pausedByHand || document.hidden;

function stop() {
  live.generation += 1;
  live.source?.close();
  live.source = null;
  live.connection = null;
  clearTimeout(live.timer);
  live.timer = null;
}

// Nothing is heard while paused or hidden, however short the time: each
// line breaks where it began, so that the first sample after it is not
// joined to the last before. A sample is drawn no earlier than the board
// took it and no later than it came, so each lands on its own side.
function breakLines() {
  const now = graphNow();
  for (const c of cards) {
    const last = c.history.at(-1);
    if (last && last.v !== null) c.history.push({ t: now, v: null });
  }
}

function start() {
  stop();
  liveState.textContent = live.pausedByHand ? 'Paused' : document.hidden ? 'Paused while hidden' : 'Live';
  if (paused()) {
    breakLines();
    return;
  }
  // Quiet time while paused is no silence of the board.
  live.waitingSince = Date.now();
  if (live.mode === 'stream') openStream();
  else poll(live.generation);
}

for (let ch = 0; ch < BOARD.adc.channels; ch++) cards.push(card(ch));
section.querySelector('.channels').append(...cards.map((c) => c.li));
setInterval(() => { if (!paused()) watch(); }, 1000);
pauseButton.addEventListener('click', () => {
  live.pausedByHand = !live.pausedByHand;
  pauseButton.setAttribute('aria-pressed', String(live.pausedByHand));
  pauseButton.textContent = live.pausedByHand ? 'Resume' : 'Pause';
  start();
});
document.addEventListener('visibilitychange', start);
section.hidden = false;
start();
