// Served at http://127.0.0.1:8100, where the update commands are refused, it
// frames the frontend location http://localhost:8100/, where they are
// admitted; there it downloads a release signed with another key 20 times
// and records, at each rejection, which progress events it had seen.
(async () => {
  if (location.hostname === "127.0.0.1") {
    const f = document.createElement("iframe");
    f.src = "http://localhost:" + location.port + "/";
    document.body.appendChild(f);
    return;
  }
  const r = { origin: self.origin, runs: [] };
  let update = null;
  try {
    update = await window.desktop.updater.check();
    r.check = update && update.version;
  } catch (e) {
    r.check = "failed: " + String(e);
  }
  for (let i = 0; update && i < 20; i++) {
    const seen = { Started: 0, Progress: 0, Finished: 0 };
    const one = {};
    try {
      await update.downloadAndInstall((e) => seen[e.event]++);
      one.ok = true;
    } catch (e) {
      one.ok = false;
      one.error = String(e);
    }
    one.finishedAtRejection = seen.Finished;
    one.started = seen.Started;
    one.progress = seen.Progress;
    r.runs.push(one);
  }
  await report("download", r);
})();
