'use strict';
// Helpers for the MQTT.js and browser tests: run the `cove` program on free
// ports, poll with deadlines, and fail the whole script on a stuck step.
const net = require('net');
const path = require('path');
const { spawn } = require('child_process');

// The low end of the kernel's ephemeral port range (0 if unknown).
function ephemeralLow() {
  try {
    return parseInt(require('fs').readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8'), 10) || 0;
  } catch (e) {
    return 0;
  }
}

function tryListen(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.unref();
    srv.once('error', () => resolve(0));
    srv.listen(port, '127.0.0.1', () => {
      const got = srv.address().port;
      srv.close(() => resolve(got));
    });
  });
}

// A port nothing is bound to, below the ephemeral range: a port that
// listen(0) hands out comes from that range, and a client connection of a
// test running alongside may take it as its source port before cove binds it.
async function freePort() {
  const low = ephemeralLow();
  for (let i = 0; i < 200; i++) {
    const want = low > 11000 ? 10000 + Math.floor(Math.random() * (low - 10000)) : 0;
    const port = await tryListen(want);
    if (port) return port;
  }
  throw new Error('no free TCP port');
}

function canConnect(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

async function waitUntil(pred, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await pred()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

// Starts `cove` with a TCP and a WebSocket listener on free ports; extraArgs
// go after them (a function of the attempt gets fresh ports each try).
async function startCove(extraArgs = []) {
  const bin = process.env.COVE_BIN;
  if (!bin) throw new Error('COVE_BIN is not set');
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    const wsPort = await freePort();
    const extra = [...(typeof extraArgs === 'function' ? await extraArgs() : extraArgs)];
    // Without --data or --no-persist each run keeps its state in a fresh
    // directory, removed by stop(): brokers of concurrent tests never share
    // one (the second would find it locked and exit).
    let ownData = null;
    if (!extra.includes('--data') && !extra.includes('--no-persist')) {
      ownData = require('fs').mkdtempSync(path.join(require('os').tmpdir(), 'cove-data-'));
      extra.push('--data', ownData);
    }
    const dropData = () => { if (ownData) require('fs').rmSync(ownData, { recursive: true, force: true }); };
    const proc = spawn(bin, ['--port', String(port), '--ws-port', String(wsPort), ...extra], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    proc.stdout.on('data', (d) => { output += d; });
    proc.stderr.on('data', (d) => { output += d; });
    let exited = false;
    const exit = new Promise((resolve) => proc.on('exit', (code, sig) => { exited = true; resolve({ code, sig }); }));
    try {
      await waitUntil(async () => exited || ((await canConnect(port)) && (await canConnect(wsPort))),
        20000, 'cove to listen');
    } catch (e) {
      proc.kill('SIGKILL');
      dropData();
      throw e;
    }
    if (exited) {  // a port was taken meanwhile: try others
      dropData();
      continue;
    }
    return {
      port,
      wsPort,
      args: extra,
      output: () => output,
      // SIGINT, then the exit status; a sanitizer report makes it nonzero.
      async stop() {
        if (!exited) proc.kill('SIGINT');
        const r = await withTimeout(exit, 20000, 'cove to stop');
        dropData();
        if (r.code !== 0) throw new Error(`cove exited with ${r.code} ${r.sig}: ${output}`);
      },
      kill() {
        if (!exited) proc.kill('SIGKILL');
        dropData();
      },
    };
  }
  throw new Error('cove did not start');
}

// The `ws` package exactly as MQTT.js itself loads it.
function wsPackage() {
  const mqttDir = path.dirname(require.resolve('mqtt/package.json'));
  return require(require.resolve('ws', { paths: [mqttDir] }));
}

// The first executable of these names on PATH (e.g. Debian's chromium), or null.
function findOnPath(names) {
  const fs = require('fs');
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const n of names) {
      const p = path.join(dir, n);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch (_) { /* not here */ }
    }
  }
  return null;
}

// Runs the async body; any failure or a run over the limit ends the process with status 1.
function run(name, body, limitMs = 240000) {
  const guard = setTimeout(() => {
    console.error(`${name}: FAILED: over ${limitMs} ms`);
    process.exit(1);
  }, limitMs);
  body().then(() => {
    clearTimeout(guard);
    console.log(`${name}: ok`);
    process.exit(0);
  }, (err) => {
    console.error(`${name}: FAILED:`, err && err.stack ? err.stack : err);
    process.exit(1);
  });
}

module.exports = { freePort, waitUntil, withTimeout, startCove, wsPackage, run, findOnPath };
