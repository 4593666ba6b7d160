// Reports each time the page's own script runs, with the servers it can
// list, and again once the page has loaded. FOREIGN is prepended by the
// test: its server's /hold answers only when the test lets it, which keeps
// the page's load unfinished.
(async () => {
  const img = new Image();
  img.src = FOREIGN + '/hold?t=' + Date.now();
  document.body.appendChild(img);
  window.addEventListener('load', () => report('finished', {href: location.href}));
  await report('loaded', {list: await call('list_servers', {}), href: location.href});
})();
