'use strict';
// MQTT.js over mqtts:// and wss:// with a CA and a server certificate made
// here by openssl: MQTT 3.1.1 and 5, QoS 0 and 1, a 200 KB payload crossing
// from TLS WebSocket to TLS TCP, and a client that does not trust the CA refused.
const assert = require('assert');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const mqtt = require('mqtt');
const { freePort, startCove, waitUntil, withTimeout, run } = require('./covetest');

function makeCerts(dir) {
  const p = (n) => path.join(dir, n);
  const ssl = (...args) => execFileSync('openssl', args, { stdio: 'ignore' });
  ssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=Test CA',
    '-keyout', p('ca.key'), '-out', p('ca.crt'));
  fs.writeFileSync(p('san.ext'), 'subjectAltName=DNS:localhost,IP:127.0.0.1\n');
  ssl('req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=localhost', '-keyout', p('srv.key'),
    '-out', p('srv.csr'));
  ssl('x509', '-req', '-in', p('srv.csr'), '-CA', p('ca.crt'), '-CAkey', p('ca.key'),
    '-CAcreateserial', '-days', '2', '-out', p('srv.crt'), '-extfile', p('san.ext'));
  ssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=Other CA',
    '-keyout', p('other.key'), '-out', p('other.crt'));
  return p;
}

function connect(url, opts) {
  return withTimeout(new Promise((resolve, reject) => {
    const c = mqtt.connect(url, { reconnectPeriod: 0, connectTimeout: 10000, ...opts });
    c.once('connect', () => resolve(c));
    c.once('error', reject);
  }), 15000, `connect ${url}`);
}

run('tls mqttjs', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cove-js-tls-'));
  const p = makeCerts(dir);
  let ports;
  const cove = await startCove(async () => {
    ports = { mqtts: await freePort(), wss: await freePort() };
    return ['--no-persist', '--listen', `mqtts://127.0.0.1:${ports.mqtts}`,
      '--listen', `wss://127.0.0.1:${ports.wss}`, '--tls-cert', p('srv.crt'), '--tls-key', p('srv.key')];
  });
  try {
    await waitUntil(async () => {
      try {
        const c = await connect(`mqtts://127.0.0.1:${ports.mqtts}`, { ca: fs.readFileSync(p('ca.crt')), clientId: 'probe' });
        c.end(true);
        return true;
      } catch (e) {
        return false;
      }
    }, 20000, 'the mqtts listener');
    const ca = fs.readFileSync(p('ca.crt'));
    for (const protocolVersion of [4, 5]) {
      const tcp = await connect(`mqtts://127.0.0.1:${ports.mqtts}`, { ca, clientId: `tcp${protocolVersion}`, protocolVersion });
      const ws = await connect(`wss://127.0.0.1:${ports.wss}/mqtt`, { ca, clientId: `ws${protocolVersion}`, protocolVersion });
      const got = [];
      tcp.on('message', (topic, payload) => got.push([topic, Buffer.from(payload)]));
      await withTimeout(tcp.subscribeAsync('tls/#', { qos: 1 }), 10000, 'subscribe');
      const big = crypto.randomBytes(200000);
      await withTimeout(ws.publishAsync('tls/small', 'hello', { qos: 0 }), 10000, 'publish small');
      await withTimeout(ws.publishAsync('tls/big', big, { qos: 1 }), 30000, 'publish big');
      await waitUntil(() => got.length >= 2, 20000, 'both messages');
      assert.deepStrictEqual(got.map((g) => g[0]), ['tls/small', 'tls/big']);
      assert.strictEqual(got[0][1].toString(), 'hello');
      assert.ok(got[1][1].equals(big), 'the 200 KB payload arrives intact');
      tcp.end(true);
      ws.end(true);
    }
    // A CA that did not sign the server's certificate: the client refuses.
    await assert.rejects(connect(`mqtts://127.0.0.1:${ports.mqtts}`, { ca: fs.readFileSync(p('other.crt')), clientId: 'untrusting' }));
    await assert.rejects(connect(`wss://127.0.0.1:${ports.wss}/mqtt`, { ca: fs.readFileSync(p('other.crt')), clientId: 'untrusting-ws' }));
  } finally {
    await cove.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
