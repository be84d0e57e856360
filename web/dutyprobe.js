// The dutyprobe page: the chosen chip's output as the board holds it, before
// anything is sent and after each reply; the square wave the entered setting
// would give, drawn as it is typed, with the values the kernel refuses
// marked; and a sweep of the duty cycle with the read-back plotted, which
// puts the output back as it found it.
import { FULL_SCALE } from './board.js';
import { $ } from './page.js';
import { ask, askState, outputWords, running } from './reply.js';
import { plot, squareWave } from './chart.js';

// Only plain digits are numbers to the board; "1e6" is refused as a whole.
const plain = (s) => (/^-?\d+$/.test(s.trim()) ? Number(s) : null);

function frequency(periodNs) {
  const hz = 1e9 / periodNs;
  const [div, unit] = hz >= 1e6 ? [1e6, 'MHz'] : hz >= 1e3 ? [1e3, 'kHz'] : [1, 'Hz'];
  return `${Number((hz / div).toPrecision(4))} ${unit}`;
}

// What the kernel would refuse in PERIOD and DUTY (the inputs' text), by field.
function refusals(periodText, dutyText) {
  const period = plain(periodText);
  const duty = plain(dutyText);
  const why = {};
  if (period === null) why.period = 'The period must be plain digits.';
  else if (period <= 0) why.period = 'The kernel refuses a period of 0 or below.';
  if (duty === null) why.duty = 'The duty cycle must be plain digits.';
  else if (duty < 0) why.duty = 'The kernel refuses a duty cycle below 0.';
  else if (period !== null && duty > period) why.duty = 'The kernel refuses a duty cycle above the period.';
  return { period, duty, why };
}

function drawWave() {
  const { period, duty, why } = refusals($('period').value, $('duty').value);
  for (const name of ['period', 'duty']) {
    const input = $(name);
    const hint = $(`hint_${name}`);
    input.toggleAttribute('aria-invalid', Boolean(why[name]));
    hint.classList.toggle('refused', Boolean(why[name]));
    hint.textContent = why[name] ?? hint.dataset.plain;
  }
  const figure = $('wave');
  figure.classList.toggle('refused', Object.keys(why).length > 0);
  if (Object.keys(why).length) {
    $('wave_svg').replaceChildren();
    $('wave_caption').textContent = 'Refused: the board would leave the output as it is.';
    return;
  }
  squareWave($('wave_svg'), period, duty);
  $('wave_caption').textContent = `Duty cycle ${(duty * 100 / period).toFixed(1)} %, ${frequency(period)}`;
}

// CHIP's output 0 as the board holds it now: { chip } (an entry of the
// state's pwm list, undefined where the board has no such chip), or
// { failure } when the state could not be read.
async function outputOf(chip) {
  const { state, failure } = await askState();
  return failure ? { failure } : { chip: state.pwm.find((c) => c.chip === Number(chip)) };
}

const outputText = ({ chip, failure }) => (failure ? `could not be read: ${failure}` : outputWords(chip));

// Shows the form's chip's output as the board holds it; only the latest
// reading shows.
let chipAsked = 0;
async function showChip() {
  const mine = ++chipAsked;
  const chip = $('pwm_ch').value;
  const box = $('chip_state');
  box.hidden = false;
  if (plain(chip) === null || Number(chip) < 0) {
    box.textContent = '';
    box.hidden = true;
    return;
  }
  const output = await outputOf(chip);
  if (mine !== chipAsked) return;
  box.replaceChildren(Object.assign(document.createElement('p'), {
    className: output.failure || output.chip?.error !== undefined ? 'failure' : '',
    textContent: `Chip ${chip}, output 0 now: ${outputText(output)}.`,
  }));
}

// The sweep: one request at a time, each plotted as its reply comes.
let stopAsked = false;
// The sweep under way, once the output's state before it is known: what
// putting it back takes, should the page be left before the sweep ends.
let underWay = null;

const probePath = (chip, period, duty, adc) => `cgi-bin/dutyprobe?pwm_ch=${chip}&period=${period}&duty=${duty}&adc_ch=${adc}`;
const probe = (chip, period, duty, adc) => ask(probePath(chip, period, duty, adc));

// The request that puts CHIP's output back as FOUND (see outputOf) held it:
// the same period and duty cycle where it was running, else duty cycle 0 of
// PERIOD (the board's programs cannot stop or unexport an output).
function putBackPath({ chip, found, period, adc }) {
  return running(found.chip) ? probePath(chip, found.chip.period, found.chip.duty_cycle, adc)
    : probePath(chip, period, 0, adc);
}

// Puts the output of SWEEP (see putBackPath) back, and says so in
// #sweep_left, with the state the board holds afterwards.
async function putBack(sweep) {
  const { chip, found } = sweep;
  const left = $('sweep_left');
  left.hidden = false;
  left.className = 'muted';
  const wasRunning = running(found.chip);
  left.textContent = wasRunning ? 'Putting the output back as the sweep found it…' : 'Setting the output to duty cycle 0…';
  const reply = await ask(putBackPath(sweep));
  const now = await outputOf(chip);
  const why = found.failure ? `its state before the sweep could not be read (${found.failure}), so it was set to duty cycle 0`
    : wasRunning ? 'it was running before the sweep, so it was put back'
      : `it was not running before the sweep (${outputWords(found.chip)}), so it was set to duty cycle 0`;
  if (reply.failures.length) {
    left.className = 'failure';
    left.textContent = `The output could not be put back (${reply.failures.join(' ')}). Output left: ${outputText(now)}.`;
  } else {
    left.className = 'left';
    left.textContent = `Output left ${outputText(now)}: ${why}.`;
  }
}

// A page left mid-sweep (another page, the tab closed, the browser quit)
// runs no more of its script: the put-back goes as a request that outlives
// the page. The sweep's request under way, if any, was sent before it and
// almost always reaches the chip's lock first; on a board too busy to start
// the two programs in turn it may come after, and the output is then left at
// that point, as the page can no longer see.
function leftMidSweep() {
  if (!underWay) return;
  stopAsked = true;
  fetch(putBackPath(underWay), { cache: 'no-store', keepalive: true }).catch(() => {});
  underWay = null;
}

function sweepDuties(period, points) {
  return Array.from({ length: points }, (_, i) => Math.floor((i * period) / (points - 1)));
}

async function sweep(event) {
  event.preventDefault();
  const chip = $('sweep_chip').value;
  const adc = $('sweep_adc').value;
  const period = Number($('sweep_period').value);
  const points = [];
  const rows = $('sweep_table').tBodies[0];
  rows.replaceChildren();
  stopAsked = false;
  $('sweep_start').disabled = true;
  $('sweep_stop').disabled = false;
  $('sweep_left').hidden = true;
  $('sweep_state').textContent = `Reading chip ${chip}'s output…`;
  const found = await outputOf(chip);
  const sweep = { chip, found, period, adc };
  // Left while the output was being read, the page has changed nothing yet.
  if (!stopAsked) underWay = sweep;
  const duties = sweepDuties(period, Number($('sweep_steps').value));
  plot($('sweep_plot'), points, period, FULL_SCALE, 'duty cycle, ns', 'read-back');
  for (const duty of duties) {
    if (stopAsked) break;
    $('sweep_state').textContent = `duty cycle ${duty} of ${period} ns…`;
    const reply = await probe(chip, period, duty, adc);
    const row = rows.insertRow();
    row.insertCell().textContent = String(duty);
    row.insertCell().textContent = reply.value ?? '';
    row.insertCell().textContent = reply.failures.join(' ');
    // A point whose setting failed is not the channel's answer to this duty cycle.
    if (reply.value !== null && reply.failures.length === 0) points.push([duty, reply.value]);
    plot($('sweep_plot'), points, period, FULL_SCALE, 'duty cycle, ns', 'read-back');
  }
  $('sweep_state').textContent = stopAsked ? `Stopped after ${rows.rows.length} of ${duties.length} points.`
    : `Done: ${duties.length} points.`;
  $('sweep_stop').disabled = true;
  // Put back here, or already as the page was left (and has come back from
  // the browser's history since).
  if (underWay !== sweep) {
    $('sweep_start').disabled = false;
    return;
  }
  underWay = null;
  try {
    await putBack(sweep);
  } finally {
    $('sweep_start').disabled = false;
    if ($('pwm_ch').value === chip) showChip();
  }
}

// Tab-separated, so it pastes into a spreadsheet; where the clipboard is not
// open to the page (plain http to a board), the table is selected to copy.
async function copyPoints() {
  const table = $('sweep_table');
  const text = [...table.rows].map((r) => [...r.cells].map((c) => c.textContent).join('\t')).join('\n');
  try {
    await navigator.clipboard.writeText(`${text}\n`);
    $('sweep_state').textContent = 'Points copied.';
  } catch {
    const range = document.createRange();
    range.selectNode(table);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    $('sweep_state').textContent = 'Points selected: copy them with Ctrl-C.';
  }
}

for (const name of ['period', 'duty']) {
  const hint = $(`hint_${name}`);
  hint.dataset.plain = hint.textContent;
  $(name).addEventListener('input', drawWave);
}
$('wave').hidden = false;
drawWave();
$('pwm_ch').addEventListener('input', showChip);
document.querySelector('form[target="reply"]').addEventListener('reply', showChip);
showChip();
$('sweep').addEventListener('submit', sweep);
$('sweep_stop').addEventListener('click', () => { stopAsked = true; });
addEventListener('pagehide', leftMidSweep);
$('sweep_copy').addEventListener('click', copyPoints);
plot($('sweep_plot'), [], Number($('sweep_period').value) || 1, FULL_SCALE, 'duty cycle, ns', 'read-back');
$('sweep_section').hidden = false;
