/*
 * Changes that did not go as the page asked. The server answers a change
 * it refuses with the notice {"callback": "REFUSED", "message": reason}
 * and a change it made but could not store with {"callback": "NOTSTORED",
 * "message": text}, on the socket of the state concerned (contacts,
 * accounts, options). A dialog that sent a change stays open until a push
 * shows the change made; a refusal shows its reason in that dialog, which
 * keeps what was typed.
 */
import { ui_close_dialog } from './ui_dialogs.js';
import { ui_toast } from './ui_toasts.js';

/* per socket: the dialog waiting for its change, and how a push shows it */
const waiting = new Map();

function dialog_save_button(el) {
	return el.querySelector('.modal-footer > button:last-child');
}

/* The dialog el sent a change on the socket `kind`; done(state) tells
 * whether a pushed state holds it. Save stays off while it waits. */
export function change_wait(kind, el, done) {
	waiting.set(kind, { el, done });
	const save = dialog_save_button(el);
	if (save)
		save.disabled = true;
}

function refusal_show(el, text) {
	const body = el.querySelector('.dialog-body');
	let box = el.querySelector('.cor-refusal');
	if (!box) {
		box = document.createElement('div');
		box.className = 'alert alert-danger cor-refusal';
		box.setAttribute('role', 'alert');
		body.prepend(box);
	}
	box.textContent = text;
	const save = dialog_save_button(el);
	if (save)
		save.disabled = false;
}

/* A message on the socket `kind`: true when it was one of the notices
 * (and has been shown), false for a state object. */
export function change_notice(kind, msg) {
	const text = msg.message == null ? '' : String(msg.message);
	if (msg.callback === 'REFUSED') {
		const w = waiting.get(kind);
		waiting.delete(kind);
		if (w && w.el.isConnected)
			refusal_show(w.el, text);
		else
			ui_toast(text, 'warn');
		return true;
	}
	if (msg.callback === 'NOTSTORED') {
		ui_toast(text, 'error');
		return true;
	}
	return false;
}

/* A state pushed on the socket `kind`: the dialog waiting for a change
 * closes once the state holds it. */
export function change_pushed(kind, pushed) {
	const w = waiting.get(kind);
	if (!w)
		return;
	if (!w.el.isConnected) {
		waiting.delete(kind);
		return;
	}
	if (w.done(pushed)) {
		waiting.delete(kind);
		ui_close_dialog(w.el);
	}
}
