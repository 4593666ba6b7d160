// Drives the four commands, the access rules and the bridge's own errors
// through window.desktop, then reports every answer for the test to check.
// FRAME_URL is prepended by the test: a page of another origin.
(async () => {
  const r = {};
  r.bridge = typeof window.desktop === 'object' && typeof window.desktop.invoke === 'function';
  r.list0 = await call('list_servers', {});
  r.spawnAbsent = await call('spawn_server', {});
  r.spawnNull = await call('spawn_server', {character: null});
  r.spawnEmpty = await call('spawn_server', {character: ''});
  r.spawnAbc = await call('spawn_server', {character: 'abc'});
  r.spawnNumber = await call('spawn_server', {character: 5});
  r.listAfter = await call('list_servers', {});
  r.killString = await call('kill_server', {port: '8100'});
  r.killTooBig = await call('kill_server', {port: 70000});
  r.killNegative = await call('kill_server', {port: -1});
  r.killMissing = await call('kill_server', {});
  r.killNever = await call('kill_server', {port: 9999});
  r.path = await call('get_binary_path', {});
  r.aclUpdater = await call('plugin:updater|check', {});
  r.aclTitle = await call('plugin:window|title', {});
  r.unknown = await call('no_such_command', {});
  r.caseDifferent = await call('List_servers', {});
  r.frame = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve({timeout: true}), 15000);
    window.addEventListener('message', (e) => {
      clearTimeout(timer);
      resolve({origin: e.origin, data: e.data});
    });
    const f = document.createElement('iframe');
    f.src = FRAME_URL;
    document.body.appendChild(f);
  });
  await report('commands', r);
})();
