"use strict";
(function () {
  const $ = (id) => document.getElementById(id);
  const ownPort = Number(document.body.dataset.port) || Number(location.port) || 0;
  const desktop = window.desktop;
  const bridge = !!(desktop && typeof desktop.invoke === "function");
  // Tabs of opened sessions, by port: { port, url, name, tab, panel }.
  const sessions = new Map();
  let active = null;
  let listed = [];

  function el(tag, props, children) {
    const node = document.createElement(tag);
    Object.assign(node, props || {});
    for (const c of children || []) node.append(c);
    return node;
  }

  // Rejections are the system's own message strings; show them exactly.
  function messageOf(err) {
    if (typeof err === "string") return err;
    if (err && typeof err.message === "string") return err.message;
    return String(err);
  }

  function showError(what, err) {
    $("error-what").textContent = what;
    $("error-text").textContent = messageOf(err);
    $("error").hidden = false;
  }

  function clearError() {
    $("error").hidden = true;
    $("error-what").textContent = "";
    $("error-text").textContent = "";
  }

  function invoke(cmd, args) {
    return Promise.resolve().then(() => desktop.invoke(cmd, args));
  }

  function isPort(p) {
    return Number.isInteger(p) && p > 0 && p < 65536;
  }

  // Frames load only our own loopback servers, whatever text came back.
  function sessionUrl(port, url) {
    const expected = "http://localhost:" + port;
    return typeof url === "string" && (url === expected || url === expected + "/") ? url : expected;
  }

  function labelOf(s) {
    if (s.name === null) return "Session :" + s.port;
    return (s.name === "" ? "(no name)" : s.name) + " :" + s.port;
  }

  function select(port) {
    active = sessions.has(port) ? port : null;
    for (const s of sessions.values()) {
      const on = s.port === active;
      s.tab.classList.toggle("active", on);
      s.tab.setAttribute("aria-selected", on ? "true" : "false");
      s.panel.classList.toggle("active", on);
    }
    $("tabs").hidden = sessions.size === 0;
    $("placeholder").hidden = sessions.size !== 0;
  }

  function openSession(port, url, name) {
    let s = sessions.get(port);
    if (!s) {
      const href = sessionUrl(port, url);
      s = { port, url: href, name };
      const close = el("button", { type: "button", className: "close", title: "Close tab (the session keeps running)", textContent: "✕" });
      s.tab = el("div", { className: "tab", role: "tab", tabIndex: 0 }, [el("span", { textContent: labelOf(s) }), close]);
      s.tab.dataset.port = String(port);
      s.tab.addEventListener("click", () => select(port));
      s.tab.addEventListener("keydown", (ev) => {
        if (ev.key === "Enter" || ev.key === " ") { ev.preventDefault(); select(port); }
      });
      close.addEventListener("click", (ev) => { ev.stopPropagation(); closeSession(port); });
      const link = el("a", { href, target: "_blank", rel: "noopener noreferrer", textContent: s.url });
      const frame = el("iframe", { src: href, title: "Session on port " + port });
      s.panel = el("div", { className: "session", role: "tabpanel" }, [
        el("div", { className: "bar" }, [el("span", { className: "muted", textContent: "Address" }), link]),
        frame,
      ]);
      s.panel.dataset.port = String(port);
      sessions.set(port, s);
      $("tabs").append(s.tab);
      $("sessions").append(s.panel);
    } else if (name !== null && s.name === null) {
      s.name = name;
      s.tab.firstChild.textContent = labelOf(s);
    }
    select(port);
    renderServers();
  }

  function closeSession(port) {
    const s = sessions.get(port);
    if (!s) return;
    s.tab.remove();
    s.panel.remove();
    sessions.delete(port);
    if (active === port) {
      const rest = [...sessions.keys()];
      select(rest.length ? rest[rest.length - 1] : null);
    } else {
      select(active);
    }
    renderServers();
  }

  function stopButton(port) {
    const own = port === ownPort;
    const b = el("button", { type: "button", className: "danger", textContent: "Stop", disabled: !bridge });
    b.title = own ? "Stop the UI server: this page stops working" : "Stop this session server";
    let timer = null;
    b.addEventListener("click", () => {
      // Stopping the page's own server takes the launcher away, so it asks twice.
      if (own && !b.classList.contains("armed")) {
        b.classList.add("armed");
        b.textContent = "Really stop?";
        timer = setTimeout(() => { b.classList.remove("armed"); b.textContent = "Stop"; }, 4000);
        return;
      }
      clearTimeout(timer);
      b.disabled = true;
      stop(port);
    });
    return b;
  }

  function renderServers() {
    const list = $("servers");
    list.replaceChildren();
    if (listed.length === 0) {
      list.append(el("li", { className: "empty", textContent: bridge ? "No servers running" : "No servers listed" }));
      return;
    }
    for (const port of listed) {
      const row = el("li", {}, [el("span", { className: "port", textContent: ":" + port })]);
      row.dataset.port = String(port);
      const s = sessions.get(port);
      if (port === ownPort) {
        row.append(el("span", { className: "badge", textContent: "UI server · this page" }));
      } else if (s && s.name !== null) {
        row.append(el("span", { className: "badge", textContent: s.name === "" ? "(no name)" : s.name }));
      }
      const actions = el("span", { className: "actions" });
      if (port !== ownPort) {
        const open = el("button", { type: "button", textContent: s ? "Show" : "Open", disabled: !bridge });
        open.addEventListener("click", () => openSession(port, null, null));
        actions.append(open);
      }
      actions.append(stopButton(port));
      row.append(actions);
      list.append(row);
    }
  }

  async function refresh() {
    if (!bridge) return;
    $("refresh").disabled = true;
    try {
      const ports = await invoke("list_servers");
      // Shown in port order; the registry's own order carries no meaning here.
      listed = Array.isArray(ports) ? ports.filter(isPort).sort((a, b) => a - b) : [];
      for (const port of [...sessions.keys()]) if (!listed.includes(port)) closeSession(port);
      renderServers();
    } catch (e) {
      showError("Could not list the servers", e);
    } finally {
      $("refresh").disabled = false;
    }
  }

  async function start(ev) {
    ev.preventDefault();
    const name = $("character").value;
    const state = $("start-state");
    $("start").disabled = true;
    $("character").disabled = true;
    state.textContent = "Starting a session" + (name ? " for " + name : "") + "…";
    state.hidden = false;
    clearError();
    try {
      const info = await invoke("spawn_server", { character: name });
      if (!info || !isPort(info.port)) throw "unexpected answer from spawn_server: " + JSON.stringify(info);
      $("character").value = "";
      openSession(info.port, info.url, name);
    } catch (e) {
      showError("Could not start the session", e);
    } finally {
      state.hidden = true;
      $("start").disabled = false;
      $("character").disabled = false;
      await refresh();
    }
  }

  async function stop(port) {
    clearError();
    try {
      await invoke("kill_server", { port });
      closeSession(port);
    } catch (e) {
      showError("Could not stop the server on port " + port, e);
    }
    await refresh();
  }

  async function showBinary() {
    try {
      const path = await invoke("get_binary_path");
      const text = typeof path === "string" ? path : JSON.stringify(path);
      // Long paths wrap after a separator rather than inside a name.
      $("binary").replaceChildren();
      for (const part of text.split(/(?<=[\/\\])/)) $("binary").append(part, document.createElement("wbr"));
      $("binary").classList.remove("muted");
    } catch (e) {
      $("binary").textContent = "unknown";
      showError("Could not get the server executable", e);
    }
  }

  $("error-close").addEventListener("click", clearError);
  $("start-form").addEventListener("submit", start);
  $("refresh").addEventListener("click", refresh);
  document.body.dataset.bridge = bridge ? "present" : "absent";
  $("bridge-dot").classList.add(bridge ? "on" : "off");
  $("bridge-state").textContent = bridge ? "Native bridge connected" : "Native bridge absent";
  select(null);
  if (!bridge) {
    $("notice").hidden = false;
    $("binary").textContent = "Unavailable without the native bridge";
    for (const c of document.querySelectorAll("input, button:not(#error-close)")) c.disabled = true;
    renderServers();
    return;
  }
  Promise.all([showBinary(), refresh()]).finally(() => { document.body.dataset.ready = "true"; });
})();
