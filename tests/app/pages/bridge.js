// Hostile pages against the bridge, in every kind of frame. Loaded as the
// UI page's scenario (role "main" at http://127.0.0.1:8100), and again by the
// frames the main page makes: the frontend location (role "frontend",
// http://localhost:8100/), a sandboxed frame and a data: frame (opaque
// origins), a foreign page (FRAME_URL, another port) and a session page
// (role "session", http://localhost:8101/). Frames send their findings to
// the main page, which reports everything as result "bridge".
(() => {
const ROLE = window.BRIDGE_ROLE || new URLSearchParams(location.search).get("role") || "main";
const HERE = "http://127.0.0.1:8100";

// Every answer as data: {ok, value} or {ok: false, error}.
async function ask(cmd, args) {
  try {
    return { ok: true, value: await window.desktop.invoke(cmd, args) };
  } catch (e) {
    return { ok: false, error: typeof e === "string" ? e : String(e) };
  }
}
const sleep = (ms) => new Promise((f) => setTimeout(f, ms));

// A body kind the engine once crashed on, sent to the old request route and
// handed to the API in every position a page could put it.
const bodies = {
  blob: () => new Blob(["{}"]),
  typed: () => new Blob(['{"cmd":"list_servers"}'], { type: "application/json" }),
  file: () => new File(["{}"], "call.json", { type: "text/plain" }),
  form: () => {
    const f = new FormData();
    f.append("args", new Blob(["{}"]), "args.json");
    return f;
  },
};

async function attacks() {
  const out = {};
  for (const [kind, make] of Object.entries(bodies)) {
    for (const path of ["list_servers", encodeURIComponent("plugin:__channel__|fetch")]) {
      try {
        await fetch("ipc://localhost/" + path, { method: "POST", body: make() });
        out[kind + "_fetch"] = "answered";
      } catch (e) {
        out[kind + "_fetch"] = "failed";
      }
    }
    out[kind + "_as_args"] = await ask("list_servers", make());
    out[kind + "_as_name"] = await ask(make(), {});
    out[kind + "_in_args"] = await ask("list_servers", { body: make(), more: [make()] });
    // Straight to the relay, past window.desktop, with details of every shape.
    // (ids far above the API's own, whose answers these must not take)
    for (const detail of [make(), { cmd: "list_servers" }, 7, "x", "990001 {", '990002 {"cmd":5}',
                          "990003 " + "[".repeat(20000)])
      document.dispatchEvent(new CustomEvent("tarnwick-bridge-call", { detail, cancelable: true }));
    out[kind + "_after"] = await ask("list_servers", {});
  }
  return out;
}

// The four commands, as harmless as they can be made.
async function four() {
  return {
    list: await ask("list_servers", {}),
    path: await ask("get_binary_path", {}),
    kill: await ask("kill_server", { port: 9999 }),
    spawn: await ask("spawn_server", { character: 5 }),
  };
}

// A text straight to the relay, answered by the relay or the application.
function direct(text) {
  return new Promise((resolve) => {
    const id = String(900000 + Math.floor(Math.random() * 99999));
    const listener = (e) => {
      if (typeof e.detail !== "string" || !e.detail.startsWith(id + " ")) return;
      document.removeEventListener("tarnwick-bridge-answer", listener);
      resolve(JSON.parse(e.detail.slice(id.length + 1)));
    };
    document.addEventListener("tarnwick-bridge-answer", listener);
    document.dispatchEvent(new CustomEvent("tarnwick-bridge-call", { detail: id + " " + text, cancelable: true }));
  });
}

function nested(depth) {
  let v = [];
  for (let i = 1; i < depth; i++) v = i % 2 ? { k: v } : [v];
  return v;
}

async function deepAndHuge() {
  const out = {};
  out.emit10k = await ask("plugin:event|emit", { event: "deep", payload: nested(10000) });
  out.emit100k = await ask("plugin:event|emit", { event: "deep", payload: nested(100000) });
  out.emit1m = await ask("plugin:event|emit", { event: "deep", payload: nested(1000000) });
  out.direct100k = await direct('{"cmd":"plugin:event|emit","args":{"event":"deep","payload":' +
    "[".repeat(100000) + "]".repeat(100000) + "}}");
  const huge = "x".repeat(100 * 1000 * 1000);
  out.body100mb = await ask("list_servers", { s: huge });
  out.direct100mb = await direct('{"cmd":"list_servers","args":{"s":"' + huge + '"}}');
  // Within the relay's count of characters, past the application's bytes.
  out.directWide = await direct('{"cmd":"list_servers","args":{"s":"' + "\u00e9".repeat(9 * 1024 * 1024) + '"}}');
  out.after = await ask("list_servers", {});
  return out;
}

// Fetches of channels that are not open are refused at once; fetches of an
// open one replace each other, each replaced one answered at once.
async function channelFlood() {
  const out = { unknownRefused: 0, replacedAnswered: 0 };
  for (let b = 0; b < 60; b++) {
    const batch = [];
    for (let i = 0; i < 500; i++)
      batch.push(ask("plugin:__channel__|fetch", { id: 1 + (((b * 500 + i) * 7919) % 4000000000) }));
    for (const r of await Promise.all(batch)) if (!r.ok && /is not open/.test(r.error)) out.unknownRefused++;
  }
  const channel = new window.desktop.Channel(() => {});
  out.opened = await ask("list_servers", { onEvent: channel });
  const all = [];
  for (let b = 0; b < 60; b++) {
    for (let i = 0; i < 500; i++)
      all.push(ask("plugin:__channel__|fetch", { id: channel.id }).then((r) => {
        if (r.ok) out.replacedAnswered++;
      }));
    await sleep(0);
  }
  // Replaced fetches are answered as they are replaced, long before the
  // 30 s a held fetch may wait.
  for (let i = 0; i < 200 && out.replacedAnswered < 29999; i++) await sleep(50);
  out.answeredBeforeClose = out.replacedAnswered;
  channel.close();
  await Promise.all(all);
  // The bound on open channels per page and origin.
  const many = Array.from({ length: 64 }, () => new window.desktop.Channel(() => {}));
  out.open64 = await ask("list_servers", Object.fromEntries(many.map((c, i) => ["c" + i, c])));
  const extra = new window.desktop.Channel(() => {});
  out.open65 = await ask("list_servers", { extra });
  for (const c of [...many, extra]) c.close();
  out.afterClose = await ask("list_servers", { again: new window.desktop.Channel(() => {}) });
  return out;
}

function frame(src, sandbox) {
  const f = document.createElement("iframe");
  if (sandbox) f.setAttribute("sandbox", "allow-scripts");
  f.src = src;
  document.body.appendChild(f);
}

async function tellParent(value) {
  parent.postMessage(JSON.stringify({ role: ROLE, value }), "*");
}

async function main() {
  const r = { role: ROLE, origin: self.origin };
  const frames = {};
  window.addEventListener("message", (e) => {
    try {
      const m = JSON.parse(e.data);
      frames[m.role] = m.value;
    } catch (err) {}
  });
  r.attacks = await attacks();
  frame("http://localhost:8100/?role=frontend");
  frame(HERE + "/?role=sandboxed", true);
  frame("data:text/html,<script>window.BRIDGE_ROLE='data'</script><script src='" + HERE + "/scenario.js'></script>");
  frame(FRAME_URL);
  r.spawned = await ask("spawn_server", {});
  if (r.spawned.ok) frame("http://localhost:" + r.spawned.value.port + "/?role=session");
  for (let i = 0; i < 1200 && Object.keys(frames).length < 5; i++) await sleep(100);
  r.frames = frames;
  r.four = await four();
  await report("ready", { ready: true });
  for (;;) {
    const text = await fetch("/scenario.js", { cache: "no-store" }).then((x) => x.text());
    if (text.includes("// go-flood")) break;
    await sleep(100);
  }
  r.flood = await channelFlood();
  if (r.spawned.ok) r.killed = await ask("kill_server", { port: r.spawned.value.port });
  await report("bridge", r);
}

async function inFrame() {
  const r = { origin: self.origin, bridge: typeof window.desktop };
  if (ROLE === "session" || ROLE === "foreign") r.four = await four();
  if (ROLE !== "session") r.attacks = await attacks();
  if (ROLE === "frontend") r.deep = await deepAndHuge();
  await tellParent(r);
}

if (ROLE === "main") main();
else inFrame();
})();
