// The page of `ondrel serve --http`: events live, their waveforms, learned
// codes with their buttons, learning, and the service's status.
'use strict';

const MAX_ROWS = 100;  // the service keeps the frames of its last 100 events
const $ = (id) => document.getElementById(id);

// The token arrives in the address's fragment, which the browser never sends
// to a server. It is kept for this tab only and taken out of the address bar.
function takeToken() {
  const m = /(?:^#|&)token=([^&]+)/.exec(location.hash);
  if (m) {
    sessionStorage.setItem('ondrel-token', decodeURIComponent(m[1]));
    history.replaceState(null, '', location.pathname + location.search);
  }
  return sessionStorage.getItem('ondrel-token') || '';
}
const token = takeToken();

function headers(extra) {
  return Object.assign({ 'Authorization': 'Bearer ' + token }, extra || {});
}

async function api(path, body) {
  const init = { headers: headers(), cache: 'no-store' };
  if (body !== undefined) {
    init.method = 'POST';
    init.headers = headers({ 'Content-Type': 'application/json' });
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  let data = {};
  try { data = await res.json(); } catch (e) { /* an empty or non-JSON body */ }
  if (res.status === 403) showNoToken();
  if (!res.ok) throw new Error(data.error || ('HTTP ' + res.status));
  return data;
}

function showNoToken() { $('notoken').hidden = false; }

function setMessage(el, text, kind) {
  el.textContent = text;
  el.className = 'message' + (kind ? ' ' + kind : '');
}

// --- events ---------------------------------------------------------------

function timeText(iso) {
  const d = new Date(iso);
  if (isNaN(d)) return iso || '';
  const frac = /\.(\d{3})/.exec(iso);
  return d.toLocaleTimeString([], { hour12: false }) + (frac ? '.' + frac[1] : '');
}

// {"scheme":"c","family":"a","group":1,"device":1,"state":"on"} as "C a/1/1 on",
// one reading a line, so that a code that several schemes read keeps its
// column narrow.
// The self-learning family's reading, {"scheme":"e","house":12345678,"unit":3,
// "group":false,"state":"on"}, as "E 12345678/3 on" ("dim 7", "group on").
function switchText(readings) {
  if (!Array.isArray(readings)) return '';
  const keys = ['family', 'group', 'address', 'device', 'channel'];
  return readings.map((r) => {
    if (r.scheme === 'e') {
      const what = r.dim !== undefined ? 'dim ' + r.dim : (r.group ? 'group ' : '') + (r.state || '');
      return 'E ' + r.house + '/' + r.unit + ' ' + what;
    }
    return (r.scheme || '').toUpperCase() + ' ' +
      keys.filter((k) => r[k] !== undefined).map((k) => r[k]).join('/') + ' ' + (r.state || '');
  }).join('\n');
}

// A protocol as the events and codes give it: the class's as a number (P1),
// any other by its name (x10, selflearning).
function protocolText(p) {
  return typeof p === 'number' ? 'P' + p : String(p);
}

// The columns of a code; a device reading has one cell in their place.
const CODE_COLUMNS = 7;
const columns = [
  ['Time', (e) => timeText(e.time), ''],
  ['Event', (e) => e.event, ''],
  ['Protocol', (e) => e.protocol, ''],
  ['Bits', (e) => e.bits, ''],
  ['Value', (e) => e.value, 'mono'],
  ['Code', (e) => e.code, 'mono'],
  ['Pulse', (e) => (e.pulse_us !== undefined ? e.pulse_us + ' µs' : ''), 'nowrap'],
  ['Tri-state', (e) => e.tristate, 'mono'],
  ['Switch', (e) => switchText(e.switch), 'mono lines'],
  // A device's state is one of its readings, not the half of a pair.
  ['Name', (e) => (e.name ? e.name + (e.state && !isDevice(e) ? ' ' + e.state : '') : ''), ''],
  ['Repeats', (e) => e.repeats, ''],
];

// A reading that rtl_433 decoded, with its keys, rather than a code.
const isDevice = (e) => e.decoder !== undefined;

// The keys of a device's event that are not its readings: ours, who sent it,
// and rtl_433's integrity check.
const NOT_READINGS = new Set(['time', 'event', 'decoder', 'model', 'id', 'channel', 'name',
  'repeats', 'duration_ms', 'mic']);

const plain = (v) => (typeof v === 'string' ? v : JSON.stringify(v));

// "Nexus-TH id 181 channel 2": who sent it.
function deviceText(e) {
  let s = e.model !== undefined ? plain(e.model) : plain(e.decoder);
  for (const k of ['id', 'channel']) {
    if (e[k] !== undefined) s += ' ' + k + ' ' + plain(e[k]);
  }
  return s;
}

// Who sent it, then each reading as rtl_433 names it. The keys and values are
// whatever a transmitter sends: text, never markup.
function deviceCell(e) {
  const td = document.createElement('td');
  td.colSpan = CODE_COLUMNS;
  td.dataset.label = 'Device';
  td.className = 'device';
  const who = document.createElement('span');
  who.className = 'model';
  who.textContent = deviceText(e);
  td.appendChild(who);
  for (const k of Object.keys(e)) {
    if (NOT_READINGS.has(k)) continue;
    td.appendChild(document.createTextNode(' '));
    const r = document.createElement('span');
    r.className = 'reading';
    r.textContent = k + ' ' + plain(e[k]);
    td.appendChild(r);
  }
  return td;
}

function fillRow(tr, e) {
  tr.replaceChildren();
  const device = isDevice(e);
  columns.forEach(([label, get, cls], i) => {
    if (device && i >= 2 && i < 2 + CODE_COLUMNS) {
      if (i === 2) tr.appendChild(deviceCell(e));
      return;
    }
    const td = document.createElement('td');
    const v = get(e);
    td.textContent = v === undefined || v === null ? '' : String(v);
    td.dataset.label = label;
    if (cls) td.className = cls;
    tr.appendChild(td);
  });
  tr.title = e.time || '';
}

// Whether a release closes this press: the same code, or the same reading of
// the same device (a release carries its press's time).
function releases(e, p) {
  if (!p || p.event !== 'press' || p.repeats !== undefined || isDevice(p) !== isDevice(e)) return false;
  if (isDevice(e)) {
    return p.time === e.time && p.decoder === e.decoder && p.model === e.model && p.id === e.id &&
      p.channel === e.channel;
  }
  return p.value === e.value && p.bits === e.bits && p.protocol === e.protocol;
}

let lastId = '';  // "<run of the service>-<n>"
const shown = new Set();

function addEvent(id, e) {
  if (shown.has(id)) return;
  shown.add(id);
  lastId = id;
  const body = $('events').tBodies[0];
  // A release closes its press: the press's row takes its repeat count.
  if (e.event === 'release') {
    for (const tr of body.rows) {
      const p = tr.ondrelEvent;
      if (releases(e, p)) {
        p.repeats = e.repeats;
        fillRow(tr, p);
        return;
      }
    }
  }
  const tr = document.createElement('tr');
  tr.ondrelEvent = Object.assign({}, e);
  tr.dataset.id = id;
  tr.tabIndex = 0;
  fillRow(tr, tr.ondrelEvent);
  tr.addEventListener('click', () => showWaveform(tr));
  tr.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') showWaveform(tr); });
  body.insertBefore(tr, body.firstChild);
  while (body.rows.length > MAX_ROWS) body.deleteRow(body.rows.length - 1);
  $('no-events').hidden = true;
  // When it was drawn, on this machine's clock (ms since the epoch): what the
  // latency figure compares with the event's own time.
  requestAnimationFrame(() => { tr.dataset.drawn = String(performance.timeOrigin + performance.now()); });
  if (e.name) refreshCodesSoon();
}

let waveformUrl = null;
async function showWaveform(tr) {
  for (const r of $('events').tBodies[0].rows) r.classList.toggle('chosen', r === tr);
  const e = tr.ondrelEvent;
  const box = $('waveform');
  const img = $('waveform-img');
  box.hidden = false;
  box.scrollIntoView({ block: 'nearest' });
  $('waveform-title').textContent = 'Waveform: ' + (isDevice(e) ? deviceText(e) : (e.code || '')) +
    ' at ' + timeText(e.time);
  $('waveform-error').hidden = true;
  img.hidden = true;  // not the last event's picture under this one's title
  try {
    const res = await fetch('/api/plot/' + tr.dataset.id, { headers: headers(), cache: 'no-store' });
    if (!res.ok) {
      let msg = 'HTTP ' + res.status;
      try { msg = (await res.json()).error || msg; } catch (x) { /* not JSON */ }
      throw new Error(msg);
    }
    const blob = await res.blob();
    if (waveformUrl) URL.revokeObjectURL(waveformUrl);
    waveformUrl = URL.createObjectURL(blob);
    img.src = waveformUrl;
    img.hidden = false;
  } catch (err) {
    img.hidden = true;
    $('waveform-error').textContent = 'No waveform: ' + err.message;
    $('waveform-error').hidden = false;
  }
}
$('waveform-close').addEventListener('click', () => {
  $('waveform').hidden = true;
  for (const r of $('events').tBodies[0].rows) r.classList.remove('chosen');
});

// Server-Sent Events read with fetch, so that the token goes in a header
// (EventSource cannot send one) and never in an address.
function setLive(on) {
  const b = $('live');
  b.textContent = on ? 'live' : 'reconnecting';
  b.className = 'badge ' + (on ? 'on' : 'off');
}

function handleMessage(type, id, data) {
  let obj;
  try { obj = JSON.parse(data); } catch (e) { return; }
  if (type === 'message' && id) addEvent(id, obj);
  else if (type === 'codes') refreshCodesSoon();
  else if (type === 'learned') learned(obj);
}

async function stream() {
  for (;;) {
    try {
      const h = headers({ 'Accept': 'text/event-stream' });
      if (lastId) h['Last-Event-ID'] = lastId;
      const res = await fetch('/api/events', { headers: h, cache: 'no-store' });
      if (res.status === 403) { showNoToken(); setLive(false); return; }
      if (!res.ok || !res.body) throw new Error('HTTP ' + res.status);
      setLive(true);
      const reader = res.body.getReader();
      const decoder = new TextDecoder();
      let buf = '';
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buf += decoder.decode(value, { stream: true });
        let cut;
        while ((cut = buf.indexOf('\n\n')) >= 0) {
          const block = buf.slice(0, cut);
          buf = buf.slice(cut + 2);
          let type = 'message', id = '', data = '';
          for (const line of block.split('\n')) {
            const c = line.indexOf(':');
            if (c === 0) continue;  // a comment: keep-alive
            const field = c < 0 ? line : line.slice(0, c);
            const val = c < 0 ? '' : line.slice(c + 1).replace(/^ /, '');
            if (field === 'event') type = val;
            else if (field === 'id') id = val;
            else if (field === 'data') data += (data ? '\n' : '') + val;
          }
          if (data) handleMessage(type, id, data);
        }
      }
    } catch (err) { /* reconnects below */ }
    setLive(false);
    await new Promise((r) => setTimeout(r, 2000));
  }
}

// --- learned codes -----------------------------------------------------------

let codesTimer = null;
function refreshCodesSoon() {
  if (codesTimer) return;
  codesTimer = setTimeout(() => { codesTimer = null; loadCodes(); }, 200);
}

function button(text, cls, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = text;
  if (cls) b.className = cls;
  b.addEventListener('click', onClick);
  return b;
}

async function sendCode(name, state, b) {
  const msg = $('codes-message');
  b.disabled = true;
  setMessage(msg, 'Sending ' + name + (state ? ' ' + state : '') + '…');
  try {
    const cmd = { name: name };
    if (state) cmd.state = state;
    await api('/api/send', cmd);
    setMessage(msg, 'Sent ' + name + (state ? ' ' + state : '') + '.', 'good');
  } catch (err) {
    setMessage(msg, 'Not sent: ' + err.message, 'bad');
  } finally {
    b.disabled = false;
    loadStatus();
  }
}

function forgetButton(name) {
  // Two clicks, so a slip of the finger forgets nothing.
  const b = button('Forget', 'danger', async () => {
    if (!b.classList.contains('armed')) {
      b.classList.add('armed');
      b.textContent = 'Forget ' + name + '?';
      setTimeout(() => { b.classList.remove('armed'); b.textContent = 'Forget'; }, 4000);
      return;
    }
    try {
      await api('/api/forget', { name: name });
      setMessage($('codes-message'), 'Forgot ' + name + '.', 'good');
    } catch (err) {
      setMessage($('codes-message'), 'Not forgotten: ' + err.message, 'bad');
    }
    loadCodes();
  });
  return b;
}

function renderCodes(codes) {
  const list = $('codes');
  list.replaceChildren();
  $('no-codes').hidden = codes.length > 0;
  for (const c of codes) {
    const li = document.createElement('li');
    li.dataset.name = c.name;
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = c.name;
    li.appendChild(name);
    if (c.kind === 'pair') {
      for (const s of ['on', 'off']) {
        if (c.states.some((x) => x.state === s)) {
          li.appendChild(button(s === 'on' ? 'On' : 'Off', s === 'on' ? '' : 'quiet',
            (ev) => sendCode(c.name, s, ev.currentTarget)));
        }
      }
    } else if (c.kind !== 'device') {  // a device is heard, never sent
      li.appendChild(button('Press', '', (ev) => sendCode(c.name, '', ev.currentTarget)));
    }
    li.appendChild(forgetButton(c.name));
    const detail = document.createElement('span');
    detail.className = 'detail';
    if (c.kind === 'device') {
      detail.textContent = 'device · ' + deviceText({ decoder: 'rtl_433', model: c.model,
        id: c.id || undefined, channel: c.channel || undefined });
    } else {
      detail.textContent = c.kind + ' · ' + c.states.map((s) => (s.state ? s.state + ' ' : '') + s.code +
        ' (' + protocolText(s.protocol) + ', ' + s.bits + ' bits' + (s.pulse_us ? ', ' + s.pulse_us + ' µs' : '') + ')')
        .join(' · ');
    }
    li.appendChild(detail);
    list.appendChild(li);
  }
}

async function loadCodes() {
  try {
    renderCodes((await api('/api/codes')).codes || []);
  } catch (err) {
    setMessage($('codes-message'), 'Codes not loaded: ' + err.message, 'bad');
  }
}

$('learn').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const msg = $('learn-message');
  const name = $('learn-name').value.trim();
  const [kind, state] = $('learn-kind').value.split(':');
  const body = { name: name, kind: kind };
  if (state) body.state = state;
  try {
    await api('/api/learn', body);
    pendingLearn = { name: name, state: state || '' };
    setMessage(msg, 'Waiting for the next press, to name it ' + name + (state ? ' ' + state : '') + '…');
  } catch (err) {
    setMessage(msg, 'Not learning: ' + err.message, 'bad');
  }
});

// The learn this page is waiting for: the outcome of another (one this learn
// replaced, say) must not take its place in the message.
let pendingLearn = null;

function learned(r) {
  if (pendingLearn && (r.name !== pendingLearn.name || (r.state || '') !== pendingLearn.state)) {
    loadCodes();
    return;
  }
  pendingLearn = null;
  const msg = $('learn-message');
  const what = r.name + (r.state ? ' ' + r.state : '');
  if (r.error) {
    setMessage(msg, 'Not learned ' + what + ': ' + r.error, 'bad');
  } else {
    const ev = r.event || {};
    const code = isDevice(ev) ? ' (' + deviceText(ev) + ')' : ev.code ? ' (' + ev.code + ')' : '';
    setMessage(msg, 'Learned ' + what + code + '.', 'good');
    $('learn-name').value = '';
  }
  loadCodes();
}

// --- status ------------------------------------------------------------------

async function loadStatus() {
  let s;
  try { s = await api('/api/status'); } catch (err) { return; }
  const pin = (p) => (p >= 0 ? String(p) : 'none');
  s.pins = 'receive ' + pin(s.rx_pin) + ', send ' + pin(s.tx_pin);
  for (const dd of document.querySelectorAll('#status dd')) {
    const v = s[dd.dataset.key];
    dd.textContent = v === undefined || v === '' ? '–' : String(v);
  }
}

if (!token) {
  showNoToken();
  setLive(false);
} else {
  loadStatus();
  loadCodes();
  setInterval(loadStatus, 3000);
  stream();
}
