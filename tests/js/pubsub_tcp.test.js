// MQTT.js over TCP against `cove`, MQTT 3.1.1 and 5: subscribe with wildcards,
// publish QoS 0 and 1 (the PUBACK completes the publish), retained delivery
// to a late subscriber, and a QoS 2 publish ending the connection.
'use strict';
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const net = require('node:net');
const mqtt = require('mqtt');
const { freePort } = require('./covetest');

async function waitUntil(pred, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await pred()) return;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 20));
  }
}

function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

function connect(port, protocolVersion, clientId) {
  return new Promise((resolve, reject) => {
    const c = mqtt.connect({ host: '127.0.0.1', port, protocolVersion, clientId,
                             reconnectPeriod: 0, connectTimeout: 5000 });
    c.once('connect', () => resolve(c));
    c.once('error', reject);
  });
}

function collect(client) {
  const got = [];
  client.on('message', (topic, payload, packet) => {
    got.push({ topic, payload: payload.toString('latin1'), qos: packet.qos, retain: packet.retain });
  });
  return got;
}

async function roundTrip(port, v) {
  const tag = 'v' + v;
  const sub = await connect(port, v, 'js-sub-' + tag);
  const pub = await connect(port, v, 'js-pub-' + tag);
  const got = collect(sub);

  const granted = await sub.subscribeAsync({ [`js/${tag}/+`]: { qos: 1 }, [`js/${tag}/h/#`]: { qos: 0 } });
  assert.deepEqual(granted.map((g) => g.qos).sort(), [0, 1]);

  await pub.publishAsync(`js/${tag}/a`, 'zero', { qos: 0 });
  // publishAsync with QoS 1 resolves only when the PUBACK arrives.
  await pub.publishAsync(`js/${tag}/b`, 'one', { qos: 1 });
  await pub.publishAsync(`js/${tag}/h`, 'parent', { qos: 1 });
  await pub.publishAsync(`js/${tag}/a/deeper`, 'no', { qos: 0 });
  await pub.publishAsync(`js/${tag}/h/x/y`, 'deep', { qos: 0 });
  await waitUntil(() => got.length >= 4, 5000, 'four messages');
  assert.deepEqual(got, [
    { topic: `js/${tag}/a`, payload: 'zero', qos: 0, retain: false },
    { topic: `js/${tag}/b`, payload: 'one', qos: 1, retain: false },
    { topic: `js/${tag}/h`, payload: 'parent', qos: 0, retain: false },
    { topic: `js/${tag}/h/x/y`, payload: 'deep', qos: 0, retain: false },
  ]);

  // Retained: forwarded live without the flag, delivered to a late subscriber with it.
  await pub.publishAsync(`js/${tag}/r`, 'kept', { qos: 1, retain: true });
  await waitUntil(() => got.length >= 5, 5000, 'the retained message live');
  assert.equal(got[4].retain, false);
  const late = await connect(port, v, 'js-late-' + tag);
  const lateGot = collect(late);
  await late.subscribeAsync(`js/${tag}/r`, { qos: 1 });
  await waitUntil(() => lateGot.length >= 1, 5000, 'the retained message for a late subscriber');
  assert.deepEqual(lateGot[0], { topic: `js/${tag}/r`, payload: 'kept', qos: 1, retain: true });
  await late.endAsync();

  // QoS 2 is refused: the broker closes the connection and delivers nothing.
  const closed = new Promise((resolve) => pub.once('close', resolve));
  pub.publish(`js/${tag}/b`, 'two', { qos: 2 });
  await closed;
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(got.length, 5, 'a refused QoS 2 message was delivered');
  pub.end(true);
  await sub.endAsync();
}

async function main() {
  const port = await freePort();
  // A data directory of its own, so concurrent tests never share saved state.
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'cove-data-'));
  const cove = spawn(process.env.COVE_BIN, ['--port', String(port), '--ws-port', '0', '--data', data, '--basic-mqtt'],
                     { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  cove.stdout.on('data', (d) => { output += d; });
  cove.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => cove.once('exit', (code, sig) => resolve({ code, sig })));
  try {
    await waitUntil(() => portOpen(port), 10000, 'cove to listen');
    await roundTrip(port, 4);
    await roundTrip(port, 5);
  } finally {
    cove.kill('SIGTERM');
  }
  const { code } = await exited;
  fs.rmSync(data, { recursive: true, force: true });
  assert.equal(code, 0, 'cove exit status; output: ' + output);
  console.log('MQTT.js over TCP: 2 passed, 0 failed');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
