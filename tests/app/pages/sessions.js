// Starts the sessions named in SESSIONS (prepended by the test) and reports
// their answers, so the test can then end the application its own way.
(async () => {
  const answers = [];
  for (const character of SESSIONS) answers.push(await call('spawn_server', character === null ? {} : {character}));
  await report('sessions', {answers, list: await call('list_servers', {})});
})();
