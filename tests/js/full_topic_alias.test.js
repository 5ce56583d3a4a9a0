// MQTT.js (MQTT 5) against `cove` in full MQTT mode: the client reads the
// Topic Alias Maximum and the shared subscription flag from the CONNACK, and
// with autoAssignTopicAlias it sends later PUBLISHes with an alias and an
// empty topic; every message still reaches the subscriber under its topic.
'use strict';
const assert = require('assert');
const mqtt = require('mqtt');
const { startCove, waitUntil, withTimeout, run } = require('./covetest');

function connect(url, opts) {
  return withTimeout(new Promise((resolve, reject) => {
    const c = mqtt.connect(url, { reconnectPeriod: 0, connectTimeout: 10000, ...opts });
    c.once('connect', (connack) => resolve([c, connack]));
    c.once('error', reject);
    c.once('close', () => reject(new Error('closed before CONNACK')));
  }), 15000, 'connect');
}

run('MQTT.js topic aliases in full mode', async () => {
  const cove = await startCove();
  try {
    const url = `mqtt://127.0.0.1:${cove.port}`;
    const [sub] = await connect(url, { clientId: 'alias-sub', protocolVersion: 5 });
    const [pub, connack] = await connect(url, {
      clientId: 'alias-pub', protocolVersion: 5, autoAssignTopicAlias: true,
    });
    assert.equal(connack.properties.topicAliasMaximum, 10);
    assert.equal(connack.properties.sharedSubscriptionAvailable, true);
    const got = [];
    sub.on('message', (topic, payload) => got.push(topic + '=' + payload.toString()));
    const sent = [];
    const aliased = [];
    pub.on('packetsend', (p) => {
      if (p.cmd === 'publish') aliased.push(p.topic === '' && !!(p.properties && p.properties.topicAlias));
    });
    await sub.subscribeAsync('alias/#', { qos: 1 });
    let closes = 0;
    pub.on('close', () => { closes++; });
    for (let i = 0; i < 30; i++) {
      const topic = 'alias/' + (i % 3);
      sent.push(topic + '=' + i);
      await withTimeout(pub.publishAsync(topic, String(i), { qos: 1 }), 10000, 'PUBACK');
    }
    await waitUntil(() => got.length >= 30, 10000, 'every message');
    assert.deepEqual(got, sent);
    assert.ok(aliased.filter((x) => x).length >= 20, 'the client did not use its aliases');
    assert.equal(closes, 0, 'the publisher lost its connection');
    await pub.endAsync();
    await sub.endAsync();
  } finally {
    await cove.stop();
  }
});
