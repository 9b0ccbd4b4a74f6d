#pragma once

// The script the page loads before its own modules: it defines window.IPlugSendMsg (and
// the event channel behind it), native-function style entries "IPlugSendMsg" and
// "postMessage", and delivers each native message to window.IPlugReceiveData.
//
// Any thread; no allocation (static text).

#include <string_view>

namespace tonewell {

// The page-side definition of IPlugSendMsg, unchanged from the embedded-browser contract:
// strings go as they are, other values as their JSON text, an empty string when that throws.
inline constexpr std::string_view kBridgeUserScript =
    "window.IPlugSendMsg = function(payload) {  try {    const data = (typeof payload === 'string') ? payload : "
    "JSON.stringify(payload);    window.__JUCE__.backend.emitEvent('iplugSendMsg', data);  } catch (e) {    "
    "window.__JUCE__.backend.emitEvent('iplugSendMsg', '');  }};";

// The whole script served to the page: the transport, then kBridgeUserScript.
std::string_view bridgeScriptText();

} // namespace tonewell
