// MQTT.js against `cove` in full MQTT mode (its default): QoS 2 publishes
// complete (publishAsync resolves on PUBCOMP) and a QoS 2 subscriber gets each
// message exactly once, over TCP with MQTT 3.1.1 and 5 and over WebSocket
// with MQTT 3.1 (subprotocol "mqttv3.1", which the browser-side socket
// requires to be echoed).
'use strict';
const assert = require('assert');
const mqtt = require('mqtt');
const { startCove, waitUntil, withTimeout, run } = require('./covetest');

const COUNT = 100;

function connect(url, opts) {
  return withTimeout(new Promise((resolve, reject) => {
    const c = mqtt.connect(url, { reconnectPeriod: 0, connectTimeout: 10000, ...opts });
    c.once('connect', () => resolve(c));
    c.once('error', reject);
    c.once('close', () => reject(new Error('closed before CONNACK')));
  }), 15000, 'connect');
}

async function exactlyOnce(url, opts, tag) {
  const sub = await connect(url, { clientId: 'sub-' + tag, ...opts });
  const pub = await connect(url, { clientId: 'pub-' + tag, ...opts });
  const got = [];
  sub.on('message', (topic, payload, packet) => got.push([topic, payload.toString(), packet.qos]));
  let closes = 0;
  pub.on('close', () => { closes++; });
  const granted = await sub.subscribeAsync(`full/${tag}/#`, { qos: 2 });
  assert.equal(granted[0].qos, 2);
  for (let i = 0; i < COUNT; i++)
    await withTimeout(pub.publishAsync(`full/${tag}/m`, String(i), { qos: 2 }), 10000, 'PUBCOMP');
  await waitUntil(() => got.length >= COUNT, 20000, 'every message');
  await new Promise((r) => setTimeout(r, 200));
  assert.deepEqual(got, Array.from({ length: COUNT }, (_, i) => [`full/${tag}/m`, String(i), 2]));
  assert.equal(closes, 0, 'the publisher lost its connection');
  await pub.endAsync();
  await sub.endAsync();
}

run('MQTT.js QoS 2 in full mode', async () => {
  const cove = await startCove();
  try {
    await exactlyOnce(`mqtt://127.0.0.1:${cove.port}`, { protocolVersion: 4 }, 'v4');
    await exactlyOnce(`mqtt://127.0.0.1:${cove.port}`, { protocolVersion: 5 }, 'v5');
    await exactlyOnce(`ws://127.0.0.1:${cove.wsPort}/mqtt`,
      { protocolId: 'MQIsdp', protocolVersion: 3 }, 'v31ws');
  } finally {
    await cove.stop();
  }
});
