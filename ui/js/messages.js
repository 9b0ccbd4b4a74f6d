// Message channel to the native side: every message is the JSON text of one object with
// a "type". Incoming messages go to every handler registered for their type, in order.

const handlers = new Map();

export function on(type, handler) {
  if (!handlers.has(type)) handlers.set(type, []);
  handlers.get(type).push(handler);
}

export function send(message) {
  if (typeof window.IPlugSendMsg === 'function') {
    window.IPlugSendMsg(message);
  }
}

window.IPlugReceiveData = function (text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch (e) {
    console.warn('dropped a message that is not JSON', e);
    return;
  }
  if (!message || typeof message.type !== 'string') return;
  for (const handler of handlers.get(message.type) || []) {
    try {
      handler(message);
    } catch (e) {
      // The other handlers still run; the fault is reported as the page's own error.
      setTimeout(() => { throw e; });
    }
  }
};
