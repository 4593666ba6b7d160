// Bridge round trip, measured in the page: 1000 sequential list_servers calls,
// next to 1000 sequential fetches of a tiny resource from the same server
// (loopback HTTP through the engine) and 1000 bare promise hops (the floor of
// any asynchronous answer). The engine's clock moves in whole milliseconds, so
// besides the per-call median (0 when calls are quicker than a tick) each run
// is also timed in 20 batches of 50 calls: the median batch over 50.
(async () => {
  const n = 1000;
  const median = (a) => { const s = [...a].sort((x, y) => x - y); return (s[(n - 1) >> 1] + s[n >> 1]) / 2; };
  const time = async (once) => {
    const each = [];
    const start = performance.now();
    for (let i = 0; i < n; i++) {
      const a = performance.now();
      await once();
      each.push(performance.now() - a);
    }
    const mean = (performance.now() - start) / n;
    const batches = [];
    for (let b = 0; b < 20; b++) {
      const a = performance.now();
      for (let i = 0; i < 50; i++) await once();
      batches.push((performance.now() - a) / 50);
    }
    const sorted = batches.sort((x, y) => x - y);
    return {median: median(each), mean, batch_median: (sorted[9] + sorted[10]) / 2};
  };
  for (let i = 0; i < 50; i++) await window.desktop.invoke('list_servers', {});  // warm up
  const out = {};
  out.invoke = await time(() => window.desktop.invoke('list_servers', {}));
  out.fetch = await time(() => fetch('/ping', {cache: 'no-store'}).then((r) => r.text()));
  out.promise = await time(() => new Promise((resolve) => queueMicrotask(resolve)));
  let step = null;
  for (let a = performance.now(), b; step === null; ) if ((b = performance.now()) !== a) step = b - a;
  out.timer_step = step;
  // Worst wait of a list_servers probe while the biggest calls are refused:
  // a 100 MB call (refused in the page), the same text handed straight to
  // the relay (refused there), and one the relay lets through that the
  // application refuses by its byte count (18 MiB of two-byte characters);
  // next to the probe's worst wait with nothing else going on.
  const probeWhile = async (work) => {
    let worst = 0, stop = false;
    const probing = (async () => {
      while (!stop) {
        const t = performance.now();
        await window.desktop.invoke('list_servers', {});
        worst = Math.max(worst, performance.now() - t);
      }
    })();
    await new Promise((f) => setTimeout(f, 20));
    const refusal = await work().then(String, String);
    stop = true;
    await probing;
    return {worst_ms: worst, refusal: refusal.slice(0, 80)};
  };
  const relay = (text) => new Promise((resolve) => {
    const id = '999999';
    const listener = (e) => {
      if (typeof e.detail !== 'string' || !e.detail.startsWith(id + ' ')) return;
      document.removeEventListener('tarnwick-bridge-answer', listener);
      resolve(e.detail.slice(id.length + 1));
    };
    document.addEventListener('tarnwick-bridge-answer', listener);
    document.dispatchEvent(new CustomEvent('tarnwick-bridge-call', {detail: id + ' ' + text, cancelable: true}));
  });
  const huge = 'x'.repeat(100 * 1000 * 1000);
  out.probe_idle = await probeWhile(() => new Promise((f) => setTimeout(f, 200)));
  out.probe_huge = await probeWhile(() => window.desktop.invoke('list_servers', {s: huge}));
  out.probe_relay = await probeWhile(() => relay('{"cmd":"list_servers","args":{"s":"' + huge + '"}}'));
  const wide = '\u00e9'.repeat(9 * 1024 * 1024);
  out.probe_wide = await probeWhile(() => relay('{"cmd":"list_servers","args":{"s":"' + wide + '"}}'));
  await report('roundtrip', out);
})();
