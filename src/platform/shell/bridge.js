// window.ostrelBridge, installed at document start in the top frame only. The shell calls this
// function with the per-start token, the bounds of a message and of an event name, and the rule
// for presses in drag regions (window_press.js). A message without the token (from a frame that
// posts to the handler itself) is refused.
//
// invoke(cmd, args) answers a promise of the command's JSON answer. A command that answers raw
// bytes (an object preview) resolves with an ArrayBuffer of exactly those bytes: the reply names
// a one-time address of the program's scheme whose response body is the raw bytes, without any
// JSON or text encoding (script message replies cannot carry an ArrayBuffer).
// channel(onMessage) makes a callback channel to pass as an argument; listen(event, handler)
// answers a promise of the function that stops listening.
//
// Script of a same-origin sub-frame could reach this bridge through `parent` and build any
// argument with the top window's constructors. So the bridge closes, until the page loads again,
// once such a frame was seen: at the start of its document (the shell's frame script), when it is
// put into the page (also inside a shadow root), or at a call. A frame of another origin (the
// sandboxed preview frame) shows the page no document and is no such frame. What the bridge
// calls is taken before any other script runs, and the token is never handed to anything a
// script could replace, so a frame that changed the page's objects and went away learns neither
// the token nor a message.
(function (token, maxText, maxEventName, windowPress) {
  if (window.ostrelBridge || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.ostrel) return;
  const handler = window.webkit.messageHandlers.ostrel;
  const post = handler.postMessage.bind(handler);
  const uncurry = Function.prototype.bind.bind(Function.prototype.call);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const toText = String;
  const PageObject = Object;
  const PagePromise = Promise;
  const PageMap = Map;
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;
  const then = uncurry(Promise.prototype.then);
  const mapGet = uncurry(Map.prototype.get);
  const mapSet = uncurry(Map.prototype.set);
  const mapHas = uncurry(Map.prototype.has);
  const mapDelete = uncurry(Map.prototype.delete);
  const mapForEach = uncurry(Map.prototype.forEach);
  const addListener = uncurry(EventTarget.prototype.addEventListener);
  const later = window.setTimeout.bind(window);
  const attachShadow = Element.prototype.attachShadow;
  const callAttachShadow = uncurry(attachShadow);
  const rootFrames = uncurry(DocumentFragment.prototype.querySelectorAll);
  const listLength = uncurry(Object.getOwnPropertyDescriptor(NodeList.prototype, "length").get);
  const listItem = uncurry(NodeList.prototype.item);
  const collectionLength = uncurry(Object.getOwnPropertyDescriptor(HTMLCollection.prototype, "length").get);
  const collectionItem = uncurry(HTMLCollection.prototype.item);
  // The document of a frame of the page's origin; null for any other (no access error raised).
  const frameDocument = uncurry(Object.getOwnPropertyDescriptor(HTMLIFrameElement.prototype, "contentDocument").get);
  const topFrames = uncurry(Document.prototype.getElementsByTagName)(document, "iframe");
  const observe = uncurry(MutationObserver.prototype.observe);
  // The promise machinery the answers pass through keeps its own methods.
  defineProperty(Promise.prototype, "then", { writable: false, configurable: false });
  defineProperty(Promise.prototype, "constructor", { writable: false, configurable: false });
  const bytesBase = location.origin + "/.bridge/bytes/";
  const channels = new PageMap();
  const listeners = new PageMap();
  const violations = [];
  let nextChannel = 1;
  let nextListener = 1;
  let closed = false;
  addListener(document, "securitypolicyviolation", (e) => {
    violations.push({ directive: e.violatedDirective, blocked: e.blockedURI });
  });
  function rethrowLater(e) { later(() => { throw e; }, 0); }
  function refuse(why) { return new PagePromise((_, no) => no(why)); }
  const topWindow = window;
  // Shadow roots, open or closed: frames inside them are not among the window's frames.
  const shadowRoots = [];
  function sameOriginFrame() {
    for (let i = 0, n = collectionLength(topFrames); i < n; i++) {
      if (frameDocument(collectionItem(topFrames, i)) !== null) return true;
    }
    for (let r = 0; r < shadowRoots.length; r++) {
      const frames = rootFrames(shadowRoots[r], "iframe");
      for (let i = 0, n = listLength(frames); i < n; i++) if (frameDocument(listItem(frames, i)) !== null) return true;
    }
    return false;
  }
  function checkFrames() {
    if (!closed && sameOriginFrame()) closed = true;
    return closed;
  }
  const watcher = new MutationObserver(checkFrames);
  observe(watcher, document, { childList: true, subtree: true });
  defineProperty(Element.prototype, "attachShadow", {
    value: function (init) {
      const root = callAttachShadow(this, init);
      defineProperty(shadowRoots, shadowRoots.length, { value: root, enumerable: true });
      observe(watcher, root, { childList: true, subtree: true });
      return root;
    },
    writable: false, configurable: false, enumerable: false,
  });
  function invoke(cmd, args) {
    // Arguments built in another frame's realm are refused too.
    if (checkFrames() || (args !== undefined && !(args instanceof PageObject))) {
      return refuse("The page is not allowed to call commands.");
    }
    let text;
    try {
      const argsText = args === undefined ? "{}" : stringify(args);
      if (typeof argsText !== "string") return refuse("invalid message");
      text = '{"cmd":' + stringify(toText(cmd)) + ',"token":"' + token + '","args":' + argsText + "}";
    } catch (e) {
      return refuse(toText(e));
    }
    if (text.length > maxText) return refuse("invalid message: longer than " + (maxText / 1048576) + " MiB");
    // The program answers with the envelope as the reply's error text: {"ok": answer},
    // {"err": refusal} or {"bytes": address}.
    return new PagePromise((resolve, fail) => {
      then(post(text), () => fail("The command ended without an answer."), (e) => {
        if (closed) return fail("The page is not allowed to call commands.");
        let env;
        try { env = parse(e.message); } catch (_) { return fail(toText(e)); }
        if (env === null || typeof env !== "object") return fail(toText(e.message));
        if ("ok" in env) return resolve(env.ok);
        if (!("bytes" in env)) return fail(env.err);
        // The bytes wait in the program under a one-time address: fetched as a binary body, with
        // the page's fetch (a frame that could have replaced it has closed the bridge).
        const unread = "The answer's bytes could not be read.";
        topWindow.fetch(bytesBase + env.bytes).then((r) => {
          if (!r.ok) throw unread;
          return r.arrayBuffer();
        }).then(resolve, () => fail(unread));
      });
    });
  }
  function channel(onMessage) {
    const id = nextChannel++;
    mapSet(channels, id, { next: 0, pending: new PageMap(), onMessage, end: -1 });
    return freeze({ __ostrelChannel: id });
  }
  function deliver(m) {
    if (closed) return;
    const c = mapGet(channels, m.channel);
    if (!c) return;
    if (m.end) c.end = m.seq; else if (m.seq >= c.next) mapSet(c.pending, m.seq, m.message);
    while (mapHas(c.pending, c.next)) {
      const msg = mapGet(c.pending, c.next);
      mapDelete(c.pending, c.next);
      c.next++;
      try { c.onMessage(msg); } catch (e) { rethrowLater(e); }
    }
    if (c.end === c.next) mapDelete(channels, m.channel);
  }
  function event(m) {
    if (closed) return;
    // Listeners added by a handler wait for the next event.
    const now = new PageMap();
    mapForEach(listeners, (l, id) => mapSet(now, id, l));
    mapForEach(now, (l) => {
      if (l.event !== m.event) return;
      try { l.handler(m.payload); } catch (e) { rethrowLater(e); }
    });
  }
  async function listen(name, handler) {
    const eventName = toText(name);
    if (eventName.length > maxEventName) throw "invalid args for command `plugin:event|listen`";
    const id = nextListener++;
    mapSet(listeners, id, { event: eventName, handler });
    try {
      await invoke("plugin:event|listen", { event: eventName, handler: id });
    } catch (e) {
      mapDelete(listeners, id);
      throw e;
    }
    return () => {
      if (!mapDelete(listeners, id)) return;
      invoke("plugin:event|unlisten", { event: eventName, eventId: id }).catch(() => {});
    };
  }
  // A press in a drag region outside the controls moves the window once the pointer has moved a
  // few pixels with the button held (so that the window manager does not take the pointer before
  // a double-click's second press); a double-click there maximizes or restores the window.
  let movePress = null;
  addListener(document, "mousedown", (e) => {
    movePress = null;
    const action = windowPress(e.target, e.button, e.detail);
    if (action === "maximize") invoke("plugin:window|internal_toggle_maximize", {}).catch(() => {});
    else if (action === "move") movePress = { x: e.screenX, y: e.screenY };
  }, true);
  addListener(document, "mousemove", (e) => {
    if (!movePress) return;
    if ((e.buttons & 1) === 0) { movePress = null; return; }
    if (Math.max(Math.abs(e.screenX - movePress.x), Math.abs(e.screenY - movePress.y)) < 4) return;
    movePress = null;
    invoke("plugin:window|start_dragging", {}).catch(() => {});
  }, true);
  addListener(document, "mouseup", () => { movePress = null; }, true);
  // The shell holds a press while keys it passed to the page are not handled yet: the page says
  // when it starts handling each key the user typed, and when keys go to a frame, whose keys it
  // does not see, or come back to it.
  const inputMessages = window.webkit.messageHandlers;
  const inputPost = (name) => {
    const h = inputMessages[name];
    const p = h ? h.postMessage.bind(h) : () => {};
    return () => { try { p(0); } catch (_) { /* the shell has no such handler */ } };
  };
  const keyHandled = inputPost("ostrelKeyHandled");
  const keysAway = inputPost("ostrelKeysAway");
  const keysHere = inputPost("ostrelKeysHere");
  const FrameElement = HTMLIFrameElement;
  const windowListen = window.addEventListener.bind(window);
  // A key the page dispatched itself was never passed to it.
  windowListen("keydown", (e) => { if (e.isTrusted === true) keyHandled(); }, true);
  windowListen("blur", (e) => {
    if (e.target !== topWindow) return;
    // The frame holds the focus once the blur has been handled.
    later(() => { if (document.activeElement instanceof FrameElement) keysAway(); }, 0);
  });
  windowListen("focus", (e) => { if (e.target === topWindow) keysHere(); });
  // Called by the frame script at the start of a sub-frame's document.
  function frameSeen() { closed = true; }
  defineProperty(window, "ostrelBridge", {
    value: freeze({ invoke, channel, listen, __deliver: deliver, __event: event, __frame: frameSeen,
                    cspViolations: violations }),
    writable: false, configurable: false, enumerable: false,
  });
})
