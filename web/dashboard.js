// The index's live view of the six ADC channels. One request at a time: the
// board answers each with a new process, and six at once would queue on its
// one CPU anyway. A round over the channels starts about once a second.
import { ask, share, FULL_SCALE } from './reply.js';
import { sparkline, el } from './chart.js';

const ROUND_MS = 1000;
// A minute of rounds.
const HISTORY = 60;

const section = document.getElementById('dashboard');
const pauseButton = document.getElementById('pause');
const state = document.getElementById('poll_state');
const cards = [];
let pausedByHand = false;
let timer = null;
let running = false;

function card(li) {
  const channel = Number(li.dataset.channel);
  const svg = el('svg', { class: 'spark', role: 'img', 'aria-label': `Channel ${channel}, last minute` });
  li.innerHTML = `<h3>Channel ${channel}</h3><p class="value"></p><p class="share"></p><p class="failure" hidden></p>`;
  li.append(svg);
  return { li, channel, svg, history: [], value: li.querySelector('.value'), share: li.querySelector('.share'), failure: li.querySelector('.failure') };
}

function show(c, reply) {
  const failed = reply.failures.length > 0 || reply.value === null;
  c.li.classList.toggle('failed', failed);
  c.history.push(failed ? null : reply.value);
  if (c.history.length > HISTORY) c.history.shift();
  if (failed) {
    // Never the last good value: it is not what the channel reads now.
    c.value.textContent = 'failed';
    c.share.textContent = '';
    c.failure.hidden = false;
    c.failure.textContent = reply.failures.join(' ') || 'the reply holds no reading';
  } else {
    c.value.textContent = String(reply.value);
    c.share.textContent = share(reply.value);
    c.failure.hidden = true;
  }
  sparkline(c.svg, c.history, HISTORY, FULL_SCALE);
}

const paused = () => pausedByHand || document.hidden;

async function round() {
  running = true;
  const started = performance.now();
  for (const c of cards) {
    if (paused()) break;
    show(c, await ask(`cgi-bin/adc?period=0&duty=0&channel=${c.channel}`));
  }
  running = false;
  schedule(Math.max(0, ROUND_MS - (performance.now() - started)));
}

function schedule(delay) {
  clearTimeout(timer);
  timer = null;
  state.textContent = pausedByHand ? 'Paused' : document.hidden ? 'Paused while hidden' : 'Live';
  if (!paused() && !running) timer = setTimeout(round, delay);
}

for (const li of section.querySelectorAll('.channels li')) cards.push(card(li));
pauseButton.addEventListener('click', () => {
  pausedByHand = !pausedByHand;
  pauseButton.setAttribute('aria-pressed', String(pausedByHand));
  pauseButton.textContent = pausedByHand ? 'Resume' : 'Pause';
  schedule(0);
});
document.addEventListener('visibilitychange', () => schedule(0));
section.hidden = false;
schedule(0);
