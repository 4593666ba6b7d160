// Tries the ways a page could take the main window elsewhere and reports
// after each one that it is still here. FOREIGN is prepended by the test: a
// server of another program. An "armed-" report means the focused element
// waits for the test to press Return on it, a real user gesture.
(async () => {
  if (location.port !== '8100') {
    await report('arrived', {href: location.href});
    return;
  }
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const foreign = (via) => FOREIGN + '/page?via=' + via;
  const here = () => ({href: location.href});
  // Long enough for an answer from a loopback server to have replaced this page.
  const settle = () => sleep(1500);

  // Sub-frames may show any page.
  await report('frame', await new Promise((resolve) => {
    const timer = setTimeout(() => resolve({timeout: true}), 15000);
    window.addEventListener('message', (e) => {
      clearTimeout(timer);
      resolve({origin: e.origin, data: e.data});
    }, {once: true});
    const f = document.createElement('iframe');
    f.src = FOREIGN + '/frame';
    document.body.appendChild(f);
  }));

  location.href = foreign('script');
  await settle();
  await report('script', here());

  location.href = '/redirect?to=' + encodeURIComponent(foreign('redirect'));
  await settle();
  await report('redirect', here());

  const opened = window.open(foreign('open'));
  await settle();
  await report('open', {...here(), opened: opened !== null});

  const armed = async (name, element) => {
    document.body.appendChild(element);
    element.focus();
    const clicked = new Promise((resolve) => element.addEventListener('click', resolve, {once: true}));
    await report('armed-' + name, {focused: document.activeElement === element});
    await clicked;
    await settle();
    await report(name, here());
  };
  const link = (via, target) => {
    const a = document.createElement('a');
    a.href = foreign(via);
    a.textContent = via;
    if (target) a.target = target;
    return a;
  };
  await armed('click', link('click'));
  const button = document.createElement('button');
  button.textContent = 'open';
  let gestureOpened = null;
  button.addEventListener('click', () => { gestureOpened = window.open(foreign('gesture-open')) !== null; });
  await armed('gesture-open', button);
  await armed('blank-link', link('blank-link', '_blank'));
  await report('done', {...here(), gestureOpened});

  // A page of the program's own, on another registered port, is shown.
  const session = await call('spawn_server', {});
  location.href = session.value.url + '/';
})();
