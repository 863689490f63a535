// What the program shows until the page project's build is embedded: it
// opens the RPC channel, follows `signals`, and shows the core's status and
// the identities. `window.quorinPlaceholder` keeps what arrived, for tests.
(() => {
  'use strict';
  const { encode, decode } = window.placeholderCbor;
  const state = { firstSignal: null, signals: [], status: null, identities: null, errors: [] };
  window.quorinPlaceholder = state;

  const pending = new Map();  // id -> {resolve, reject}
  const streams = new Map();  // id -> onSignal
  let nextId = 1;

  const show = (id, value) => {
    document.getElementById(id).textContent =
      typeof value === 'string' ? value : JSON.stringify(value, (k, v) =>
        v instanceof Uint8Array ? Array.from(v, (b) => b.toString(16).padStart(2, '0')).join('') :
        typeof v === 'bigint' ? v.toString() : v);
  };

  function onFrame(buffer) {
    let frame;
    try {
      frame = decode(new Uint8Array(buffer));
    } catch (e) {
      state.errors.push(String(e));
      return;
    }
    if (frame === null || typeof frame !== 'object') return;
    if ('sig' in frame) {
      const on = streams.get(frame.sig);
      if (on) on(frame.data);
    } else if ('ack' in frame || 'err' in frame || 'fin' in frame) {
      const id = frame.ack ?? frame.err ?? frame.fin;
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if ('err' in frame) call.reject(frame.data);
      else call.resolve(frame.data ?? null);
    }
  }

  function send(frame) {
    return webshell.invoke('rpc_send', encode(frame));
  }

  function call(op, args = []) {
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      send({ op, args, id }).catch((e) => {
        pending.delete(id);
        reject({ code: 0, msg: String(e) });
      });
    });
  }

  function subscribe(op, onSignal) {
    const id = nextId++;
    streams.set(id, onSignal);
    return send({ op, args: [], id });
  }

  async function refreshStatus() {
    try {
      state.status = await call('core.status');
      show('core-status', state.status);
    } catch (e) {
      show('core-status', e);
    }
  }

  async function refreshIdentities() {
    try {
      state.identities = { ok: await call('identity.list') };
    } catch (e) {
      state.identities = { err: e };
    }
    show('identities', state.identities);
  }

  async function start() {
    const channel = new webshell.Channel(onFrame);
    await webshell.invoke('rpc_init', { channel });
    await subscribe('signals', (item) => {
      if (state.firstSignal === null) state.firstSignal = item;
      state.signals.push(item);
      const list = document.getElementById('signals');
      list.textContent = state.signals.slice(-20).map((s) => JSON.stringify(s)).join('\n');
      const name = Array.isArray(item) ? item[0] : null;
      if (name === 'core.connected' || name === 'core.login') refreshStatus();
      // A grant that came after the page loaded.
      if (name === 'identity') refreshIdentities();
    });
    document.getElementById('placeholder').textContent = 'Quorin';
    await refreshStatus();
    await refreshIdentities();
  }

  start().catch((e) => {
    state.errors.push(String(e));
    show('core-status', 'the backend is not reachable: ' + e);
  });
})();
