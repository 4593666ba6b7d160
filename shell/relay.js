// The relay between window.desktop and the application. This is the body of
// a function that runs at document start in every frame, in a script world
// of its own: page script cannot reach the message handler, the globals or
// the prototypes this script sees, so the origin it reads is the frame's
// real one ("null" for opaque frames), whatever the page has redefined. The
// bridge defines CALL_EVENT, ANSWER_EVENT, HANDLER, MAX_CALL and TOO_LARGE in
// front of it.
//
// Wire, on the frame's own document, strings only (a string detail is the
// same value in every world; nothing of this world is ever handed out):
//   CALL_EVENT   detail "{id} {message JSON}", cancelable; the relay cancels
//                it to tell the caller the call was taken
//   ANSWER_EVENT detail "{id} {answer JSON}"
// To the application: "{origin}\n{message JSON}".

const handlers = window.webkit && window.webkit.messageHandlers;
const handler = handlers && handlers[HANDLER];
if (!handler) return;
const post = handler.postMessage.bind(handler);
const doc = document;
const json = JSON.stringify;
// A document's origin is fixed when it is made; this script runs once per
// document.
const origin = String(self.origin) + "\n";

// One event object for every answer, as the page API does for calls.
const answerEvent = new CustomEvent(ANSWER_EVENT);
let dispatching = false;

function answer(id, text) {
  const detail = id + " " + text;
  if (dispatching) {
    doc.dispatchEvent(new CustomEvent(ANSWER_EVENT, { detail }));
    return;
  }
  answerEvent.initCustomEvent(ANSWER_EVENT, false, false, detail);
  dispatching = true;
  try {
    doc.dispatchEvent(answerEvent);
  } finally {
    dispatching = false;
  }
}

doc.addEventListener(
  CALL_EVENT,
  (e) => {
    const d = e.detail;
    if (typeof d !== "string") return;
    // Size first: the length is known without reading the text (reading any
    // character of a string the page pieced together costs a copy of all).
    const tooLarge = d.length > MAX_CALL + 16;
    const space = d.indexOf(" ", 0);
    if (space < 1 || space > 15) return;
    for (let i = 0; i < space; i++) {
      const c = d.charCodeAt(i);
      if (c < 48 || c > 57) return;
    }
    const id = d.slice(0, space);
    e.preventDefault();
    if (tooLarge || d.length - space - 1 > MAX_CALL) {
      answer(id, json({ ok: false, value: TOO_LARGE }));
      return;
    }
    post(origin + d.slice(space + 1)).then(
      (reply) => answer(id, reply),
      (err) => answer(id, json({ ok: false, value: "the call could not reach the application: " + String(err) }))
    );
  },
  true
);
