// MQTT.js (MQTT 5) against `cove` in full MQTT mode: the properties of a
// publish (user properties, content type, response topic, correlation data,
// message expiry) reach a subscriber whose SUBSCRIBE carried a subscription
// identifier, the identifier comes with each delivery, and a subscriber that
// allows topic aliases receives later messages of a topic under its alias
// alone (an empty topic), which MQTT.js resolves back to the topic.
'use strict';
const assert = require('assert');
const mqtt = require('mqtt');
const { startCove, waitUntil, withTimeout, run } = require('./covetest');

function connect(url, opts) {
  return withTimeout(new Promise((resolve, reject) => {
    const c = mqtt.connect(url, { reconnectPeriod: 0, connectTimeout: 10000, ...opts });
    c.once('connect', () => resolve(c));
    c.once('error', reject);
    c.once('close', () => reject(new Error('closed before CONNACK')));
  }), 15000, 'connect');
}

run('MQTT.js v5 properties and topic aliases', async () => {
  const cove = await startCove();
  try {
    const url = `mqtt://127.0.0.1:${cove.port}`;
    const sub = await connect(url, {
      clientId: 'js-sub', protocolVersion: 5, properties: { topicAliasMaximum: 4 },
    });
    const pub = await connect(url, { clientId: 'js-pub', protocolVersion: 5 });
    const got = [];
    const raw = [];
    sub.on('packetreceive', (p) => {
      if (p.cmd === 'publish') raw.push([p.topic, p.properties && p.properties.topicAlias]);
    });
    sub.on('message', (topic, payload, packet) => got.push([topic, payload.toString(), packet]));
    await sub.subscribeAsync('js/#', { qos: 1, properties: { subscriptionIdentifier: 21 } });

    const properties = {
      userProperties: { a: ['1', '2'], b: 'x' },
      contentType: 'application/json',
      responseTopic: 'js/reply',
      correlationData: Buffer.from('corr'),
      messageExpiryInterval: 300,
    };
    await pub.publishAsync('js/t', '{"n":1}', { qos: 1, properties });
    await pub.publishAsync('js/t', 'second', { qos: 1 });
    await pub.publishAsync('js/u', 'third', { qos: 0 });
    await waitUntil(() => got.length >= 3, 10000, 'three messages');

    const first = got[0][2].properties;
    assert.equal(got[0][0], 'js/t');
    assert.deepEqual(first.userProperties, { a: ['1', '2'], b: 'x' });
    assert.equal(first.contentType, 'application/json');
    assert.equal(first.responseTopic, 'js/reply');
    assert.equal(first.correlationData.toString(), 'corr');
    assert.ok(first.messageExpiryInterval <= 300 && first.messageExpiryInterval >= 298);
    assert.deepEqual(first.subscriptionIdentifier, 21);
    assert.deepEqual(got.map((g) => [g[0], g[1]]),
      [['js/t', '{"n":1}'], ['js/t', 'second'], ['js/u', 'third']]);
    // On the wire: topic and alias first, then the alias alone; a new topic a new alias.
    assert.deepEqual(raw, [['js/t', 1], ['', 1], ['js/u', 2]]);
    await pub.endAsync();
    await sub.endAsync();
  } finally {
    await cove.stop();
  }
});
