/*
 * Helpers every page module uses: event binding, HTML escaping, modal
 * dialogs, confirm, toasts, forms and the focus-keeping render.
 */
import Modal from 'bootstrap/js/src/modal.js';
import Toast from 'bootstrap/js/src/toast.js';
import Tab from 'bootstrap/js/src/tab.js';

const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex]';
const TOAST_DELAY_MS = 10000;

/* Adds the handler to every element that matches now; elements rendered
 * later are not covered, so modules bind again after each render. */
export function ui_bind(selector, event, handler) {
	for (const el of document.querySelectorAll(selector))
		el.addEventListener(event, handler);
}

export function ui_escape_html(text) {
	const el = document.createElement('div');
	el.textContent = text == null ? '' : String(text);
	return el.innerHTML;
}

function random_id(prefix) {
	let s = '';
	while (s.length < 7)
		s += Math.floor(Math.random() * 36).toString(36);
	return prefix + s;
}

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
	document.addEventListener('keydown', (event) => {
		if (event.key === 'Tab')
			tab_backward = event.shiftKey;
	}, true);
	document.addEventListener('focusin', (event) => {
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
 * callback that returns exactly false keeps the dialog open.
 */
export function ui_dialog({ title, message, size, buttons, onEscape } = {}) {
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
		x.addEventListener('click', escape);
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
			b.addEventListener('click', (event) => {
				if (ended)
					return;
				const r = typeof spec.callback === 'function' ? spec.callback(event) : undefined;
				if (r === false)
					return;
				ended = true;
				close();
			});
			footer.append(b);
		});
		content.append(footer);
	}

	/* Forms inside a dialog never submit the page. */
	el.addEventListener('submit', (event) => event.preventDefault());
	el.addEventListener('keydown', (event) => {
		if (event.key === 'Escape') {
			event.preventDefault();
			event.stopImmediatePropagation();
			escape();
		}
	});
	/* No "static backdrop" shake: its delayed steps would run on a
	 * dialog that has been closed and disposed of meanwhile. */
	el.addEventListener('hidePrevented.bs.modal', (event) => event.preventDefault());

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

	el.addEventListener('shown.bs.modal', () => {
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
	el.addEventListener('hidden.bs.modal', () => {
		open_dialogs.delete(el);
		modal.dispose();
		el.remove();
		el.cor_backdrop?.remove();
		if (dialog_pop(el))
			restore_focus(opener);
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

/* A dialog holding one form, with Cancel and Save: Save validates the form
 * and, when it is valid, hands it to `save` and closes; otherwise the
 * dialog stays open with the field messages. */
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
					save(form);
					return true;
				},
			},
		},
	});
	return el;
}

export function ui_alert({ message, size } = {}) {
	return ui_dialog({ message, size, buttons: { ok: { label: 'OK' } } });
}

export function ui_confirm(text, callback) {
	const cb = typeof callback === 'function' ? callback : () => {};
	return ui_dialog({
		message: ui_escape_html(text),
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

const TOAST_CLASS = {
	error: 'text-bg-danger',
	warn: 'text-bg-warning',
	success: 'text-bg-success',
	info: 'text-bg-info',
};

export function ui_toast(text, type = 'error') {
	let container = document.getElementById('toast-container');
	if (!container) {
		container = document.createElement('div');
		container.id = 'toast-container';
		container.className = 'toast-container position-fixed top-0 end-0 p-2';
		document.body.append(container);
	}
	/* below the header, so that toasts do not cover the navigation */
	const header = document.querySelector('.cor-header');
	const below = header ? Math.max(0, Math.round(header.getBoundingClientRect().bottom)) : 0;
	container.style.setProperty('top', below + 'px', 'important');
	const error = type === 'error';
	const el = document.createElement('div');
	el.className = 'toast align-items-center border-0 ' + (TOAST_CLASS[type] || TOAST_CLASS.info);
	el.setAttribute('role', error ? 'alert' : 'status');
	el.setAttribute('aria-live', error ? 'assertive' : 'polite');
	el.setAttribute('aria-atomic', 'true');
	el.dataset.type = TOAST_CLASS[type] ? type : 'info';

	const row = document.createElement('div');
	row.className = 'd-flex';
	const body = document.createElement('div');
	body.className = 'toast-body fw-bold';
	body.textContent = text == null ? '' : String(text);
	const x = document.createElement('button');
	x.type = 'button';
	x.className = 'btn-close me-2 m-auto';
	x.setAttribute('data-bs-dismiss', 'toast');
	x.setAttribute('aria-label', 'Close');
	row.append(body, x);
	el.append(row);

	container.prepend(el);
	el.addEventListener('hidden.bs.toast', () => {
		Toast.getInstance(el)?.dispose();
		el.remove();
	});
	Toast.getOrCreateInstance(el, { autohide: !error, delay: TOAST_DELAY_MS }).show();
	return el;
}

/* Error and close handlers of the sockets whose failure the user must
 * see: error toasts that stay until closed. */
export function ui_socket_toasts() {
	return {
		on_error: () => ui_toast('Websocket error', 'error'),
		on_close: () => ui_toast('Websocket closed', 'error'),
	};
}

/* The form's fields as an object of texts; a repeated name gives an array. */
export function ui_form_object(form) {
	const obj = {};
	if (!form)
		return obj;
	for (const [name, value] of new FormData(form)) {
		const v = typeof value === 'string' ? value : value.name;
		if (!Object.prototype.hasOwnProperty.call(obj, name))
			obj[name] = v;
		else if (Array.isArray(obj[name]))
			obj[name].push(v);
		else
			obj[name] = [obj[name], v];
	}
	return obj;
}

export function ui_field_validate(field) {
	if (!field || !field.willValidate || field.type === 'hidden')
		return;
	const valid = field.checkValidity();
	field.classList.toggle('is-valid', valid);
	field.classList.toggle('is-invalid', !valid);
	field.setAttribute('aria-invalid', valid ? 'false' : 'true');

	let fb = field.nextElementSibling;
	if (!fb || !fb.classList.contains('invalid-feedback')) {
		fb = document.createElement('div');
		fb.className = 'invalid-feedback';
		field.after(fb);
	}
	if (!fb.id)
		fb.id = (field.id || random_id('field-')) + '-feedback';
	const described = (field.getAttribute('aria-describedby') || '').split(/\s+/).filter(Boolean);
	if (!described.includes(fb.id))
		field.setAttribute('aria-describedby', described.concat(fb.id).join(' '));
	fb.textContent = valid ? '' : field.validationMessage;
}

export function ui_form_validate(form) {
	if (!form)
		return false;
	if (!form.dataset.validating) {
		form.dataset.validating = 'true';
		form.addEventListener('input', (event) => ui_field_validate(event.target));
	}
	for (const field of form.elements)
		ui_field_validate(field);
	return form.checkValidity();
}

/*
 * Focus across renders. A control is known by its id or else by its
 * `data-focus` text (the record or call it belongs to and its role), never
 * by its position: after a render the focus goes back to the same control
 * of the same record, or, when that is gone, to a neutral place around it
 * (an element marked `data-focus-neutral`: a card, a table), else to the
 * tab pane or the view heading it sat in; never to another record's
 * control.
 */
function focus_identity(el) {
	if (!el || el.nodeType !== 1)
		return null;
	if (el.id)
		return { id: el.id };
	const f = el.getAttribute('data-focus');
	return f ? { focus: f } : null;
}

function focus_find(ident) {
	if (!ident)
		return null;
	if (ident.id)
		return document.getElementById(ident.id);
	for (const el of document.querySelectorAll('[data-focus]')) {
		if (el.getAttribute('data-focus') === ident.focus)
			return el;
	}
	return null;
}

function focus_try(el) {
	if (!el || !el.isConnected || typeof el.focus !== 'function')
		return false;
	el.focus();
	return document.activeElement === el;
}

/* What has the focus inside root, and the neutral places around it; null
 * when the focus is elsewhere. */
export function focus_save(root) {
	const active = document.activeElement;
	if (!root || !active || active === root || active === document.body || !root.contains(active))
		return null;
	const chain = [];
	const own = focus_identity(active);
	if (own)
		chain.push(own);
	for (let a = active.parentElement; a && a !== document.body; a = a.parentElement) {
		if (a.hasAttribute('data-focus-neutral')) {
			const ident = focus_identity(a);
			if (ident)
				chain.push(ident);
		}
	}
	const pane = active.closest('[role="tabpanel"][tabindex]');
	if (pane && pane.id)
		chain.push({ id: pane.id });
	const heading = active.closest('.cor-view')?.querySelector('h2[tabindex]');
	if (heading && heading.id)
		chain.push({ id: heading.id });
	return chain;
}

/* Focuses the first of the saved places that is on the page and can take
 * the focus. */
export function focus_restore(chain) {
	if (!chain)
		return false;
	for (const ident of chain) {
		if (focus_try(focus_find(ident)))
			return true;
	}
	return false;
}

/* Replaces the container's HTML and keeps the keyboard focus on the same
 * control (see above). `before_focus`, when given, runs between the two
 * (to open again a menu that holds the control). */
export function ui_render(container, html, before_focus) {
	if (!container)
		return;
	const saved = focus_save(container);
	container.innerHTML = html;
	if (typeof before_focus === 'function')
		before_focus();
	focus_restore(saved);
}

export function ui_on_enter(selector, action) {
	for (const el of document.querySelectorAll(selector)) {
		el.addEventListener('keypress', (event) => {
			if (event.key !== 'Enter')
				return;
			event.preventDefault();
			action(event);
		});
	}
}
