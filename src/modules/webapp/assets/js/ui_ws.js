/*
 * The page's websockets: one JSON object per text message each way (the
 * meter line excepted). Sockets are never reopened.
 */
import { state } from './ui_state.js';

/* Opens ws://<page host><path>. `json` handlers get the parsed object (a
 * message that does not parse is dropped); `text` handlers the raw text;
 * `on_error` and `on_close` run on the socket's error and close. */
export function ws_open(path, { json, text, on_error, on_close } = {}) {
	const ws = new WebSocket('ws://' + state.host + path);
	ws.addEventListener('message', (event) => {
		if (typeof event.data !== 'string')
			return;
		if (text) {
			text(event.data);
			return;
		}
		let msg;
		try {
			msg = JSON.parse(event.data);
		} catch {
			return;
		}
		if (json)
			json(msg);
	});
	if (on_error)
		ws.addEventListener('error', on_error);
	if (on_close)
		ws.addEventListener('close', on_close);
	return ws;
}

/* Sends the object JSON-encoded; nothing when the socket is not open. */
export function ws_send(ws, obj) {
	if (!ws || ws.readyState !== WebSocket.OPEN)
		return false;
	ws.send(JSON.stringify(obj));
	return true;
}

/* A plain object (the shape of every state object and notice). */
export function is_object(v) {
	return v !== null && typeof v === 'object' && !Array.isArray(v);
}

/* The records of a collection keyed "0" to "99", in ascending key order,
 * each as {key, ...record}; entries that are not objects are left out. */
export function records(obj) {
	if (!is_object(obj))
		return [];
	return Object.keys(obj)
		.filter((k) => is_object(obj[k]))
		.sort((a, b) => Number(a) - Number(b))
		.map((k) => ({ key: k, record: obj[k] }));
}

/* The last record of the collection (in the order of records()) that
 * `pred` accepts, or null. */
export function record_last(obj, pred) {
	let found = null;
	for (const { record } of records(obj)) {
		if (pred(record))
			found = record;
	}
	return found;
}
