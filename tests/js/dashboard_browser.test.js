'use strict';
// The dashboard in a real browser (headless Chromium) while MQTT.js clients
// publish: the overview's chart moves, the clients table lists them and its
// button disconnects one, the topic tree shows a retained JSON value pretty
// printed and clears it, the live view shows messages as they pass, and the
// page fits a phone's width. A page of another origin cannot act: its POST
// and DELETE requests carry no token and change nothing, and it cannot read
// the token. Screenshots of the overview and the clients page go to the
// directory named by COVE_SCREENSHOTS, when set.
const assert = require('assert');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const mqtt = require('mqtt');
const { chromium } = require('playwright-core');
const { startCove, freePort, waitUntil, withTimeout, run, findOnPath } = require('./covetest');

function connect(port, clientId) {
  return withTimeout(new Promise((resolve, reject) => {
    const c = mqtt.connect(`mqtt://127.0.0.1:${port}`, { clientId, reconnectPeriod: 0, protocolVersion: 5 });
    c.once('connect', () => resolve(c));
    c.once('error', reject);
  }), 15000, `connect ${clientId}`);
}

function getJson(port, p) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: p }, (r) => {
      let body = '';
      r.on('data', (d) => { body += d; });
      r.on('end', () => resolve(JSON.parse(body)));
    }).on('error', reject);
  });
}

// The attacker's page, served from another origin: it tries to act without
// the token (a no-cors fetch, a form post) and to read the token.
function attackerPage(target) {
  return `<!doctype html><html><body>
<form id="f" method="POST" action="${target}/api/clients/victim-2/disconnect" target="sink"></form>
<iframe name="sink"></iframe>
<script>
  window.results = {};
  (async () => {
    for (const [name, method, p] of [['disconnect', 'POST', '/api/clients/victim-2/disconnect'],
        ['delete', 'DELETE', '/api/retained/' + encodeURIComponent('keep/this')],
        ['publish', 'POST', '/api/publish']]) {
      try {
        await fetch('${target}' + p, { method, mode: 'no-cors', credentials: 'include',
          headers: { 'Content-Type': 'text/plain' }, body: method === 'POST' ? '{"topic":"x/y","payload":"z"}' : undefined });
        window.results[name] = 'sent';
      } catch (e) { window.results[name] = 'error'; }
    }
    try {
      const r = await fetch('${target}/api/token', { credentials: 'include' });
      window.results.token = await r.text();
    } catch (e) { window.results.token = 'unreadable'; }
    document.getElementById('f').submit();
    window.results.done = true;
  })();
</script></body></html>`;
}

run('dashboard_browser', async () => {
  const executablePath = findOnPath(['chromium', 'chromium-browser']);
  assert.ok(executablePath, 'chromium not found on PATH');
  let hport = 0;
  const cove = await startCove(async () => {
    hport = await freePort();
    return ['--no-persist', '--metrics', `127.0.0.1:${hport}`];
  });
  const base = `http://127.0.0.1:${hport}`;
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'cove-chromium-'));
  const shots = process.env.COVE_SCREENSHOTS || '';
  let context = null;
  let attacker = null;
  const clients = [];
  let ticker = null;
  try {
    const sensor = await connect(cove.port, 'sensor-1');
    const victim = await connect(cove.port, 'victim-1');
    const victim2 = await connect(cove.port, 'victim-2');
    clients.push(sensor, victim, victim2);
    let victimClosed = false;
    victim.on('close', () => { victimClosed = true; });
    await victim.subscribeAsync('sensors/#', { qos: 1 });
    await sensor.publishAsync('sensors/config', JSON.stringify({ rate: 5, unit: 'C' }), { retain: true, qos: 1 });
    await sensor.publishAsync('keep/this', 'stays', { retain: true, qos: 1 });
    let n = 0;
    ticker = setInterval(() => sensor.publish('sensors/temp', String(20 + (n++ % 7))), 20);

    context = await chromium.launchPersistentContext(profile, {
      executablePath,
      headless: true,
      chromiumSandbox: process.getuid() !== 0,
      viewport: { width: 1100, height: 760 },
      args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });
    const page = context.pages()[0] || await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    page.on('dialog', (d) => { pageErrors.push('dialog: ' + d.message()); d.dismiss(); });
    await page.goto(`${base}/`);

    // Overview: the cards fill in and the chart of messages in per second moves.
    await page.waitForSelector('#cards .card', { timeout: 15000 });
    await waitUntil(() => page.evaluate(() => state.history.length >= 3 &&
      state.history.slice(-3).every((p) => p.inn > 0)), 20000, 'the chart to show traffic');
    const pixels = () => page.evaluate(() => {
      const c = document.getElementById('chart-in');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let sum = 0;
      for (let i = 0; i < d.length; i += 97) sum = (sum * 31 + d[i]) % 1000000007;
      return sum;
    });
    const before = await pixels();
    await waitUntil(async () => (await pixels()) !== before, 10000, 'the chart to change');
    const cardsText = await page.textContent('#cards');
    assert.match(cardsText, /Connections3/, cardsText);
    if (shots) {
      await waitUntil(() => page.evaluate(() => state.history.length >= 12), 30000, 'a longer chart');
      await page.screenshot({ path: path.join(shots, 'dashboard-overview.png') });
    }

    // Clients: all three listed; the button disconnects one and it is gone.
    await page.goto(`${base}/#clients`);
    await page.waitForSelector('tr[data-client="victim-1"]', { timeout: 15000 });
    const ids = await page.$$eval('#clients-table tbody tr', (rows) => rows.map((r) => r.dataset.client).sort());
    assert.deepStrictEqual(ids, ['sensor-1', 'victim-1', 'victim-2']);
    await page.fill('#clients-filter', 'victim');
    assert.strictEqual((await page.$$('#clients-table tbody tr')).length, 2);
    await page.fill('#clients-filter', '');
    if (shots) await page.screenshot({ path: path.join(shots, 'dashboard-clients.png') });
    await page.click('tr[data-client="victim-1"] button');
    await waitUntil(() => victimClosed, 10000, 'the victim connection to close');
    await page.waitForSelector('tr[data-client="victim-1"]', { state: 'detached', timeout: 10000 });
    const listed = (await getJson(hport, '/api/clients')).map((c) => c.client_id).sort();
    assert.deepStrictEqual(listed, ['sensor-1', 'victim-2']);

    // Topics: the retained JSON pretty printed, then cleared.
    await page.goto(`${base}/#topics`);
    await page.selectOption('#topics-format', 'json');
    await page.click('#topics-load');
    await page.click('li[data-topic="sensors/config"] > span', { timeout: 15000 });
    const shown = await page.textContent('#payload');
    assert.strictEqual(shown, JSON.stringify({ rate: 5, unit: 'C' }, null, 2));
    await page.click('#clear-retained');
    await waitUntil(async () => (await getJson(hport, '/api/retained?filter=sensors%2F%23')).messages.length === 0,
      10000, 'the retained message to go');
    assert.strictEqual((await getJson(hport, '/api/retained?filter=keep%2F%23')).messages.length, 1);

    // Live view: messages appear as they pass.
    await page.goto(`${base}/#live`);
    await page.fill('#live-filter', 'sensors/temp');
    await page.click('#live-start');
    await waitUntil(async () => (await page.$$('#live-table tbody tr')).length >= 5, 15000, 'live messages');
    const topic = await page.textContent('#live-table tbody tr td:nth-child(2)');
    assert.strictEqual(topic, 'sensors/temp');
    await page.click('#live-stop');

    // A phone's width: nothing sticks out of the page but the scrolled tables.
    await page.setViewportSize({ width: 390, height: 800 });
    for (const view of ['overview', 'clients', 'topics', 'live']) {
      await page.goto(`${base}/#${view}`);
      await page.waitForTimeout(300);
      const wide = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(wide <= 392, `${view} is ${wide} px wide at 390`);
    }

    // Another origin: its requests reach the server without the token and do nothing.
    attacker = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(attackerPage(base));
    });
    await new Promise((r) => attacker.listen(0, '127.0.0.1', r));
    const evil = await context.newPage();
    await evil.goto(`http://localhost:${attacker.address().port}/`);
    await waitUntil(() => evil.evaluate(() => window.results && window.results.done === true), 15000, 'the attack');
    const results = await evil.evaluate(() => window.results);
    assert.strictEqual(results.token, 'unreadable', JSON.stringify(results));
    await evil.waitForTimeout(500);
    assert.ok(victim2.connected, 'the cross-site request disconnected a client');
    const still = (await getJson(hport, '/api/clients')).map((c) => c.client_id).sort();
    assert.deepStrictEqual(still, ['sensor-1', 'victim-2']);
    assert.strictEqual((await getJson(hport, '/api/retained?filter=keep%2F%23')).messages.length, 1);
    assert.deepStrictEqual(pageErrors, []);
  } catch (e) {
    cove.kill();
    throw e;
  } finally {
    if (ticker) clearInterval(ticker);
    for (const c of clients) c.end(true);
    if (context) await context.close().catch(() => {});
    if (attacker) attacker.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  await cove.stop();
});
