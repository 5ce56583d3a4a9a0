'use strict';
// MQTT.js over ws://127.0.0.1:PORT/mqtt, with per-message deflate on and
// off: connect, subscribe, publish QoS 0 and 1, small and 200 KB payloads
// (compressible and random), between WebSocket and TCP clients.
const assert = require('assert');
const crypto = require('crypto');
const mqtt = require('mqtt');
const { startCove, waitUntil, withTimeout, wsPackage, run } = require('./covetest');

const WebSocket = wsPackage();

function connect(url, opts) {
  return withTimeout(new Promise((resolve, reject) => {
    const c = mqtt.connect(url, { reconnectPeriod: 0, connectTimeout: 10000, ...opts });
    c.once('connect', () => resolve(c));
    c.once('error', reject);
  }), 15000, `connect ${opts.clientId}`);
}

// A WebSocket MQTT.js client whose underlying socket is kept for inspection.
async function connectWs(wsPort, clientId, deflate, protocolVersion = 4) {
  const sockets = [];
  // threshold 0: compress every message, not only those of 1 KiB and more.
  const wsOptions = { perMessageDeflate: deflate ? { threshold: 0 } : false };
  const c = await connect(`ws://127.0.0.1:${wsPort}/mqtt`, {
    clientId,
    protocolVersion,
    createWebsocket: (url, protocols) => {
      const s = new WebSocket(url, protocols, wsOptions);
      sockets.push(s);
      return s;
    },
  });
  assert.strictEqual(sockets.length, 1);
  return { c, socket: sockets[0] };
}

function collect(client) {
  const got = [];
  client.on('message', (topic, payload, packet) => got.push({ topic, payload: Buffer.from(payload), qos: packet.qos }));
  return got;
}

const sub = (c, filter, qos) => withTimeout(c.subscribeAsync(filter, { qos }), 10000, `subscribe ${filter}`);
const pub = (c, topic, payload, qos) => withTimeout(c.publishAsync(topic, payload, { qos }), 30000, `publish ${topic}`);

async function scenario(cove, deflate) {
  const tag = deflate ? 'z' : 'p';
  const { c: wsSub, socket: subSock } = await connectWs(cove.wsPort, `ws-sub-${tag}`, deflate);
  const { c: wsSub5, socket: sub5Sock } = await connectWs(cove.wsPort, `ws-sub5-${tag}`, deflate, 5);
  const { c: wsPub } = await connectWs(cove.wsPort, `ws-pub-${tag}`, deflate);
  const tcp = await connect(`mqtt://127.0.0.1:${cove.port}`, { clientId: `tcp-${tag}` });

  for (const s of [subSock, sub5Sock]) {
    assert.strictEqual(s.protocol, 'mqtt');
    assert.strictEqual(s.extensions, deflate ? 'permessage-deflate' : '');
  }

  const gotWs = collect(wsSub);
  const got5 = collect(wsSub5);
  const gotTcp = collect(tcp);
  const granted = await sub(wsSub, `t/${tag}/#`, 1);
  assert.strictEqual(granted[0].qos, 1);
  await sub(wsSub5, `t/${tag}/#`, 1);
  await sub(tcp, `w/${tag}/#`, 1);

  const text = Buffer.from('compressible payload line\n'.repeat(8000)).subarray(0, 200 * 1024);
  const random = crypto.randomBytes(200 * 1024);
  const toWs = [
    { from: wsPub, topic: `t/${tag}/small`, payload: Buffer.from('hello over websocket'), qos: 0 },
    { from: wsPub, topic: `t/${tag}/q1`, payload: Buffer.from('at least once'), qos: 1 },
    { from: wsPub, topic: `t/${tag}/text`, payload: text, qos: 1 },
    { from: wsPub, topic: `t/${tag}/rand`, payload: random, qos: 1 },
    { from: tcp, topic: `t/${tag}/fromtcp`, payload: random.subarray(0, 50000), qos: 1 },
    { from: wsPub, topic: `t/${tag}/empty`, payload: Buffer.alloc(0), qos: 0 },
  ];
  const toTcp = [
    { from: wsPub, topic: `w/${tag}/q0`, payload: Buffer.from('to tcp'), qos: 0 },
    { from: wsPub, topic: `w/${tag}/rand`, payload: random, qos: 1 },
    { from: wsPub, topic: `w/${tag}/text`, payload: text, qos: 1 },
  ];
  for (const m of [...toWs, ...toTcp]) await pub(m.from, m.topic, m.payload, m.qos);

  await waitUntil(() => gotWs.length >= toWs.length && got5.length >= toWs.length && gotTcp.length >= toTcp.length,
    30000, `deliveries (${gotWs.length}, ${got5.length}, ${gotTcp.length})`);
  const check = (got, want, who) => {
    assert.strictEqual(got.length, want.length, `${who}: message count`);
    for (const m of want) {
      const g = got.find((x) => x.topic === m.topic);
      assert.ok(g, `${who}: ${m.topic} missing`);
      assert.ok(g.payload.equals(m.payload), `${who}: ${m.topic} payload differs (${g.payload.length} vs ${m.payload.length})`);
      assert.strictEqual(g.qos, m.qos, `${who}: ${m.topic} qos`);
    }
  };
  check(gotWs, toWs, 'ws subscriber');
  check(got5, toWs, 'ws MQTT 5 subscriber');
  check(gotTcp, toTcp, 'tcp subscriber');

  for (const c of [wsSub, wsSub5, wsPub, tcp]) await withTimeout(c.endAsync(), 10000, 'end');
}

run('ws_mqttjs', async () => {
  const cove = await startCove();
  try {
    await scenario(cove, false);
    await scenario(cove, true);
  } catch (e) {
    cove.kill();
    throw e;
  }
  await cove.stop();
});
