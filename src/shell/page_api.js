// window.desktop: the page side of the command bridge. This is the body of a
// function; the bridge defines IPC_BASE, CHANNEL_FETCH and MESSAGE_HANDLER in
// front of it. It runs at document start in every frame, before any page
// script.

if (window.desktop) return;

// Captured now, before page script can replace what it reaches through.
const messages = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[MESSAGE_HANDLER];
const post = messages ? messages.postMessage.bind(messages) : null;

let channelsSerialised = 0; // Channel.toJSON counts here

function call(cmd, args) {
  cmd = String(cmd);
  let body;
  const before = channelsSerialised;
  try {
    body = JSON.stringify(args === undefined ? {} : args);
  } catch (e) {
    return Promise.reject(String(e));
  }
  // A channel's messages are handed out by origin, so a call that carries
  // one must go the way that tells the bridge its origin.
  const needsOrigin = cmd.startsWith("plugin:") || channelsSerialised !== before;
  return needsOrigin || !post ? schemeCall(cmd, body) : messageCall(cmd, body);
}

// The program's own commands need no origin: the engine's script message
// with reply is the quickest way there and back.
function messageCall(cmd, body) {
  const text = '{"cmd":' + JSON.stringify(cmd) + ',"args":' + body + "}";
  return post(text).then(
    (reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw typeof answer.value === "string" ? answer.value : JSON.stringify(answer.value);
    },
    (e) => {
      throw "the call of " + cmd + " could not reach the application: " + String(e);
    }
  );
}

// Plug-in calls travel as text/plain POSTs: a CORS "simple" request, so the
// engine sends it without a preflight and stamps the frame's real Origin on
// it, which the access decision needs.
function schemeCall(cmd, body) {
  return fetch(IPC_BASE + encodeURIComponent(cmd), {
    method: "POST",
    headers: { "Content-Type": "text/plain" },
    body: body,
    cache: "no-store",
  }).then(
    (res) =>
      res.text().then((text) => {
        let value = null;
        if (text !== "") {
          try {
            value = JSON.parse(text);
          } catch (e) {
            value = text;
          }
        }
        if (res.ok) return value;
        throw typeof value === "string" ? value : JSON.stringify(value);
      }),
    (e) => {
      throw "the call of " + cmd + " could not reach the application: " + String(e);
    }
  );
}

function randomId() {
  const a = new Uint32Array(1);
  do {
    crypto.getRandomValues(a);
  } while (a[0] === 0);
  return a[0];
}

// Messages from the application to this frame. Serialised into a call's
// arguments as {"__channel__": id}; from then on the channel keeps one fetch
// open, so its messages arrive one batch at a time, in order.
class Channel {
  constructor(onmessage) {
    this.id = randomId();
    this.onmessage = typeof onmessage === "function" ? onmessage : () => {};
    this._fetching = false;
    this._closed = false;
  }
  toJSON() {
    channelsSerialised++;
    this._start();
    return { __channel__: this.id };
  }
  close() {
    this._closed = true;
  }
  async _start() {
    if (this._fetching || this._closed) return;
    this._fetching = true;
    while (!this._closed) {
      let batch;
      try {
        batch = await schemeCall(CHANNEL_FETCH, JSON.stringify({ id: this.id }));
      } catch (e) {
        break;
      }
      for (const message of batch || []) {
        if (this._closed) break;
        try {
          this.onmessage(message);
        } catch (e) {
          console.error(e);
        }
      }
    }
    this._fetching = false;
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

function progressChannel(onEvent) {
  return new Channel(typeof onEvent === "function" ? onEvent : () => {});
}

class Update {
  constructor(record) {
    Object.assign(this, record);
    this.available = true;
  }
  download(onEvent, options) {
    const o = options || {};
    return call("plugin:updater|download", {
      rid: this.rid,
      onEvent: progressChannel(onEvent),
      headers: o.headers === undefined ? null : o.headers,
      timeout: o.timeout === undefined ? null : o.timeout,
    }).then((bytesRid) => {
      this._bytesRid = bytesRid;
    });
  }
  install() {
    if (this._bytesRid === undefined) return Promise.reject("the update has not been downloaded yet");
    return call("plugin:updater|install", { updateRid: this.rid, bytesRid: this._bytesRid }).then(() => {
      this._bytesRid = undefined;
      return null;
    });
  }
  downloadAndInstall(onEvent, options) {
    const o = options || {};
    return call("plugin:updater|download_and_install", {
      rid: this.rid,
      onEvent: progressChannel(onEvent),
      headers: o.headers === undefined ? null : o.headers,
      timeout: o.timeout === undefined ? null : o.timeout,
    }).then(() => null);
  }
  close() {
    const closing = [call("plugin:resources|close", { rid: this.rid })];
    if (this._bytesRid !== undefined) closing.push(call("plugin:resources|close", { rid: this._bytesRid }));
    this._bytesRid = undefined;
    return Promise.all(closing).then(() => null);
  }
}

const updater = {
  // Resolves to null when there is no update, else an Update.
  check(options) {
    const o = options || {};
    const args = {};
    for (const key of ["headers", "timeout", "proxy", "target", "allowDowngrades"])
      args[key] = o[key] === undefined ? null : o[key];
    return call("plugin:updater|check", args).then((record) => (record ? new Update(record) : null));
  },
};

Object.defineProperty(window, "desktop", {
  value: Object.freeze({
    invoke: call,
    Channel: Channel,
    event: Object.freeze(event),
    updater: Object.freeze(updater),
  }),
  writable: false,
  configurable: false,
  enumerable: false,
});
