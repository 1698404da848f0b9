// The page side of the TALIX OS bridge. The native shell adds this file as a
// user script that runs in the main frame at document start, before any of the
// page's own scripts, so `window.talix` exists when the interface starts.
//
// Contract with the shell:
// - Commands: `window.webkit.messageHandlers.talix.postMessage({name, args})`
//   goes to a script-message handler registered with a reply. The shell gives
//   every answer as the text of a rejection, led by a mark: ANSWER_MARK and the
//   command's JSON value written as compact JSON text, which `invoke` parses
//   here (WebKit does not keep an object's key order when it hands a
//   JavaScript value over, so the text is what keeps the keys in the order the
//   core wrote them), or REFUSAL_MARK and the command's error sentence. Plain
//   text carries no script value the shell would have to keep across a slow
//   command. A rejection without a mark is a refusal by WebKit or by the
//   bridge itself, its text the sentence. `invoke` resolves with the value or
//   rejects with the sentence as a plain string.
// - Events: the shell calls `window.__talixEmit(name, payload)` with the event
//   name as a JSON string literal and the payload as a JSON value. Every handler
//   listening under that name gets `(payload, name)`.
(function () {
  "use strict";

  if (Object.prototype.hasOwnProperty.call(window, "talix")) return;

  var UNREADABLE_ANSWER = "The answer of the TALIX OS command could not be read by the interface.";
  var ANSWER_MARK = "\u0006";
  var REFUSAL_MARK = "\u0015";
  // Taken before the page's own scripts run, so a page that replaces
  // JSON.parse cannot change what the core's answers read as.
  var parseJson = JSON.parse;

  // Event name -> registrations, in the order they were made.
  var listeners = new Map();

  /** The error sentence carried by whatever a rejected call produced. */
  function sentenceOf(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  }

  /** The command's JSON value from the JSON text the shell answered with. */
  function readAnswer(text) {
    if (typeof text !== "string") throw UNREADABLE_ANSWER;
    try {
      return parseJson(text);
    } catch (error) {
      throw UNREADABLE_ANSWER;
    }
  }

  function invoke(name, args) {
    if (typeof name !== "string" || name === "") {
      return Promise.reject("A TALIX OS command needs a non-empty name.");
    }
    var handlers = window.webkit && window.webkit.messageHandlers;
    var channel = handlers && handlers.talix;
    if (!channel || typeof channel.postMessage !== "function") {
      return Promise.reject("The TALIX OS core is not connected to this page.");
    }
    var reply;
    try {
      reply = channel.postMessage({ name: name, args: args === undefined ? {} : args });
    } catch (error) {
      // postMessage throws synchronously when the arguments cannot be cloned.
      return Promise.reject(sentenceOf(error));
    }
    if (!reply || typeof reply.then !== "function") {
      // A handler registered without a reply answers nothing; treating that as
      // success would hide every command's result and every failure.
      return Promise.reject("The TALIX OS core did not answer the command " + name + ".");
    }
    return Promise.resolve(reply).then(readAnswer, function (error) {
      var text = sentenceOf(error);
      if (text.charAt(0) === ANSWER_MARK) return readAnswer(text.slice(1));
      if (text.charAt(0) === REFUSAL_MARK) throw text.slice(1);
      throw text;
    });
  }

  function listen(event, handler) {
    if (typeof event !== "string" || event === "") {
      throw new TypeError("talix.listen needs a non-empty event name.");
    }
    if (typeof handler !== "function") {
      throw new TypeError("talix.listen needs a handler function.");
    }
    // One record per call, so listening twice with the same function gives two
    // independent registrations and each unlisten removes only its own.
    var record = { handler: handler, removed: false };
    var list = listeners.get(event);
    if (!list) {
      list = [];
      listeners.set(event, list);
    }
    list.push(record);
    return function unlisten() {
      record.removed = true;
      var current = listeners.get(event);
      if (!current) return;
      var at = current.indexOf(record);
      if (at === -1) return;
      current.splice(at, 1);
      if (current.length === 0) listeners.delete(event);
    };
  }

  function report(error) {
    if (typeof window.reportError === "function") window.reportError(error);
    else if (window.console) window.console.error(error);
  }

  function emit(event, payload) {
    var list = listeners.get(event);
    if (!list) return;
    // Handlers may listen or unlisten while the event is delivered: it goes to
    // the registrations that existed when it arrived and are still in place.
    var snapshot = list.slice();
    for (var i = 0; i < snapshot.length; i++) {
      if (snapshot[i].removed) continue;
      try {
        snapshot[i].handler(payload, event);
      } catch (error) {
        // One failing handler must not keep the event from the others.
        report(error);
      }
    }
  }

  var talix = Object.freeze({ invoke: invoke, listen: listen });
  Object.defineProperty(window, "talix", { value: talix, enumerable: true });
  Object.defineProperty(window, "__talixEmit", { value: emit });
})();
