// A dashboard left open on a web server that holds the programs' output back
// until they end: lighttpd with server.stream-response-body 0 (the default of
// lighttpd's own sample configurations). The stream then brings the page
// nothing, so the page has to give it up and ask cgi-bin/state once a
// second; streams it opened and abandoned must not keep the board's 20
// stream slots taken.
//
// CTest test browser_buffering_lighttpd. Pages that reopen the stream
// instead fail here: after 150 s all 20 slots are held by abandoned
// streams, a new stream is told 503 and no values show. To run it by hand,
// after `ctest --preset host -R install_stage`:
//   STAGE_DIR=$PWD/build/host/stage unshare --net sh -c \
//     'ip link set lo up && exec node tests/browser/buffering.test.mjs'
// It takes about three minutes. In a network namespace of its own (as CTest
// runs it), the stream slots, abstract socket names, are this test's alone.
//
// Environment: STAGE_DIR, the installed tree served; BUILD_DIR, where the
// state folder goes (BUILD_DIR/buffering/).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { BOARD, boardSimArgs, freePort, loadChromium, processTree, servedUrl, session, waitForText } from './harness.mjs';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const STAGE_DIR = process.env.STAGE_DIR;
const OUT = path.join(process.env.BUILD_DIR ?? path.join(REPO, 'build/host'), 'buffering');
const STATE = path.join(OUT, 'state');
const IIO = path.join(STATE, 'sys/bus/iio/devices/iio:device0');
// How long the dashboard stays open: past the two minutes in which a page
// that reopens its stream every 6 to 8 s takes all 20 slots.
const OPEN_FOR_MS = 150000;
const SLOTS = 20;

const chromium = loadChromium();
assert.ok(STAGE_DIR, 'STAGE_DIR must name the installed tree');

const s = session(chromium, OUT, async () => {
  const port = await freePort();
  const child = spawn(path.join(REPO, 'scripts/board-sim'),
    boardSimArgs(['--server', 'lighttpd', '--no-streaming', '--port', String(port), '--state', STATE, STAGE_DIR]),
    { stdio: ['ignore', 'pipe', 'pipe'] });
  const { url, output } = await servedUrl(child);
  if (!url) throw new Error(`board-sim did not start:\n${output}`);
  return { child, url, port };
});

const stateProcesses = () => processTree(s.board.child.pid)
  .filter((pid) => { try { return readFileSync(`/proc/${pid}/comm`, 'latin1').trim() === 'state'; } catch { return false; } });

// What a new stream request gets within MS: a buffering server sends a
// stream that holds a slot nothing until it ends, and a refusal (503, a
// short reply) at once.
function streamRequest(port, ms) {
  return new Promise((resolve, reject) => {
    let got = '';
    const socket = net.connect(port, '127.0.0.1', () => {
      socket.write('GET /cgi-bin/state?stream=1 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n');
    });
    socket.on('data', (d) => { got += d.toString('latin1'); });
    socket.on('error', reject);
    setTimeout(() => { socket.destroy(); resolve(got); }, ms);
  });
}

test('a dashboard left open on a server that buffers the stream takes no stream slots and shows live values', async () => {
  const page = await s.context.newPage();
  await page.goto(s.url);
  await page.waitForTimeout(OPEN_FOR_MS);

  const held = stateProcesses().length;
  console.log(`after ${OPEN_FOR_MS / 1000} s: ${held} state processes held by the server`);
  assert.ok(held < SLOTS, `${held} state processes held: abandoned streams take the slots`);
  const reply = await streamRequest(s.board.port, 5000);
  assert.ok(!/^HTTP\/1\.[01] 503/.test(reply), `a new stream was refused:\n${reply}`);

  for (let ch = 0; ch < BOARD.adc.channels; ch++) {
    await waitForText(page, `[data-channel="${ch}"] .value`, String(BOARD.adc.at_boot[ch]), 5000);
  }
  // Still live: a new value on channel 2 shows within a few seconds.
  writeFileSync(path.join(IIO, 'in_voltage2_raw'), '1234\n');
  await waitForText(page, '[data-channel="2"] .value', '1234', 10000);
  await page.close();
});
