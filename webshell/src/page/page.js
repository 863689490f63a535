// The shell's page interface, loaded before the page's own scripts. It
// speaks to the program over one WebSocket (/.shell/ws) and offers:
//   webshell.invoke(cmd, args | bytes, {headers}) -> Promise of the answer
//   new webshell.Channel(onmessage)  -- pass it inside args; messages are
//                                       ArrayBuffers, in order
//   webshell.getCurrentWindow()      -- close works, isMaximized is false,
//                                       every other operation rejects
//   webshell.listen(event, handler)  -- "focus", "blur", "focus-requested",
//                                       "closed" (the program is gone)
// Failures reject with the failure's text. The frames are described in the
// shell's README.
(() => {
  'use strict';
  const MAX_BYTES = 64 * 1024 * 1024;
  const UNSUPPORTED = 'unsupported on this platform';
  const label = new URLSearchParams(location.search).get('window') || 'main';

  let socket = null;
  let opening = null;
  // Set once the program is gone: a program started again does not know
  // this page (its cookie belonged to the earlier start), so nothing more is
  // sent and every call fails at once.
  let gone = false;
  let nextCall = 1;
  let nextChannel = 1;
  const calls = new Map();
  const channels = new Map();
  const listeners = new Map();

  function emit(event) {
    for (const handler of listeners.get(event) || []) {
      try {
        handler({ event, windowLabel: label, payload: null });
      } catch (e) {
        console.error(e);
      }
    }
  }

  function onFrame(e) {
    if (typeof e.data === 'string') {
      let frame;
      try {
        frame = JSON.parse(e.data);
      } catch {
        return;
      }
      if (frame.t === 'answer') {
        const call = calls.get(frame.id);
        if (!call) return;
        calls.delete(frame.id);
        if (frame.ok) call.resolve(frame.value);
        else call.reject(frame.error);
      } else if (frame.t === 'event') {
        if (frame.event === 'focus-requested') window.focus();
        emit(frame.event);
      }
      return;
    }
    const bytes = new Uint8Array(e.data);
    if (bytes.length < 5 || bytes[0] !== 2) return;
    const id = new DataView(e.data).getUint32(1);
    const channel = channels.get(id);
    if (channel) channel.onmessage(e.data.slice(5));
  }

  function connect() {
    if (gone) return Promise.reject('the program has stopped');
    if (opening) return opening;
    const ws = new WebSocket(
      `ws://${location.host}/.shell/ws?window=${encodeURIComponent(label)}`);
    ws.binaryType = 'arraybuffer';
    socket = ws;
    let opened = false;
    opening = new Promise((resolve, reject) => {
      ws.onopen = () => {
        opened = true;
        resolve(ws);
      };
      ws.onmessage = onFrame;
      ws.onclose = () => {
        reject('shell connection closed');
        if (socket === ws) {
          socket = null;
          opening = null;
        }
        for (const call of calls.values()) call.reject('shell connection closed');
        calls.clear();
        if (opened) checkProgram();
      };
    });
    opening.catch(() => {});
    return opening;
  }

  // An open connection closed: the program may have closed only this
  // connection (a message over the limit), so one new connection tells
  // whether it still answers.
  function checkProgram() {
    connect().then(
      () => {},
      () => {
        if (gone) return;
        gone = true;
        emit('closed');
      });
  }

  function asBytes(value) {
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) {
      return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    }
    return null;
  }

  async function invoke(cmd, args = {}, options = {}) {
    const body = asBytes(args);
    if (body && body.byteLength > MAX_BYTES) {
      throw `body of ${body.byteLength} bytes is over the 64 MiB limit`;
    }
    const ws = await connect();
    const id = nextCall++;
    return new Promise((resolve, reject) => {
      calls.set(id, { resolve, reject });
      if (body) {
        ws.send(JSON.stringify({ t: 'invoke', id, cmd, headers: options.headers || {}, body: true }));
        const frame = new Uint8Array(5 + body.byteLength);
        frame[0] = 1;
        new DataView(frame.buffer).setUint32(1, id);
        frame.set(body, 5);
        ws.send(frame);
      } else {
        ws.send(JSON.stringify({ t: 'invoke', id, cmd, args }));
      }
    });
  }

  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage || (() => {});
      channels.set(this.id, this);
    }
    toJSON() {
      return { __channel: this.id };
    }
  }

  function listen(event, handler) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return Promise.resolve(() => listeners.get(event).delete(handler));
  }

  function tell(frame) {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(frame));
  }

  window.addEventListener('focus', () => {
    tell({ t: 'event', event: 'focus' });
    emit('focus');
  });
  window.addEventListener('blur', () => {
    tell({ t: 'event', event: 'blur' });
    emit('blur');
  });

  const known = {
    label,
    close: async () => {
      tell({ t: 'window', op: 'close' });
      window.close();
    },
    isMaximized: async () => false,
    listen,
  };
  // Every other window operation (minimize, drag, size, decorations, zoom
  // ...) belongs to the browser here.
  const currentWindow = new Proxy(known, {
    get(target, prop) {
      if (prop in target) return target[prop];
      if (typeof prop !== 'string' || prop === 'then' || prop === 'toJSON') return undefined;
      return async () => {
        throw UNSUPPORTED;
      };
    },
  });

  window.webshell = Object.freeze({
    invoke,
    Channel,
    listen,
    getCurrentWindow: () => currentWindow,
    MAX_BYTES,
  });
  connect();
})();
