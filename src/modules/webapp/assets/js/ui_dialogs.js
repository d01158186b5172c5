/*
 * Modal dialogs: the stack of open dialogs (the top one is the only one
 * the keyboard and the pointer reach), the dialog itself, and the alert,
 * confirm and one-form dialogs built on it. The dialogs of accounts,
 * calls and contacts are in ui_dialogs_*.js.
 */
import Modal from 'bootstrap/js/src/modal.js';
import Tab from 'bootstrap/js/src/tab.js';
import { ui_on } from './ui_events.js';
import { ui_form_validate } from './ui_forms.js';
import { focus_restore, focus_save, random_id, ui_escape_html } from './ui_render.js';

const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex]';

/* Every dialog that is open or opening, with its own close function. */
const open_dialogs = new Set();

/* The open dialogs in the order they were opened: the last one is on top,
 * drawn above the others, and the only one the keyboard and the pointer
 * reach; the ones below are inert until it closes. */
const dialog_stack = [];
const MODAL_Z = 1055;
const BACKDROP_Z = 1050;
const Z_STEP = 10;
let tab_backward = false;

function dialog_top() {
	return dialog_stack.length ? dialog_stack[dialog_stack.length - 1] : null;
}

/* The element of a dialog that takes the focus when it comes on top. */
function dialog_focus_target(el) {
	const last = el.cor_last_focus;
	if (last && last.isConnected && el.contains(last))
		return last;
	return el.querySelector('[autofocus]') || el;
}

/* Keeps the focus inside the top dialog, as a modal dialog must. */
function dialog_trap_start() {
	if (dialog_trap_start.done)
		return;
	dialog_trap_start.done = true;
	ui_on(document, 'keydown', null, (event) => {
		if (event.key === 'Tab')
			tab_backward = event.shiftKey;
	}, true);
	ui_on(document, 'focusin', null, (event) => {
		const top = dialog_top();
		if (!top || event.target === document || top.contains(event.target))
			return;
		const inside = [...top.querySelectorAll(FOCUSABLE)].filter((e) =>
			!e.disabled && e.getAttribute('tabindex') !== '-1' && e.getClientRects().length);
		const target = inside.length ? inside[tab_backward ? inside.length - 1 : 0] : top;
		target.focus();
	});
}

function dialog_push(el) {
	dialog_trap_start();
	const below = dialog_top();
	if (below) {
		const active = document.activeElement;
		if (active && below.contains(active))
			below.cor_last_focus = active;
	}
	dialog_stack.push(el);
	const depth = dialog_stack.length - 1;
	el.style.zIndex = String(MODAL_Z + Z_STEP * depth);
	for (const other of dialog_stack)
		other.inert = other !== el;
}

/* After a dialog has gone: the one now on top becomes usable again and
 * gets back the focus it had, when the dialog that went was the top one. */
function dialog_pop(el) {
	const i = dialog_stack.indexOf(el);
	if (i < 0)
		return false;
	const was_top = i === dialog_stack.length - 1;
	dialog_stack.splice(i, 1);
	const top = dialog_top();
	if (!top)
		return was_top;
	top.inert = false;
	/* the dialog component takes these away when any dialog hides */
	document.body.classList.add('modal-open');
	if (was_top)
		dialog_focus_target(top).focus();
	return false;
}

/**
 * Opens a modal dialog and returns its element. `message` is HTML; texts
 * from outside must be escaped by the caller (ui_escape_html or a
 * template). `buttons`: {key: {label, className, callback}} in order; a
 * callback that returns exactly false keeps the dialog open. `on_hidden`
 * runs once the dialog has gone, however it was closed.
 */
export function ui_dialog({ title, message, size, buttons, onEscape, on_hidden } = {}) {
	const id = random_id('dialog-');
	const el = document.createElement('div');
	el.id = id;
	el.className = 'modal fade';
	el.setAttribute('role', 'dialog');
	el.setAttribute('tabindex', '-1');

	const box = document.createElement('div');
	box.className = 'modal-dialog modal-dialog-centered modal-dialog-scrollable' + (size === 'large' ? ' modal-lg' : '');
	const content = document.createElement('div');
	content.className = 'modal-content';
	box.append(content);
	el.append(box);

	let ended = false;
	const escape = () => {
		if (ended)
			return;
		ended = true;
		if (typeof onEscape === 'function')
			onEscape();
		close();
	};

	if (title != null && title !== '') {
		const header = document.createElement('div');
		header.className = 'modal-header';
		const h = document.createElement('h2');
		h.className = 'modal-title h5';
		h.id = id + '-title';
		h.textContent = title;
		const x = document.createElement('button');
		x.type = 'button';
		x.className = 'btn-close';
		x.setAttribute('aria-label', 'Close');
		header.append(h, x);
		content.append(header);
		el.setAttribute('aria-labelledby', h.id);
	} else {
		el.setAttribute('aria-labelledby', id + '-body');
	}

	const body = document.createElement('div');
	body.className = 'modal-body dialog-body';
	body.id = id + '-body';
	body.innerHTML = message == null ? '' : message;
	content.append(body);

	/* the footer's buttons and what each does */
	const actions = new Map();
	const keys = buttons ? Object.keys(buttons) : [];
	if (keys.length) {
		const footer = document.createElement('div');
		footer.className = 'modal-footer';
		keys.forEach((key, i) => {
			const spec = buttons[key] || {};
			const b = document.createElement('button');
			b.type = 'button';
			b.className = 'btn ' + (spec.className || (i === keys.length - 1 ? 'btn-primary' : 'btn-secondary'));
			b.textContent = spec.label != null ? spec.label : key;
			actions.set(b, spec);
			footer.append(b);
		});
		content.append(footer);
	}

	ui_on(el, 'click', '.modal-header > .btn-close', escape);
	ui_on(el, 'click', '.modal-footer > button', (event, b) => {
		const spec = actions.get(b);
		if (ended || !spec)
			return;
		const r = typeof spec.callback === 'function' ? spec.callback(event) : undefined;
		if (r === false)
			return;
		ended = true;
		close();
	});
	/* Forms inside a dialog never submit the page. */
	ui_on(el, 'submit', null, (event) => event.preventDefault());
	ui_on(el, 'keydown', null, (event) => {
		if (event.key === 'Escape') {
			event.preventDefault();
			event.stopImmediatePropagation();
			escape();
		}
	});
	/* No "static backdrop" shake: its delayed steps would run on a
	 * dialog that has been closed and disposed of meanwhile. */
	ui_on(el, 'hidePrevented.bs.modal', null, (event) => event.preventDefault());

	const opener = focus_save(document.body);
	/* the focus is placed here, not by the dialog component: at once,
	 * so that no key meant for this dialog reaches the one below it */
	const modal = new Modal(el, { backdrop: 'static', keyboard: false, focus: false });
	let shown = false;
	let hide_pending = false;

	/* Bootstrap ignores hide() while the dialog is still fading in: such a
	 * hide waits for the end of the show. */
	function close() {
		if (shown)
			modal.hide();
		else
			hide_pending = true;
	}
	/* closing from outside: no callback runs any more */
	el.cor_close = () => {
		ended = true;
		close();
	};

	ui_on(el, 'shown.bs.modal', null, () => {
		shown = true;
		if (hide_pending) {
			modal.hide();
			return;
		}
		/* unless the user has already moved on inside it */
		const active = document.activeElement;
		if (dialog_top() === el && !(active !== el && el.contains(active)))
			dialog_focus_target(el).focus();
	});
	ui_on(el, 'hidden.bs.modal', null, () => {
		open_dialogs.delete(el);
		modal.dispose();
		el.remove();
		el.cor_backdrop?.remove();
		if (dialog_pop(el))
			restore_focus(opener);
		if (typeof on_hidden === 'function')
			on_hidden();
	});

	document.body.append(el);
	for (const t of el.querySelectorAll('[data-bs-toggle="tab"]'))
		Tab.getOrCreateInstance(t);
	open_dialogs.add(el);
	dialog_push(el);
	modal.show();
	/* its backdrop was just added last to the body: it goes between this
	 * dialog and the one below */
	const backdrops = document.querySelectorAll('body > .modal-backdrop');
	const backdrop = backdrops[backdrops.length - 1];
	if (backdrop) {
		el.cor_backdrop = backdrop;
		backdrop.style.zIndex = String(BACKDROP_Z + Z_STEP * (dialog_stack.length - 1));
	}
	el.style.display = 'block';
	el.focus();
	return el;
}

/* Gives the focus back to what opened the last dialog, or to the same
 * control rendered anew, or else to a neutral place near it. */
function restore_focus(opener) {
	const active = document.activeElement;
	if (active && active !== document.body && document.contains(active))
		return;
	focus_restore(opener);
}

/* What a form dialog's `save` returns to keep the dialog open (it waits
 * for the server's answer). */
export const KEEP_OPEN = Symbol('keep open');

/* A dialog holding one form, with Cancel and Save: Save validates the form
 * and, when it is valid, hands it to `save` and closes (unless `save`
 * returns KEEP_OPEN); otherwise the dialog stays open with the field
 * messages. */
export function ui_form_dialog({ title, message, form_id, save_class, save }) {
	const el = ui_dialog({
		title,
		message,
		buttons: {
			cancel: { label: 'Cancel' },
			save: {
				label: 'Save',
				className: save_class,
				callback: () => {
					const form = el.querySelector('#' + form_id);
					if (!ui_form_validate(form))
						return false;
					return save(form) !== KEEP_OPEN;
				},
			},
		},
	});
	return el;
}

export function ui_alert({ message, size } = {}) {
	return ui_dialog({ message, size, buttons: { ok: { label: 'OK' } } });
}

export function ui_confirm(text, callback, { on_hidden } = {}) {
	const cb = typeof callback === 'function' ? callback : () => {};
	return ui_dialog({
		message: ui_escape_html(text),
		on_hidden,
		onEscape: () => cb(false),
		buttons: {
			cancel: { label: 'Cancel', callback: () => cb(false) },
			ok: { label: 'OK', className: 'btn-primary', callback: () => cb(true) },
		},
	});
}

/* Closes every open dialog without calling any of its callbacks. */
export function ui_close_dialogs() {
	for (const el of [...open_dialogs])
		el.cor_close();
}

/* Closes one dialog without calling any of its callbacks. */
export function ui_close_dialog(el) {
	if (el && open_dialogs.has(el))
		el.cor_close();
}
