#include "plugin/bridge/BridgeScript.h"

#include <string>

namespace tonewell {

namespace {

// Page to native: one POST per message, chained so they arrive in the order sent. Each
// answer's (empty) body is read to its end: a response dropped unread leaves its load open,
// and the browser then cancels it, so every message showed as a failed request. A refused
// message is said in the console, where nothing else then hides it.
// Native to page: server-sent events whose data is the message text with tab, line feed,
// carriage return, double quote and backslash escaped (an event line cannot hold a line
// break); the unescape below restores the exact text.
constexpr std::string_view kTransport = R"JS((function () {
  'use strict';
  let chain = Promise.resolve();
  function post(text, via) {
    chain = chain.then(function () {
      return fetch('/bridge/send?via=' + via, {
        method: 'POST',
        credentials: 'same-origin',
        cache: 'no-store',
        headers: { 'Content-Type': 'text/plain;charset=utf-8' },
        body: text
      });
    }).then(function (response) {
      return response.arrayBuffer().then(function () {
        if (!response.ok) console.error('page message refused: HTTP ' + response.status);
      });
    }).then(function () {}, function (e) {
      console.error('page message not sent: ' + e);
    });
    return chain;
  }
  function asText(value) {
    if (typeof value === 'string') return value;
    try {
      const text = JSON.stringify(value, null, 2);
      return text === undefined ? '' : text;
    } catch (e) {
      return '';
    }
  }
  const escapes = { t: '\t', n: '\n', r: '\r', '"': '"', '\\': '\\' };
  function unescapeMessage(data) {
    return data.replace(/\\([tnr"\\])/g, function (m, c) { return escapes[c]; });
  }
  window.__JUCE__ = window.__JUCE__ || {};
  window.__JUCE__.backend = {
    emitEvent: function (name, payload) {
      if (name !== 'iplugSendMsg') return;
      const text = asText(payload);
      if (text !== '') post(text, 'event');
    }
  };
  function nativeFunction() {
    return function () {
      if (arguments.length === 0) return Promise.resolve(undefined);
      return post(asText(arguments[0]), 'function').then(function () { return undefined; });
    };
  }
  window.QuillvaneNative = Object.freeze({
    IPlugSendMsg: nativeFunction(),
    postMessage: nativeFunction()
  });
  window.QuillvaneBridge = Object.freeze({ unescapeMessage: unescapeMessage });
  const events = new EventSource('/bridge/events');
  events.onmessage = function (event) {
    if (typeof window.IPlugReceiveData === 'function') {
      window.IPlugReceiveData(unescapeMessage(event.data));
    }
  };
})();
)JS";

} // namespace

std::string_view bridgeScriptText()
{
    static const std::string text = std::string(kTransport) + std::string(kBridgeUserScript) + "\n";
    return text;
}

} // namespace tonewell
