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
  await report('roundtrip', out);
})();
