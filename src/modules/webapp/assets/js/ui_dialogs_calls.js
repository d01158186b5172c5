/*
 * The dialogs that belong to a call: the question whether to accept an
 * incoming call (one at a time, oldest first) and the DTMF keyboard. They
 * answer on /ws_calls, and they close, without answering, when the call
 * they belong to stops ringing or ends.
 */
import { ui_close_dialog, ui_confirm, ui_dialog } from './ui_dialogs.js';
import { ui_on } from './ui_events.js';
import { state } from './ui_state.js';
import { tpl } from './ui_templates.js';
import { ws_send } from './ui_ws.js';

/* Incoming-call questions, oldest first: the first one is shown, the
 * others wait their turn ({key, peer, el}; el only while shown). */
const questions = [];
/* The DTMF keyboards that are open, by the key of their call. */
const call_dialogs = new Map();

function waiting_text(n) {
	if (n <= 0)
		return '';
	return n === 1 ? '1 more caller waiting' : n + ' more callers waiting';
}

/* Shows on the open question how many callers wait behind it. */
function questions_waiting_update() {
	const q = questions[0];
	if (!q || !q.el)
		return;
	const line = q.el.querySelector('.cor-waiting');
	const text = waiting_text(questions.length - 1);
	if (line && line.textContent !== text)
		line.textContent = text;
}

/* Opens the question of the oldest ringing caller when none is open. */
function questions_next() {
	const q = questions[0];
	if (!q || q.el)
		return;
	q.el = ui_confirm("Incoming call from '" + q.peer + "', accept?", (ok) => {
		ws_send(state.sockets.calls, { command: ok ? 'accept' : 'hangup', key: q.key });
	}, {
		on_hidden: () => {
			const i = questions.indexOf(q);
			if (i >= 0)
				questions.splice(i, 1);
			questions_next();
		},
	});
	const line = document.createElement('p');
	line.className = 'cor-waiting mt-2 mb-0';
	line.setAttribute('aria-live', 'polite');
	q.el.querySelector('.dialog-body')?.append(line);
	questions_waiting_update();
}

/* Asks whether to accept the call of this key, after the questions of the
 * callers that rang before. */
export function incoming_ask(key, peer) {
	questions.push({ key, peer, el: null });
	questions_next();
	questions_waiting_update();
}

/* Closes, without answering, the questions of calls that no longer ring
 * and the DTMF keyboards of calls that ended; `calls` holds the entries
 * of the last calls object by key. */
export function call_dialogs_close(calls) {
	for (const q of [...questions]) {
		const e = calls.get(String(q.key));
		if (e && e.state === 'Incoming')
			continue;
		if (q.el) {
			ui_close_dialog(q.el);
		} else {
			questions.splice(questions.indexOf(q), 1);
		}
	}
	questions_waiting_update();
	for (const [key, set] of call_dialogs) {
		if (calls.has(key))
			continue;
		for (const el of set)
			ui_close_dialog(el);
	}
}

export function dtmf_dialog(key) {
	const k = String(key);
	const el = ui_dialog({
		title: 'DTMF Keyboard',
		message: tpl('tpl_dtmf_keyboard', {}),
		buttons: { cancel: { label: 'Cancel' } },
		on_hidden: () => {
			const set = call_dialogs.get(k);
			set?.delete(el);
			if (set && !set.size)
				call_dialogs.delete(k);
		},
	});
	ui_on(el, 'click', '.btn-dtmf', (event, b) => {
		ws_send(state.sockets.calls, { command: 'dtmf', tone: b.textContent.trim(), key });
	});
	if (!call_dialogs.has(k))
		call_dialogs.set(k, new Set());
	call_dialogs.get(k).add(el);
}
