// The Cove dashboard: polls /api/overview every second for the cards and the
// charts, shows the clients, sessions and retained topics, and watches a
// filter live through Server-Sent Events. Every text that comes from the
// broker is put in with textContent, never as markup.
"use strict";

const state = { token: "", view: "overview", clients: [], sort: { key: "connected_since", dir: 1 },
  history: [], last: null, live: null, retained: {}, next: null };
const HISTORY = 300; // seconds shown by the charts

function el(tag, attrs, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v; else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  for (const k of kids) e.append(k instanceof Node ? k : document.createTextNode(String(k)));
  return e;
}

// The text of a report member given as NAME or NAME_b64.
function bytesOf(o, name) {
  if (typeof o[name] === "string") return new TextEncoder().encode(o[name]);
  if (typeof o[name + "_b64"] === "string") return Uint8Array.from(atob(o[name + "_b64"]), c => c.charCodeAt(0));
  return new Uint8Array();
}
function textOf(o, name) {
  if (typeof o[name] === "string") return o[name];
  if (typeof o[name + "_b64"] === "string") return "base64:" + o[name + "_b64"];
  return "";
}
function hexOf(b) { return Array.from(b, x => x.toString(16).padStart(2, "0")).join(" "); }
function showPayload(b, format) {
  if (format === "hex") return hexOf(b);
  let text;
  try { text = new TextDecoder("utf-8", { fatal: true }).decode(b); } catch (e) { return hexOf(b); }
  if (format === "json") { try { return JSON.stringify(JSON.parse(text), null, 2); } catch (e) { /* as text */ } }
  return text;
}

async function api(method, path, body) {
  const opts = { method, headers: {}, credentials: "same-origin" };
  if (method !== "GET") opts.headers["X-CSRF-Token"] = state.token;
  if (body !== undefined) { opts.headers["Content-Type"] = "application/json"; opts.body = JSON.stringify(body); }
  const r = await fetch(path, opts);
  const data = await r.json().catch(() => ({}));
  if (r.status === 401) { showLogin(); throw new Error(data.error || "log in first"); }
  if (!r.ok) throw new Error(data.error || r.statusText);
  return data;
}

async function loadToken() {
  const t = await fetch("/api/token", { credentials: "same-origin" }).then(r => r.json());
  state.token = t.token;
  const who = document.getElementById("who");
  who.textContent = t.user ? "Logged in as " + t.user : (t.login_required ? "" : "Local access");
  if (t.user) who.append(el("button", { onclick: logout }, "Log out"));
  return t;
}

function showLogin() {
  document.getElementById("login").hidden = false;
  for (const v of document.querySelectorAll(".view")) v.hidden = true;
}

async function logout() {
  await api("POST", "/api/logout");
  location.reload();
}

document.getElementById("login-form").addEventListener("submit", async ev => {
  ev.preventDefault();
  const f = new FormData(ev.target);
  try {
    const r = await api("POST", "/api/login", { user: f.get("user"), password: f.get("password") });
    state.token = r.token;
    document.getElementById("login").hidden = true;
    await loadToken();
    show(state.view);
    startPolling();
  } catch (e) { document.getElementById("login-error").textContent = e.message; }
});

// ---- overview ----
function card(label, value, fraction) {
  const c = el("div", { class: "card" }, el("div", { class: "label" }, label), el("div", { class: "value" }, value));
  if (fraction !== undefined) {
    const bar = el("div", { class: "bar" }, el("span"));
    bar.firstChild.style.width = Math.min(100, fraction * 100).toFixed(1) + "%";
    c.append(bar);
  }
  return c;
}
function duration(s) {
  const d = Math.floor(s / 86400), h = Math.floor(s % 86400 / 3600), m = Math.floor(s % 3600 / 60);
  return (d ? d + "d " : "") + (d || h ? h + "h " : "") + m + "m " + (s % 60) + "s";
}
function bytes(n) {
  const u = ["B", "KiB", "MiB", "GiB"]; let i = 0;
  while (n >= 1024 && i < u.length - 1) { n /= 1024; i++; }
  return n.toFixed(i ? 1 : 0) + " " + u[i];
}

async function pollOverview() {
  let o;
  try { o = await api("GET", "/api/overview"); } catch (e) { return; }
  const s = o.stats, h = o.health;
  const now = { t: o.time, inn: s.total_received + s.total_published, out: o.messages_sent };
  if (state.last && now.t > state.last.t) {
    const dt = now.t - state.last.t;
    state.history.push({ t: now.t, inn: (now.inn - state.last.inn) / dt, out: (now.out - state.last.out) / dt });
    while (state.history.length > HISTORY) state.history.shift();
  }
  if (!state.last || now.t > state.last.t) state.last = now;
  const cards = document.getElementById("cards");
  const up = (o.bridges || []).filter(b => b.state === "connected").length;
  const list = [
    card("Uptime", duration(s.uptime_seconds)),
    card("Connections", s.active_clients),
    card("Sessions", s.sessions),
    card("Retained", s.retained_count),
    card("Queued in sessions", s.session_queued),
  ];
  if (h.memory_limit_bytes) list.push(card("Memory", bytes(h.memory_used_bytes) + " / " + bytes(h.memory_limit_bytes),
    h.memory_used_bytes / h.memory_limit_bytes));
  else list.push(card("Memory held", "no cap"));
  const st = o.storage || {};
  list.push(card("Storage", st.active ? (st.persistence ? "saving" : "memory only") : "off"));
  list.push(card("Bridges up", (o.bridges || []).length ? up + " / " + o.bridges.length : "none"));
  cards.replaceChildren(...list);
  drawChart(document.getElementById("chart-in"), state.history.map(p => p.inn), "#1f6feb");
  drawChart(document.getElementById("chart-out"), state.history.map(p => p.out), "#2e7d32");
  const tb = document.querySelector("#bridges tbody");
  tb.replaceChildren(...(o.bridges || []).map(b => el("tr", {},
    el("td", {}, b.name), el("td", { class: b.state === "connected" ? "up" : "down" }, b.state),
    el("td", {}, b.remote || ""), el("td", {}, b.queued), el("td", {}, b.last_error || ""))));
}

function drawChart(c, values, color) {
  const dpr = window.devicePixelRatio || 1, w = c.clientWidth || 600, h = c.clientHeight || 160;
  c.width = w * dpr; c.height = h * dpr;
  const g = c.getContext("2d");
  g.scale(dpr, dpr);
  g.clearRect(0, 0, w, h);
  const max = Math.max(1, ...values);
  g.strokeStyle = "#dde3ea"; g.fillStyle = "#6b7685"; g.font = "11px sans-serif";
  for (let i = 0; i <= 2; i++) {
    const y = 4 + (h - 20) * i / 2;
    g.beginPath(); g.moveTo(40, y); g.lineTo(w, y); g.stroke();
    g.fillText(Math.round(max * (2 - i) / 2).toString(), 2, y + 4);
  }
  // The time axis spans the last minute at first, then grows to HISTORY seconds.
  const span = Math.min(HISTORY, Math.max(60, values.length));
  g.fillText("last " + (span < 120 ? span + " s" : Math.round(span / 60) + " min"), 40, h - 2);
  if (values.length < 2) return;
  g.strokeStyle = color; g.lineWidth = 2; g.beginPath();
  values.forEach((v, i) => {
    const x = 40 + (w - 40) * (i + span - values.length) / (span - 1);
    const y = 4 + (h - 20) * (1 - v / max);
    if (i === 0) g.moveTo(x, y); else g.lineTo(x, y);
  });
  g.stroke();
}

// ---- clients ----
async function loadClients() {
  const list = await api("GET", "/api/clients");
  state.clients = list.map(c => ({ raw: c, client_id: textOf(c, "client_id"), username: textOf(c, "username"),
    address: c.peer + ":" + c.peer_port, protocol_level: c.protocol_level, listener: c.listener,
    subs: c.subscriptions.length, queued: c.session_queue, inflight: c.inflight, connected_since: c.connected_since }));
  renderClients();
}
function renderClients() {
  const q = document.getElementById("clients-filter").value.toLowerCase();
  const { key, dir } = state.sort;
  const rows = state.clients.filter(c => !q || [c.client_id, c.username, c.address, c.listener].some(x => x.toLowerCase().includes(q)))
    .sort((a, b) => (a[key] < b[key] ? -1 : a[key] > b[key] ? 1 : 0) * dir);
  document.querySelector("#clients-table tbody").replaceChildren(...rows.map(c => el("tr", { "data-client": c.client_id },
    el("td", {}, c.client_id), el("td", {}, c.username), el("td", {}, c.address),
    el("td", {}, c.protocol_level === 5 ? "MQTT 5" : c.protocol_level === 4 ? "MQTT 3.1.1" : "MQTT 3.1"),
    el("td", {}, c.listener), el("td", {}, c.subs), el("td", {}, c.queued), el("td", {}, c.inflight),
    el("td", {}, new Date(c.connected_since * 1000).toLocaleString()),
    el("td", {}, el("button", { class: "danger", onclick: () => disconnect(c) }, "Disconnect")))));
  for (const th of document.querySelectorAll("#clients-table th[data-key]"))
    th.className = th.dataset.key === key ? (dir > 0 ? "asc" : "desc") : "";
}
async function disconnect(c) {
  const id = c.raw.client_id !== undefined ? c.raw.client_id : atob(c.raw.client_id_b64);
  try { await api("POST", "/api/clients/" + encodeURIComponent(id) + "/disconnect"); } catch (e) { alert(e.message); }
  setTimeout(loadClients, 300);
}
for (const th of document.querySelectorAll("#clients-table th[data-key]"))
  th.addEventListener("click", () => {
    state.sort = { key: th.dataset.key, dir: state.sort.key === th.dataset.key ? -state.sort.dir : 1 };
    renderClients();
  });
document.getElementById("clients-filter").addEventListener("input", renderClients);

// ---- sessions ----
async function loadSessions() {
  const list = await api("GET", "/api/sessions");
  const q = document.getElementById("sessions-filter").value.toLowerCase();
  document.querySelector("#sessions-table tbody").replaceChildren(...list
    .filter(s => !q || textOf(s, "client_id").toLowerCase().includes(q))
    .map(s => el("tr", {}, el("td", {}, textOf(s, "client_id")), el("td", { class: s.online ? "up" : "" }, s.online ? "yes" : "no"),
      el("td", {}, s.subscriptions), el("td", {}, s.queued), el("td", {}, bytes(s.queued_bytes)),
      el("td", {}, s.expires_in === null ? (s.online ? "" : "never") : duration(s.expires_in)),
      el("td", {}, s.online ? "" : el("button", { class: "danger", onclick: () => removeSession(s) }, "Remove")))));
}
async function removeSession(s) {
  const id = typeof s.client_id === "string" ? s.client_id : atob(s.client_id_b64);
  try { await api("DELETE", "/api/sessions/" + encodeURIComponent(id)); } catch (e) { alert(e.message); }
  loadSessions();
}
document.getElementById("sessions-filter").addEventListener("input", loadSessions);

// ---- topics ----
async function loadRetained(more) {
  const filter = document.getElementById("topics-filter").value || "#";
  if (!more) { state.retained = {}; state.next = null; }
  let path = "/api/retained?limit=500&filter=" + encodeURIComponent(filter);
  if (more && state.next !== null) path += "&after=" + encodeURIComponent(state.next);
  let page;
  try { page = await api("GET", path); } catch (e) {
    document.getElementById("topic-detail").replaceChildren(el("p", { class: "error" }, e.message)); return;
  }
  for (const m of page.messages) state.retained[textOf(m, "topic")] = m;
  state.next = page.next === null || page.next === undefined ? null : page.next;
  document.getElementById("topics-more").hidden = state.next === null;
  renderTree();
}
function renderTree() {
  const root = {};
  for (const t of Object.keys(state.retained).sort()) {
    let n = root;
    for (const part of t.split("/")) n = (n[part] = n[part] || {});
    n["\0topic"] = t;
  }
  const build = node => el("ul", {}, ...Object.keys(node).filter(k => k !== "\0topic").map(k => {
    const child = node[k], t = child["\0topic"];
    const label = el("span", { class: t !== undefined ? "has" : "" }, k === "" ? "(empty)" : k);
    if (t !== undefined) label.addEventListener("click", () => showTopic(t));
    const li = el("li", { "data-topic": t === undefined ? "" : t }, label);
    if (Object.keys(child).some(x => x !== "\0topic")) li.append(build(child));
    return li;
  }));
  document.getElementById("tree").replaceChildren(...build(root).childNodes);
}
function showTopic(t) {
  const m = state.retained[t];
  if (!m) return;
  const fmt = document.getElementById("topics-format").value;
  document.getElementById("topic-detail").replaceChildren(
    el("h2", {}, t), el("p", { class: "muted" }, "QoS " + m.qos + ", " + m.payload_len + " bytes, updated " + new Date(m.updated * 1000).toLocaleString()),
    el("pre", { id: "payload" }, showPayload(bytesOf(m, "payload"), fmt)),
    el("p", {}, el("button", { class: "danger", id: "clear-retained", onclick: () => clearRetained(t) }, "Clear retained message")));
  state.shown = t;
}
async function clearRetained(t) {
  try { await api("DELETE", "/api/retained/" + encodeURIComponent(t)); } catch (e) { alert(e.message); return; }
  delete state.retained[t];
  renderTree();
  document.getElementById("topic-detail").replaceChildren(el("p", { class: "muted" }, "Cleared " + t));
}
document.getElementById("topics-load").addEventListener("click", () => loadRetained(false));
document.getElementById("topics-more").addEventListener("click", () => loadRetained(true));
document.getElementById("topics-format").addEventListener("change", () => state.shown && showTopic(state.shown));

// ---- live ----
function startLive() {
  stopLive();
  const filter = document.getElementById("live-filter").value || "#";
  const status = document.getElementById("live-status");
  const es = new EventSource("/api/live?filter=" + encodeURIComponent(filter));
  state.live = es;
  status.textContent = "watching " + filter;
  document.getElementById("live-stop").disabled = false;
  const body = document.querySelector("#live-table tbody");
  es.onmessage = ev => {
    const m = JSON.parse(ev.data);
    const b = bytesOf(m, "payload");
    body.prepend(el("tr", {}, el("td", {}, new Date(m.time * 1000).toLocaleTimeString()), el("td", {}, textOf(m, "topic")),
      el("td", {}, m.qos + (m.retain ? " R" : "")), el("td", {}, showPayload(b, "text") + (m.truncated ? " …" : ""))));
    while (body.childNodes.length > 200) body.lastChild.remove();
    status.textContent = "watching " + filter + (m.dropped ? " (" + m.dropped + " dropped: the browser fell behind)" : "");
  };
  es.onerror = () => { status.textContent = "live view closed or refused (check the filter and your access)"; };
}
function stopLive() {
  if (state.live) state.live.close();
  state.live = null;
  document.getElementById("live-stop").disabled = true;
}
document.getElementById("live-start").addEventListener("click", startLive);
document.getElementById("live-stop").addEventListener("click", () => {
  stopLive(); document.getElementById("live-status").textContent = "stopped";
});

// ---- views ----
function startPolling() {
  if (state.polling) return;
  state.polling = true;
  pollOverview();
  setInterval(pollOverview, 1000);
  setInterval(() => { if (state.view === "clients") loadClients(); }, 2000);
}
function show(view) {
  state.view = view;
  for (const v of document.querySelectorAll(".view")) v.hidden = v.id !== view;
  for (const a of document.querySelectorAll("#nav a")) a.classList.toggle("active", a.dataset.view === view);
  if (view === "clients") loadClients();
  if (view === "sessions") loadSessions();
  if (view === "topics") loadRetained(false);
}
window.addEventListener("hashchange", () => show(location.hash.slice(1) || "overview"));

(async () => {
  const t = await loadToken();
  if (t.login_required && !t.user) { showLogin(); return; }
  show(location.hash.slice(1) || "overview");
  startPolling();
})();
