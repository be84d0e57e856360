// Real dashboards for bench/dashboard-cost: opens COUNT copies of the index
// page of BASE_URL in headless Chromium, each in a context of its own (a
// browser holds at most six connections to one server per context, and each
// page holds a stream), and keeps them open until its standard input ends.
// It says "open" once every page shows "Live", then answers each line read
// with the state events and replies that the pages have got so far, and
// any page errors to standard error.
//
//   node bench/dashboard-pages.mjs BASE_URL COUNT
import { createInterface } from 'node:readline';
import { launchBrowser, loadChromium, scaled } from '../tests/browser/harness.mjs';

const [baseUrl, countText] = process.argv.slice(2);
const count = Number(countText);
if (!baseUrl || !(count > 0)) {
  console.error('usage: node bench/dashboard-pages.mjs BASE_URL COUNT');
  process.exit(2);
}

// Counts each event of the page's streams where the page can see it.
const COUNT_EVENTS = () => {
  window.stateEvents = 0;
  const Source = window.EventSource;
  window.EventSource = class extends Source {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', () => { window.stateEvents += 1; });
    }
  };
};

const chromium = loadChromium();
const { browser, newContext, errors } = await launchBrowser(chromium, baseUrl);
const pages = [];
let replies = 0;
for (let i = 0; i < count; i++) {
  const context = await newContext();
  await context.addInitScript(COUNT_EVENTS);
  const page = await context.newPage();
  page.on('response', (r) => {
    const url = new URL(r.url());
    if (url.pathname === '/cgi-bin/state' && url.search === '') replies += 1;
  });
  await page.goto(baseUrl);
  pages.push(page);
}
for (const page of pages) {
  await page.waitForFunction(() => document.getElementById('live_state')?.textContent === 'Live', null,
    { timeout: scaled(30000) });
}
console.log('open');

const got = async () => {
  let events = 0;
  for (const page of pages) events += await page.evaluate(() => window.stateEvents);
  return events + replies;
};
for await (const _ of createInterface({ input: process.stdin })) {
  console.log(await got());
  for (const e of errors.splice(0)) console.error(`dashboard-pages: ${e}`);
}
await browser.close();
