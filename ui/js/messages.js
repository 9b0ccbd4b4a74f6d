// Message channel to the native side: every message is the JSON text of one object with
// a "type". Incoming messages are routed to the handlers registered for their type.

const handlers = new Map();

export function on(type, handler) {
  handlers.set(type, handler);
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
  const handler = handlers.get(message.type);
  if (handler) handler(message);
};
