// Holds the board's dashboard open in Chromium for a while, for
// bench/dashboard-cost: prints "open" once every channel shows a reading,
// then, SECONDS later, the number of adc requests the page made meanwhile.
//
//   node bench/dashboard-open.mjs URL SECONDS
import {
  launchBrowser, loadChromium, scaled, waitForText,
} from '../tests/browser/harness.mjs';

const [url, seconds] = [process.argv[2], Number(process.argv[3])];
const chromium = loadChromium();
const { browser, context, foreign, errors } = await launchBrowser(chromium, url);
try {
  const page = await context.newPage();
  let requests = 0;
  page.on('requestfinished', (r) => { if (r.url().includes('/cgi-bin/adc?')) requests += 1; });
  await page.goto(url);
  await waitForText(page, '#poll_state', 'Live');
  await page.waitForFunction(() => [...document.querySelectorAll('.channels .value')].every((e) => e.textContent),
    null, { polling: 100, timeout: scaled(30000) });
  const start = requests;
  console.log('open');
  await page.waitForTimeout(seconds * 1000);
  console.log(`requests ${requests - start}`);
  if (foreign.length || errors.length) console.error(`outside requests ${foreign}, page errors ${errors}`);
} finally {
  await browser.close();
}
