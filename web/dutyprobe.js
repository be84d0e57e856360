// The dutyprobe page: the square wave the entered setting would give, drawn
// as it is typed, with the values the kernel refuses marked; each reply read
// into its parts; and a sweep of the duty cycle with the read-back plotted.
import { ask, FULL_SCALE } from './reply.js';
import { plot, squareWave } from './chart.js';

const $ = (id) => document.getElementById(id);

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

// The sweep: one request at a time, each plotted as its reply comes.
let stopAsked = false;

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
  const duties = sweepDuties(period, Number($('sweep_steps').value));
  plot($('sweep_plot'), points, period, FULL_SCALE, 'duty cycle, ns', 'read-back');
  for (const duty of duties) {
    if (stopAsked) break;
    $('sweep_state').textContent = `duty cycle ${duty} of ${period} ns…`;
    const reply = await ask(`cgi-bin/dutyprobe?pwm_ch=${chip}&period=${period}&duty=${duty}&adc_ch=${adc}`);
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
  $('sweep_start').disabled = false;
  $('sweep_stop').disabled = true;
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
$('sweep').addEventListener('submit', sweep);
$('sweep_stop').addEventListener('click', () => { stopAsked = true; });
$('sweep_copy').addEventListener('click', copyPoints);
plot($('sweep_plot'), [], Number($('sweep_period').value) || 1, FULL_SCALE, 'duty cycle, ns', 'read-back');
$('sweep_section').hidden = false;
