// Real dashboards for bench/dashboard-cost: opens COUNT copies of the index
// page of BASE_URL in headless Chromium, each in a context of its own (a
// browser holds at most six connections to one server per context, and each
// page holds a stream), and keeps them open until its standard input ends.
// With "hidden", the pages are instead tabs of one window, each opened in
// front of the one before, so that all but the last are hidden as a
// person's background tabs are (a hidden page holds no stream). It says
// "open" once every page shows "Live" (or, behind, "Paused while hidden"),
// then answers each line read with the state events and replies that the
// pages have got so far, and any page errors to standard error.
// Lines that ask for more (bench/soak): "metrics" is answered with a JSON
// array, for each page its JavaScript heap in use after a garbage
// collection, its DOM nodes and its event listeners (the DevTools protocol's
// Performance.getMetrics); "failing" holds, until "steady", the browser's
// notes of failed requests as no page errors, while the board is cut off;
// each is answered with "ok".
//
//   node bench/dashboard-pages.mjs BASE_URL COUNT [hidden]
import { createInterface } from 'node:readline';
import { launchBrowser, launchHideable, loadChromium, scaled } from '../tests/browser/harness.mjs';

const [baseUrl, countText, mode] = process.argv.slice(2);
const count = Number(countText);
if (!baseUrl || !(count > 0) || ![undefined, 'hidden'].includes(mode)) {
  console.error('usage: node bench/dashboard-pages.mjs BASE_URL COUNT [hidden]');
  process.exit(2);
}
const tabs = mode === 'hidden';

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
const { browser, close, context, newContext, errors, failingBoard } = tabs
  ? await launchHideable(chromium, baseUrl) : await launchBrowser(chromium, baseUrl);
if (tabs) await context.addInitScript(COUNT_EVENTS);
const pages = [];
const sessions = [];
let replies = 0;
for (let i = 0; i < count; i++) {
  let page;
  if (tabs) {
    page = await context.newPage();
  } else {
    const own = await newContext();
    await own.addInitScript(COUNT_EVENTS);
    page = await own.newPage();
  }
  page.on('response', (r) => {
    const url = new URL(r.url());
    if (url.pathname === '/cgi-bin/state' && url.search === '') replies += 1;
  });
  await page.goto(baseUrl);
  pages.push(page);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  sessions.push(cdp);
}
for (const [i, page] of pages.entries()) {
  const shows = tabs && i < pages.length - 1 ? 'Paused while hidden' : 'Live';
  await page.waitForFunction((text) => document.getElementById('live_state')?.textContent === text, shows,
    { timeout: scaled(30000) });
}
console.log('open');

const got = async () => {
  let events = 0;
  for (const page of pages) events += await page.evaluate(() => window.stateEvents);
  return events + replies;
};
// Each figure after a full collection, so that growth shows and garbage does not.
const metrics = async () => {
  const found = [];
  for (const cdp of sessions) {
    await cdp.send('HeapProfiler.collectGarbage');
    const { metrics: list } = await cdp.send('Performance.getMetrics');
    const m = Object.fromEntries(list.map(({ name, value }) => [name, value]));
    found.push({ heap: m.JSHeapUsedSize, nodes: m.Nodes, listeners: m.JSEventListeners });
  }
  return JSON.stringify(found);
};
let steady = null;
for await (const line of createInterface({ input: process.stdin })) {
  if (line === 'metrics') {
    console.log(await metrics());
  } else if (line === 'failing') {
    if (!steady) failingBoard(() => new Promise((resolve) => { steady = resolve; }));
    console.log('ok');
  } else if (line === 'steady') {
    if (steady) steady();
    steady = null;
    console.log('ok');
  } else {
    console.log(await got());
  }
  for (const e of errors.splice(0)) console.error(`dashboard-pages: ${e}`);
}
await (tabs ? close() : browser.close());
