'use strict';
// Headless Chromium over wss://: the page loads MQTT.js's browser bundle and
// connects to a TLS WebSocket listener whose certificate comes from a test CA
// made here by openssl. Chromium trusts exactly that certificate's key (by
// its SPKI hash), not every certificate; a TCP client exchanges messages with it.
const assert = require('assert');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const mqtt = require('mqtt');
const { chromium } = require('playwright-core');
const { freePort, startCove, waitUntil, withTimeout, run } = require('./covetest');

function findOnPath(names) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const n of names) {
      try {
        fs.accessSync(path.join(dir, n), fs.constants.X_OK);
        return path.join(dir, n);
      } catch (_) { /* not here */ }
    }
  }
  return null;
}

const PAGE = `<!doctype html><html><head><meta charset="utf-8"><script src="/mqtt.min.js"></script>
<script>
  window.received = [];
  window.startClient = (url) => new Promise((resolve, reject) => {
    const c = mqtt.connect(url, { clientId: 'browser-tls', reconnectPeriod: 0 });
    window.client = c;
    c.on('message', (topic, payload) => window.received.push({ topic, text: new TextDecoder().decode(payload) }));
    c.on('error', (e) => reject(String(e)));
    c.on('connect', () => c.subscribe('to-browser/#', { qos: 1 }, (err) => err ? reject(String(err)) :
      c.publish('from-browser/hi', 'hello over wss', { qos: 1 }, (e2) => e2 ? reject(String(e2)) : resolve(true))));
  });
</script></head><body>cove wss test</body></html>`;

run('wss_browser', async () => {
  const executablePath = findOnPath(['chromium', 'chromium-browser']);
  assert.ok(executablePath, 'chromium not found on PATH');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cove-wss-'));
  const p = (n) => path.join(dir, n);
  const ssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'pipe', 'ignore'] });
  ssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=Test CA',
    '-keyout', p('ca.key'), '-out', p('ca.crt'));
  fs.writeFileSync(p('san.ext'), 'subjectAltName=DNS:localhost,IP:127.0.0.1\n');
  ssl('req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=localhost', '-keyout', p('srv.key'), '-out', p('srv.csr'));
  ssl('x509', '-req', '-in', p('srv.csr'), '-CA', p('ca.crt'), '-CAkey', p('ca.key'), '-CAcreateserial',
    '-days', '2', '-out', p('srv.crt'), '-extfile', p('san.ext'));
  // SHA-256 of the server key's SubjectPublicKeyInfo, Base64: what Chromium pins.
  const pub = ssl('x509', '-in', p('srv.crt'), '-noout', '-pubkey');
  const der = execFileSync('openssl', ['pkey', '-pubin', '-outform', 'der'], { input: pub });
  const spki = require('crypto').createHash('sha256').update(der).digest('base64');

  const bundle = fs.readFileSync(path.join(path.dirname(require.resolve('mqtt/package.json')), 'dist', 'mqtt.min.js'));
  let wss = 0;
  const cove = await startCove(async () => {
    wss = await freePort();
    return ['--no-persist', '--listen', `wss://127.0.0.1:${wss}`, '--tls-cert', p('srv.crt'), '--tls-key', p('srv.key')];
  });
  const srv = http.createServer((req, res) => {
    if (req.url === '/mqtt.min.js') {
      res.writeHead(200, { 'content-type': 'application/javascript' });
      res.end(bundle);
    } else {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(PAGE);
    }
  });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'cove-chromium-'));
  let context = null;
  let tcp = null;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath,
      headless: true,
      chromiumSandbox: process.getuid() !== 0,
      args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', `--ignore-certificate-errors-spki-list=${spki}`],
    });
    const page = context.pages()[0] || await context.newPage();
    await page.goto(`http://127.0.0.1:${srv.address().port}/`);
    tcp = await withTimeout(new Promise((resolve, reject) => {
      const c = mqtt.connect(`mqtt://127.0.0.1:${cove.port}`, { clientId: 'tcp-peer', reconnectPeriod: 0 });
      c.once('connect', () => resolve(c));
      c.once('error', reject);
    }), 15000, 'tcp connect');
    const fromBrowser = [];
    tcp.on('message', (topic, payload) => fromBrowser.push([topic, payload.toString()]));
    await tcp.subscribeAsync('from-browser/#', { qos: 1 });
    await withTimeout(page.evaluate((url) => window.startClient(url), `wss://127.0.0.1:${wss}/mqtt`), 30000, 'browser over wss');
    await waitUntil(() => fromBrowser.length >= 1, 20000, 'the browser message');
    assert.deepStrictEqual(fromBrowser, [['from-browser/hi', 'hello over wss']]);
    await tcp.publishAsync('to-browser/x', 'hello browser', { qos: 1 });
    await waitUntil(async () => (await page.evaluate(() => window.received.length)) >= 1, 20000, 'delivery to the browser');
    assert.deepStrictEqual(await page.evaluate(() => window.received), [{ topic: 'to-browser/x', text: 'hello browser' }]);
  } catch (e) {
    cove.kill();
    throw e;
  } finally {
    if (tcp) tcp.end(true);
    if (context) await context.close().catch(() => {});
    srv.close();
    fs.rmSync(profile, { recursive: true, force: true });
    fs.rmSync(dir, { recursive: true, force: true });
  }
  await cove.stop();
});
