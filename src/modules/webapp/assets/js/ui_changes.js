/*
 * The changes a dialog sends (an added contact, an added or edited
 * account) and what becomes of them. The dialog stays open, with what
 * was typed, until the pushed state holds the change; on the way it says
 * what happens:
 *
 *   not sent     no connection to the plug-in: nothing went out
 *   waiting      Save reads "Saving..." and takes no click (it keeps the
 *                focus, so Escape still cancels); after STILL_WAITING_MS
 *                a status says the plug-in has not answered yet and the
 *                user may leave (the change may still be made)
 *   refused      the server's reason ({"callback": "REFUSED"}, sent to
 *                the page that asked only)
 *   closed       the socket closed before the answer: the change may or
 *                may not have been stored
 *   not stored   the change was made but its store's file could not be
 *                written ({"callback": "NOTSTORED"}, which comes before
 *                the push): the dialog says so and closes once a save
 *                succeeds again ({"callback": "STORED"})
 *
 * A change stays on its way after its dialog is cancelled, until a push
 * holds it, a refusal answers it or its socket closes: a second Save of
 * the same entry meanwhile sends nothing and waits for the first.
 * Failed saves show one notice per store, replaced by the next and taken
 * away once the store is written again.
 */
import { ui_close_dialog } from './ui_dialogs.js';
import { ui_toast, ui_toast_close } from './ui_toasts.js';
import { state } from './ui_state.js';
import { ws_send } from './ui_ws.js';

/* How long a dialog waits before it says that no answer came yet. */
export const STILL_WAITING_MS = 5000;

export const TEXTS = {
	not_sent: 'Not saved: there is no connection to the plug-in. What you typed is still here; ' +
		'reload the page once the plug-in runs again.',
	closed: 'The connection to the plug-in closed before it answered: the change may not have been stored. ' +
		'What you typed is still here.',
	still_waiting: 'The plug-in has not answered yet. You can keep waiting, or Cancel: ' +
		'the change may still be made when it answers.',
	saving: 'Saving...',
	save: 'Save',
	close: 'Close',
};

/* The socket of each kind of state. */
const SOCKETS = { contacts: 'contacts', accounts: 'baresip' };

/* Changes sent and not answered yet, oldest first: {kind, entry, held,
 * name, el} (el: the dialog that waits for it last). */
const pending = [];

/* Per kind: the last state pushed, and the text of the failed save its
 * store is in (null while it stores). */
const last_state = new Map();
const store_failed = new Map();
const store_notice = new Map();

/* The last state pushed on the socket of `kind` ({} before the first). */
export function change_state(kind) {
	return last_state.get(kind) ?? {};
}

/* How many changes of this kind are on their way for which `pred` holds. */
export function changes_pending(kind, pred) {
	return pending.filter((c) => c.kind === kind && pred(c)).length;
}

function buttons(el) {
	const footer = el.querySelector('.modal-footer');
	return {
		save: footer?.querySelector('button:last-child'),
		cancel: footer?.querySelector('button:first-child'),
	};
}

function status_box(el, cls, look, role) {
	let box = el.querySelector('.' + cls);
	if (!box) {
		box = document.createElement('div');
		box.className = cls + ' alert ' + look;
		box.setAttribute('role', role);
		el.querySelector('.dialog-body').prepend(box);
	}
	return box;
}

function still_waiting_clear(el) {
	el.querySelector('.cor-still-waiting')?.remove();
}

/* The dialog waits for its change: Save keeps the focus it may have (a
 * disabled button would drop it to the page) but takes no click. */
function dialog_waiting(el, change) {
	el.cor_change = change;
	el.querySelector('.cor-refusal')?.remove();
	el.dataset.change = 'waiting';
	const { save } = buttons(el);
	if (save) {
		save.setAttribute('aria-disabled', 'true');
		save.textContent = TEXTS.saving;
	}
	clearTimeout(el.cor_still_timer);
	el.cor_still_timer = setTimeout(() => {
		if (el.cor_change !== change || !el.isConnected)
			return;
		el.dataset.change = 'still-waiting';
		const box = status_box(el, 'cor-still-waiting', 'alert-warning', 'status');
		box.textContent = TEXTS.still_waiting;
	}, STILL_WAITING_MS);
}

/* The dialog's wait is over without the change held: the reason shows,
 * read out as an alert, and Save works again on what was typed. */
function dialog_failed(el, text, why) {
	el.cor_change = null;
	clearTimeout(el.cor_still_timer);
	still_waiting_clear(el);
	el.dataset.change = why;
	status_box(el, 'cor-refusal', 'alert-danger', 'alert').textContent = text;
	const { save } = buttons(el);
	if (save) {
		save.removeAttribute('aria-disabled');
		save.textContent = TEXTS.save;
	}
}

/* The change is made but not stored: nothing is left to save; the dialog
 * says so until the store is written again or the user closes it. */
function dialog_not_stored(el, text) {
	el.cor_change = null;
	el.cor_not_stored = true;
	clearTimeout(el.cor_still_timer);
	still_waiting_clear(el);
	el.dataset.change = 'not-stored';
	status_box(el, 'cor-refusal', 'alert-danger', 'alert').textContent = text;
	const { save, cancel } = buttons(el);
	if (save && cancel) {
		if (document.activeElement === save)
			cancel.focus();
		save.hidden = true;
		cancel.textContent = TEXTS.close;
	}
}

/* Whether the dialog's Save must not act (its change is on its way). */
export function change_busy(el) {
	return Boolean(el.cor_change) || Boolean(el.cor_not_stored);
}

/*
 * The dialog el sends a change of `kind` ("contacts", "accounts"): the
 * frames, in order, on that kind's socket. `entry` is the change as text
 * (two Saves of the same entry give the same text); `held(pushed)` tells
 * whether a pushed state holds it (see ui_change_match.js); `name` names
 * the record it adds, for changes_pending.
 */
export function change_send(kind, el, { frames, entry, held, name }) {
	if (change_busy(el))
		return;
	const same = pending.find((c) => c.kind === kind && c.entry === entry);
	if (same) {
		/* already on its way: this dialog waits for that one */
		same.el = el;
		dialog_waiting(el, same);
		return;
	}
	const ws = state.sockets[SOCKETS[kind]];
	if (!ws || ws.readyState !== WebSocket.OPEN) {
		dialog_failed(el, TEXTS.not_sent, 'not-sent');
		return;
	}
	for (const f of frames)
		ws_send(ws, f);
	const change = { kind, entry, held, name, el };
	pending.push(change);
	dialog_waiting(el, change);
}

function change_done(change) {
	pending.splice(pending.indexOf(change), 1);
	const el = change.el;
	if (!el || el.cor_change !== change || !el.isConnected)
		return;
	const failed = store_failed.get(change.kind);
	if (failed) {
		dialog_not_stored(el, failed);
		return;
	}
	el.cor_change = null;
	clearTimeout(el.cor_still_timer);
	ui_close_dialog(el);
}

function notice_show(kind, text) {
	const toast = store_notice.get(kind);
	if (toast?.isConnected) {
		toast.querySelector('.toast-body').textContent = text;
		return;
	}
	store_notice.set(kind, ui_toast(text, 'error'));
}

/* A store written again: its notice goes, and the dialogs that said
 * their change was not stored close as done. */
function stored(kind) {
	store_failed.delete(kind);
	const toast = store_notice.get(kind);
	store_notice.delete(kind);
	if (toast?.isConnected)
		ui_toast_close(toast);
	for (const el of document.querySelectorAll('.modal')) {
		if (el.cor_not_stored && el.cor_kind === kind)
			ui_close_dialog(el);
	}
}

/* A message on the socket `kind`: true when it was one of the notices
 * (and has been dealt with), false for a state object. */
export function change_notice(kind, msg) {
	const text = msg.message == null ? '' : String(msg.message);
	if (msg.callback === 'REFUSED') {
		/* the server answers in order: the oldest change of the kind */
		const change = pending.find((c) => c.kind === kind);
		if (change)
			pending.splice(pending.indexOf(change), 1);
		const el = change?.el;
		if (el && el.cor_change === change && el.isConnected)
			dialog_failed(el, text, 'refused');
		else
			ui_toast(text, 'warn');
		return true;
	}
	if (msg.callback === 'NOTSTORED') {
		store_failed.set(kind, text);
		notice_show(kind, text);
		return true;
	}
	if (msg.callback === 'STORED') {
		stored(kind);
		return true;
	}
	return false;
}

/* A state pushed on the socket `kind`: the changes it holds are done. */
export function change_pushed(kind, pushed) {
	last_state.set(kind, pushed);
	for (const change of pending.filter((c) => c.kind === kind)) {
		if (change.held(pushed))
			change_done(change);
	}
}

/* The socket of `kind` closed: no answer comes any more. */
export function change_closed(kind) {
	for (const change of pending.filter((c) => c.kind === kind)) {
		pending.splice(pending.indexOf(change), 1);
		const el = change.el;
		if (el && el.cor_change === change && el.isConnected)
			dialog_failed(el, TEXTS.closed, 'closed');
	}
}

/* Marks a dialog as one that sends changes of `kind`. */
export function change_dialog(el, kind) {
	el.cor_kind = kind;
	return el;
}
