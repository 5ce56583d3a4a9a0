'use strict';
// A real browser: headless Chromium loads MQTT.js's browser bundle from a
// local page, connects over WebSocket (offering permessage-deflate itself),
// subscribes and publishes; a TCP client publishes to the browser and
// receives what the browser publishes.
const assert = require('assert');
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const mqtt = require('mqtt');
const { chromium } = require('playwright-core');
const { startCove, waitUntil, withTimeout, run, findOnPath } = require('./covetest');

// The page wraps the WebSocket constructor to report what was negotiated,
// and keeps every received message for the test to read.
const PAGE = `<!doctype html><html><head><meta charset="utf-8">
<script>
  window.sockets = [];
  const Native = window.WebSocket;
  window.WebSocket = function (url, protocols) {
    const s = new Native(url, protocols);
    window.sockets.push(s);
    return s;
  };
  Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
  window.WebSocket.prototype = Native.prototype;
</script>
<script src="/mqtt.min.js"></script>
<script>
  window.received = [];
  function b64(u8) {
    let s = '';
    for (let i = 0; i < u8.length; i += 8192) s += String.fromCharCode.apply(null, u8.subarray(i, i + 8192));
    return btoa(s);
  }
  window.startClient = (url, filter) => new Promise((resolve, reject) => {
    const c = mqtt.connect(url, { clientId: 'browser-1', reconnectPeriod: 0 });
    window.client = c;
    c.on('message', (topic, payload, packet) => window.received.push({ topic, qos: packet.qos, b64: b64(payload) }));
    c.on('error', (e) => reject(String(e)));
    c.on('connect', () => c.subscribe(filter, { qos: 1 }, (err, granted) =>
      err ? reject(String(err)) : resolve({ granted: granted[0].qos,
        protocol: window.sockets[0].protocol, extensions: window.sockets[0].extensions })));
  });
  window.publish = (topic, text, qos) => new Promise((resolve, reject) =>
    window.client.publish(topic, text, { qos }, (err) => err ? reject(String(err)) : resolve(true)));
  window.stopClient = () => new Promise((resolve) => window.client.end(false, {}, () => resolve(true)));
</script></head><body>cove browser test</body></html>`;

function serve(bundle) {
  return new Promise((resolve) => {
    const srv = http.createServer((req, res) => {
      if (req.url === '/') {
        res.writeHead(200, { 'content-type': 'text/html' });
        res.end(PAGE);
      } else if (req.url === '/mqtt.min.js') {
        res.writeHead(200, { 'content-type': 'application/javascript' });
        res.end(bundle);
      } else {
        res.writeHead(404);
        res.end();
      }
    });
    srv.listen(0, '127.0.0.1', () => resolve(srv));
  });
}

run('ws_browser', async () => {
  const executablePath = findOnPath(['chromium', 'chromium-browser']);
  assert.ok(executablePath, 'chromium not found on PATH');
  const bundle = fs.readFileSync(path.join(path.dirname(require.resolve('mqtt/package.json')), 'dist', 'mqtt.min.js'));
  const cove = await startCove();
  const srv = await serve(bundle);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'cove-chromium-'));
  let context = null;
  let tcp = null;
  try {
    // The sandbox stays on unless running as root, where Chromium refuses it.
    context = await chromium.launchPersistentContext(profile, {
      executablePath,
      headless: true,
      chromiumSandbox: process.getuid() !== 0,
      args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });
    const page = context.pages()[0] || await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    await page.goto(`http://127.0.0.1:${srv.address().port}/`);

    tcp = await withTimeout(new Promise((resolve, reject) => {
      const c = mqtt.connect(`mqtt://127.0.0.1:${cove.port}`, { clientId: 'tcp-peer', reconnectPeriod: 0 });
      c.once('connect', () => resolve(c));
      c.once('error', reject);
    }), 15000, 'tcp connect');
    const fromBrowser = [];
    tcp.on('message', (topic, payload) => fromBrowser.push({ topic, text: payload.toString() }));
    await tcp.subscribeAsync('from-browser/#', { qos: 1 });

    const info = await withTimeout(page.evaluate(([url, filter]) => window.startClient(url, filter),
      [`ws://127.0.0.1:${cove.wsPort}/mqtt`, 'to-browser/#']), 30000, 'browser connect');
    assert.strictEqual(info.granted, 1);
    assert.strictEqual(info.protocol, 'mqtt');
    assert.ok(info.extensions.startsWith('permessage-deflate'), `extensions: ${info.extensions}`);

    // TCP to browser: small, 200 KB compressible, 200 KB random.
    const big = 'browser bound text '.repeat(11000).slice(0, 200 * 1024);
    const random = crypto.randomBytes(200 * 1024);
    const sent = [
      { topic: 'to-browser/hello', payload: Buffer.from('hello browser'), qos: 0 },
      { topic: 'to-browser/big', payload: Buffer.from(big), qos: 1 },
      { topic: 'to-browser/rand', payload: random, qos: 1 },
    ];
    for (const m of sent) await tcp.publishAsync(m.topic, m.payload, { qos: m.qos });
    await waitUntil(async () => (await page.evaluate(() => window.received.length)) >= sent.length,
      30000, 'browser deliveries');
    const received = await page.evaluate(() => window.received);
    assert.strictEqual(received.length, sent.length);
    for (const m of sent) {
      const g = received.find((x) => x.topic === m.topic);
      assert.ok(g, `browser missed ${m.topic}`);
      assert.ok(Buffer.from(g.b64, 'base64').equals(m.payload), `browser payload of ${m.topic} differs`);
      assert.strictEqual(g.qos, m.qos);
    }

    // Browser to TCP.
    const longText = 'from the page '.repeat(20000);
    await withTimeout(page.evaluate(() => window.publish('from-browser/a', 'hi from chromium', 0)), 10000, 'publish a');
    await withTimeout(page.evaluate((t) => window.publish('from-browser/b', t, 1), longText), 30000, 'publish b');
    await waitUntil(() => fromBrowser.length >= 2, 30000, 'tcp deliveries');
    assert.deepStrictEqual(fromBrowser.map((m) => m.topic).sort(), ['from-browser/a', 'from-browser/b']);
    assert.strictEqual(fromBrowser.find((m) => m.topic === 'from-browser/a').text, 'hi from chromium');
    assert.strictEqual(fromBrowser.find((m) => m.topic === 'from-browser/b').text, longText);

    await withTimeout(page.evaluate(() => window.stopClient()), 10000, 'browser end');
    assert.deepStrictEqual(pageErrors, []);
  } catch (e) {
    cove.kill();
    throw e;
  } finally {
    if (tcp) tcp.end(true);
    if (context) await context.close().catch(() => {});
    srv.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  await cove.stop();
});
