// window.desktop.updater: the update plug-in's part of the page API. This is
// the body of a function that the page API calls with its `call` (the
// command bridge's invoke) and its Channel class before window.desktop is
// frozen; what it returns becomes window.desktop.updater. It runs in the
// page's own world at document start, like the rest of the page API.

// A transfer of the update's archive: its progress arrives on a channel
// that lives as long as the call.
function transfer(update, command, onEvent, options) {
  const o = options || {};
  const channel = new Channel(typeof onEvent === "function" ? onEvent : () => {});
  return call(command, {
    rid: update.rid,
    onEvent: channel,
    headers: o.headers === undefined ? null : o.headers,
    timeout: o.timeout === undefined ? null : o.timeout,
  }).finally(() => channel.close());
}

class Update {
  constructor(record) {
    Object.assign(this, record);
    this.available = true;
  }
  download(onEvent, options) {
    return transfer(this, "plugin:updater|download", onEvent, options).then((bytesRid) => {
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
    return transfer(this, "plugin:updater|download_and_install", onEvent, options).then(() => null);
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


return updater;
