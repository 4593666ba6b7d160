// window.desktop: the page side of the command bridge. This is the body of a
// function; the bridge defines CALL_EVENT, ANSWER_EVENT, CHANNEL_FETCH,
// CHANNEL_CLOSE, MAX_CALL, MAX_DEPTH, TOO_LARGE, TOO_DEEP and PLUGIN_APIS
// (the plug-ins' parts: [name, function (invoke, Channel)] pairs) in front
// of it.
// It runs at document start in every frame, before any page script, in the
// page's own world. It holds no route to native code: calls go as DOM
// events to the relay (relay.js) in the frame's private script world, which
// adds the frame's origin and forwards them. Whatever page script does to
// this world can only break its own calls.

if (window.desktop) return;

// Captured now, before page script can replace what they reach through.
const doc = document;
const dispatch = EventTarget.prototype.dispatchEvent;
const listen = EventTarget.prototype.addEventListener;
const detailOf = Object.getOwnPropertyDescriptor(CustomEvent.prototype, "detail").get;
const Custom = CustomEvent;
const initCustom = CustomEvent.prototype.initCustomEvent;
const stringify = JSON.stringify;
const parse = JSON.parse;
const isArray = Array.isArray;
const keysOf = Object.keys;

const waiting = new Map(); // call id -> function taking the answer's text
let nextId = 1;

listen.call(
  doc,
  ANSWER_EVENT,
  (e) => {
    const d = detailOf.call(e);
    if (typeof d !== "string") return;
    const space = d.indexOf(" ");
    const id = Number(d.slice(0, space));
    const take = waiting.get(id);
    if (take === undefined) return;
    waiting.delete(id);
    take(d.slice(space + 1));
  },
  true
);

// One event object serves every call, so that neither world makes a new
// one (and a wrapper for it) each time; a call made while it is being
// dispatched gets one of its own.
const callEvent = new Custom(CALL_EVENT, { cancelable: true });
let dispatching = false;

// Hands the message to the relay; false when nothing took it.
function post(id, message) {
  const detail = id + " " + message;
  if (dispatching) return !dispatch.call(doc, new Custom(CALL_EVENT, { detail, cancelable: true }));
  initCustom.call(callEvent, CALL_EVENT, false, true, detail);
  dispatching = true;
  try {
    return !dispatch.call(doc, callEvent);
  } finally {
    dispatching = false;
  }
}

function readAnswer(cmd, text) {
  let answer;
  try {
    answer = parse(text);
  } catch (e) {
    answer = { ok: false, value: "the answer to " + cmd + " could not be read: " + String(e) };
  }
  return answer !== null && typeof answer === "object" ? answer : { ok: false, value: "no answer" };
}

// One message to the application; `done` gets its answer {ok, value, seq}.
function send(cmd, body, done) {
  const id = nextId++;
  waiting.set(id, (text) => done(readAnswer(cmd, text)));
  if (!post(id, '{"cmd":' + stringify(cmd) + ',"args":' + body + "}")) {
    waiting.delete(id);
    done({ ok: false, value: "the call of " + cmd + " could not reach the application" });
  }
}

function sendAsync(cmd, body) {
  return new Promise((resolve) => send(cmd, body, resolve));
}

// Refuses what is certainly too large or too deep before it is written out,
// so that a huge argument costs the page no JSON.stringify. Counts only what
// the text must contain (string lengths, brackets), so it never refuses a
// call the application would take; the application checks the text again.
function precheck(args) {
  const values = [args];
  const depths = [2]; // the arguments sit inside the message object
  let size = 0;
  while (values.length > 0) {
    const v = values.pop();
    const depth = depths.pop();
    if (typeof v === "string") {
      size += v.length + 2;
    } else if (v !== null && typeof v === "object" && typeof v.toJSON !== "function") {
      if (depth > MAX_DEPTH) return TOO_DEEP;
      size += 2;
      if (isArray(v)) {
        for (let i = 0; i < v.length; i++) {
          values.push(v[i]);
          depths.push(depth + 1);
        }
      } else {
        for (const k of keysOf(v)) {
          size += k.length + 3;
          values.push(v[k]);
          depths.push(depth + 1);
        }
      }
    } else {
      size += 1;
    }
    if (size > MAX_CALL) return TOO_LARGE;
  }
  return null;
}

let serialising = null; // the channels of the call being written out

function call(cmd, args) {
  cmd = String(cmd);
  const value = args === undefined ? {} : args;
  const channels = [];
  const outer = serialising; // a toJSON of the page's may itself make a call
  let body;
  try {
    const refusal = precheck(value);
    if (refusal !== null) return Promise.reject(refusal);
    serialising = channels;
    body = stringify(value);
  } catch (e) {
    return Promise.reject(String(e));
  } finally {
    serialising = outer;
  }
  if (body === undefined) body = "null";
  if (body.length > MAX_CALL) return Promise.reject(TOO_LARGE);
  return new Promise((resolve, reject) => {
    const settle = (answer) => {
      if (answer.ok === true) resolve(answer.value);
      else reject(typeof answer.value === "string" ? answer.value : stringify(answer.value));
    };
    send(cmd, body, (answer) => {
      // Messages sent on the call's channels before the answer come first.
      const seq = answer.seq;
      if (seq === null || typeof seq !== "object") return settle(answer);
      const until = [];
      for (const channel of channels) {
        const n = seq[state.get(channel).id];
        if (typeof n === "number") until.push(reached(state.get(channel), n));
      }
      Promise.all(until).then(() => settle(answer));
    });
    // Only now: the application knows a channel once the call carrying it
    // has arrived, and every message travels in order.
    for (const channel of channels) pump(channel);
  });
}

function randomId() {
  const a = new Uint32Array(1);
  do {
    crypto.getRandomValues(a);
  } while (a[0] === 0);
  return a[0];
}

const state = new WeakMap(); // Channel -> its state

// Resolves once message `n` of the channel has been handed to onmessage, or
// the channel can deliver nothing more.
function reached(st, n) {
  if (st.delivered >= n || st.closed || !st.fetching) return Promise.resolve();
  return new Promise((resolve) => st.waiters.push({ n, resolve }));
}

function wake(st) {
  const over = st.closed || !st.fetching;
  st.waiters = st.waiters.filter((w) => {
    if (!over && w.n > st.delivered) return true;
    w.resolve();
    return false;
  });
}

// Keeps one fetch open for the channel: the application answers it with the
// channel's messages in order, or empty after a while, or refuses it once
// the channel is not open (never registered, closed, or its page gone).
async function pump(channel) {
  const st = state.get(channel);
  if (st.fetching || st.closed) return;
  st.fetching = true;
  while (!st.closed) {
    const answer = await sendAsync(CHANNEL_FETCH, '{"id":' + st.id + "}");
    if (answer.ok !== true) break;
    const batch = answer.value || {};
    for (const message of batch.messages || []) {
      if (st.closed) break;
      try {
        channel.onmessage(message);
      } catch (e) {
        console.error(e);
      }
    }
    if (typeof batch.last === "number" && batch.last > st.delivered) st.delivered = batch.last;
    wake(st);
  }
  st.fetching = false;
  wake(st);
}

// Messages from the application to this frame. Serialised into a call's
// arguments as {"__channel__": id}.
class Channel {
  constructor(onmessage) {
    state.set(this, { id: randomId(), fetching: false, closed: false, delivered: 0, waiters: [] });
    this.onmessage = typeof onmessage === "function" ? onmessage : () => {};
  }
  get id() {
    return state.get(this).id;
  }
  toJSON() {
    if (serialising !== null) serialising.push(this);
    return { __channel__: state.get(this).id };
  }
  close() {
    const st = state.get(this);
    if (st.closed) return;
    st.closed = true;
    wake(st);
    send(CHANNEL_CLOSE, '{"id":' + st.id + "}", () => {});
  }
}

const listeners = new Map(); // event id -> Channel

const event = {
  // handler gets {event, id, payload}; resolves to a function that unlistens.
  listen(name, handler) {
    const channel = new Channel(handler);
    return call("plugin:event|listen", { event: name, target: { kind: "Any" }, handler: channel }).then(
      (id) => {
        listeners.set(id, channel);
        return () => event.unlisten(name, id);
      },
      (e) => {
        channel.close();
        throw e;
      }
    );
  },
  unlisten(name, id) {
    const channel = listeners.get(id);
    listeners.delete(id);
    return call("plugin:event|unlisten", { event: name, eventId: id }).finally(() => {
      if (channel) channel.close();
    });
  },
  emit(name, payload) {
    return call("plugin:event|emit", { event: name, payload: payload === undefined ? null : payload });
  },
  emitTo(target, name, payload) {
    return call("plugin:event|emit_to", {
      target: typeof target === "string" ? { kind: "AnyLabel", label: target } : target,
      event: name,
      payload: payload === undefined ? null : payload,
    });
  },
};

const desktop = { invoke: call, Channel: Channel, event: Object.freeze(event) };
// Each plug-in that has a part of the API adds it here, before anything is
// frozen; a part cannot take a name that is already there.
for (let i = 0; i < PLUGIN_APIS.length; i++) {
  const name = PLUGIN_APIS[i][0];
  if (!(name in desktop)) desktop[name] = Object.freeze(PLUGIN_APIS[i][1](call, Channel));
}

Object.defineProperty(window, "desktop", {
  value: Object.freeze(desktop),
  writable: false,
  configurable: false,
  enumerable: false,
});
