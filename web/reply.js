// Reads a program's reply as the pages show it: the echo line as name/value
// pairs, the conversion result, and every other line as a failure. Failures
// are not listed one by one: every line the programs print on success is
// known here, so whatever else a reply holds is what went wrong.

export const FULL_SCALE = 4095;

// One reply's text (as sent, or as the browser shows it: an HTML reply's
// "<P>" is then gone) to { echo, value, failures }.
export function parseReply(text) {
  const reply = { echo: [], value: null, failures: [] };
  for (let line of text.split('\n')) {
    line = line.replace(/^<P>/i, '').trim();
    let m;
    if (line === '' || line.startsWith('QUERY_STRING is ') || /^Open .* ok!$/.test(line)) continue;
    if ((m = line.match(/^ADC conversion result = (-?\d+)$/))) reply.value = Number(m[1]);
    else if (/^The .* is -?\d+/.test(line) && reply.echo.length === 0) reply.echo = echoFields(line);
    else reply.failures.push(line);
  }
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

export function share(value) {
  return `${(value * 100 / FULL_SCALE).toFixed(1)} %`;
}

// Fetches PATH from the board and parses the reply; a request that gets no
// reply at all becomes a reply with that failure, so callers handle one shape.
export async function ask(path, timeoutMs = 5000) {
  let response;
  try {
    response = await fetch(path, { cache: 'no-store', signal: AbortSignal.timeout(timeoutMs) });
  } catch (e) {
    const why = e.name === 'TimeoutError' ? `no reply within ${timeoutMs / 1000} s` : 'no reply from the board';
    return { ...parseReply(''), failures: [why] };
  }
  const text = await response.text();
  // The server's own error page (no such program, say) is no program's reply.
  if (!response.ok) return { ...parseReply(''), failures: [`HTTP ${response.status} ${response.statusText}`.trim()] };
  return parseReply(text);
}

// Shows REPLY in the element BOX: what was asked, what was stored or read,
// and each failure named. The raw reply stays in the page's reply frame.
export function showReply(box, reply) {
  box.replaceChildren();
  const status = document.createElement('p');
  const failed = reply.failures.length > 0;
  status.className = failed ? 'status bad' : 'status good';
  status.textContent = failed ? 'Failed' : 'OK';
  box.append(status);
  if (reply.echo.length) {
    const dl = document.createElement('dl');
    for (const [name, value] of reply.echo) {
      const dt = document.createElement('dt');
      const dd = document.createElement('dd');
      dt.textContent = name;
      dd.textContent = value ?? '';
      dl.append(dt, dd);
    }
    box.append(dl);
  }
  if (reply.value !== null) {
    const p = document.createElement('p');
    p.className = 'reading';
    p.textContent = `ADC reading ${reply.value} of ${FULL_SCALE} (${share(reply.value)})`;
    box.append(p);
  }
  for (const text of reply.failures) {
    const p = document.createElement('p');
    p.className = 'failure';
    p.textContent = text;
    box.append(p);
  }
}

// Parses each reply that lands in the page's reply frame into BOX; the frame
// itself is folded away under "Raw reply", one click to open.
export function parseFrameReplies(box) {
  const frame = document.querySelector('iframe[name="reply"]');
  frame.closest('details').open = false;
  frame.addEventListener('load', () => {
    if (frame.contentWindow.location.href === 'about:srcdoc') return;
    showReply(box, parseReply(frame.contentDocument.body.textContent));
  });
}
