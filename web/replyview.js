// Loaded by each form page: the board form's reply shown read into its parts
// in #parsed, the raw frame folded one click away. Each sending shows
// "Waiting for the board" at once; a reply that is the browser's or the
// server's error page shows as that failure, never as the reply before it.
// A reply that does not come within REPLY_TIMEOUT_MS is given up on for
// good: the page says the board may still apply the request, and a reply
// that comes after that is never shown. The form then gets a "reply" event
// with the reply read (detail.gaveUp where none came), for the page's own
// script, which shows what the board holds now (uart.js, dutyprobe.js).
import { FULL_SCALE } from './board.js';
import { $ } from './page.js';
import { REPLY_TIMEOUT_MS, failedReply, parseReply, share } from './reply.js';

const p = (className, text) => Object.assign(document.createElement('p'), { className, textContent: text });

// Shows REPLY in the element BOX: what was asked, what was stored or read,
// and each failure named.
export function showReply(box, reply) {
  const failed = reply.failures.length > 0;
  box.replaceChildren(p(failed ? 'status bad' : 'status good', failed ? 'Failed' : 'OK'));
  if (reply.echo.length) {
    const dl = document.createElement('dl');
    for (const [name, value] of reply.echo) {
      dl.append(Object.assign(document.createElement('dt'), { textContent: name }),
        Object.assign(document.createElement('dd'), { textContent: value ?? '' }));
    }
    box.append(dl);
  }
  if (reply.value !== null) box.append(p('reading', `ADC reading ${reply.value} of ${FULL_SCALE} (${share(reply.value)})`));
  for (const text of reply.failures) box.append(p('failure', text));
}

// The reply that FRAME shows now, or null while it shows the page's own
// placeholder. A connection that broke shows the browser's error page, which
// is of another origin and cannot be read; the server's error page is told
// by its status where the browser gives it.
function frameReply(frame) {
  const doc = frame.contentDocument;
  if (doc === null) return failedReply('no reply from the board');
  if (doc.URL === 'about:srcdoc' || doc.URL === 'about:blank') return null;
  const status = frame.contentWindow.performance.getEntriesByType('navigation')[0]?.responseStatus;
  if (status >= 400) return failedReply(`HTTP ${status}${doc.title ? ` (${doc.title})` : ''}`);
  return parseReply(doc.body?.textContent ?? '');
}

const form = document.querySelector('form[target="reply"]');
const frame = document.querySelector('iframe[name="reply"]');
const box = $('parsed');
// Aborted once the reply of the latest sending is in or given up on: with it
// go that sending's wait for the frame and its timer.
let listening = null;

function answer(reply) {
  listening?.abort();
  listening = null;
  showReply(box, reply);
  form.dispatchEvent(new CustomEvent('reply', { detail: reply }));
}

// No reply within the bound. The frame is sent elsewhere, which drops the
// browser's connection, so a late reply cannot load in it; the request may
// have reached the board all the same, and a board that was stopped meanwhile
// may still apply it.
function giveUp() {
  listening.abort();
  listening = null;
  frame.srcdoc = `<p style='font:0.95rem sans-serif;color:#59636b'>No reply came within ${REPLY_TIMEOUT_MS / 1000} s; `
    + 'the page no longer waits for one.</p>';
  const reply = failedReply(`no reply within ${REPLY_TIMEOUT_MS / 1000} s`);
  showReply(box, reply);
  box.append(p('gave_up', 'The board may still apply this request: it was sent, and no reply says whether it was done. '
    + 'The page no longer waits for one.'));
  form.dispatchEvent(new CustomEvent('reply', { detail: { ...reply, gaveUp: true } }));
}

frame.closest('details').open = false;
form.addEventListener('submit', () => {
  listening?.abort();
  listening = new AbortController();
  const { signal } = listening;
  box.replaceChildren(p('status waiting', 'Waiting for the board…'));
  frame.addEventListener('load', () => {
    const reply = frameReply(frame);
    if (reply) answer(reply);
  }, { signal });
  const timer = setTimeout(giveUp, REPLY_TIMEOUT_MS);
  signal.addEventListener('abort', () => clearTimeout(timer));
});
