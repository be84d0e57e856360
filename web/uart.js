// The serial-port page: the chosen port's stored settings, shown and filled
// into the form, and after each save what the flash holds now.
import { $ } from './page.js';
import { askState, storedSettings } from './reply.js';

// The form's fields in the order of the stored record.
const FIELDS = ['ur_port', 'ur_baud', 'ur_data', 'ur_parity', 'ur_stop', 'ur_flow', 'ur_485'];
const form = document.querySelector('form[target="reply"]');
const box = $('stored');
// Each reading bumps it, so that only the latest one shows.
let asked = 0;
// Set once a field other than the port is changed by hand: the stored
// settings then no longer overwrite what was typed.
let edited = false;

function say(className, text) {
  box.hidden = false;
  box.replaceChildren(Object.assign(document.createElement('p'), { className, textContent: text }));
}

function fill(settings) {
  FIELDS.forEach((id, i) => {
    if (id === 'ur_port') return;
    const control = $(id);
    const value = String(settings[i]);
    // A value stored by other means than this form may be one the list lacks.
    if (control.tagName === 'SELECT' && ![...control.options].some((o) => o.value === value)) control.append(new Option(value));
    control.value = value;
  });
}

// Shows what the flash holds for the chosen port; AFTER_SAVE says it is the
// flash after a save, else the form is filled from it (unless edited).
async function showStored(afterSave) {
  const mine = ++asked;
  const port = $('ur_port').value;
  const file = `uart${port}.ini`;
  say('muted', `Reading the settings stored for port ${port}…`);
  const { state, failure } = await askState();
  if (mine !== asked) return;
  if (failure) return say('failure', `The settings stored for port ${port} could not be read: ${failure}.`);
  const stored = storedSettings(state, file);
  if (!stored) return say('muted', `No settings are stored for port ${port} (${file}) yet.`);
  if (stored.why) return say('failure', `The settings stored for port ${port} (${file}) are ${stored.why}.`);
  const [, baud, data, parity, stop, flow, r485] = stored.settings;
  say('stored_now', `${afterSave ? 'The flash holds now' : 'Stored'} for port ${port} (${file}): ${baud} baud, `
    + `${data} data bits, parity ${parity}, ${stop} stop bits, flow control ${flow}, 485 ${r485}.`);
  if (!afterSave && !edited) fill(stored.settings);
}

for (const id of FIELDS.slice(1)) $(id).addEventListener('input', () => { edited = true; });
$('ur_port').addEventListener('change', () => {
  edited = false;
  showStored(false);
});
form.addEventListener('reply', () => showStored(true));
showStored(false);
