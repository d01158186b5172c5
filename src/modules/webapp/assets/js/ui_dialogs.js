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

	const opener = document.activeElement;
	const opener_id = opener && opener.id;
	const modal = new Modal(el, { backdrop: 'static', keyboard: false, focus: true });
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
		const auto = el.querySelector('[autofocus]');
		if (auto)
			auto.focus();
	});
	el.addEventListener('hidden.bs.modal', () => {
		open_dialogs.delete(el);
		modal.dispose();
		el.remove();
		restore_focus(opener, opener_id);
	});

	document.body.append(el);
	for (const t of el.querySelectorAll('[data-bs-toggle="tab"]'))
		Tab.getOrCreateInstance(t);
	open_dialogs.add(el);
	modal.show();
	return el;
}

/* Gives the focus back to what opened the dialog (or what now has its id);
 * while another dialog stays open, the focus stays inside that one. */
function restore_focus(opener, opener_id) {
	const active = document.activeElement;
	if (active && active !== document.body && document.contains(active))
		return;
	let target = opener && document.contains(opener) ? opener : null;
	if (!target && opener_id)
		target = document.getElementById(opener_id);
	const other = document.querySelector('.modal.show');
	if (other && !(target && other.contains(target)))
		target = other;
	if (target && typeof target.focus === 'function')
		target.focus();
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

/* Replaces the container's HTML and keeps the keyboard focus: on the
 * element with the same id, or else at the same place among the
 * container's focusable elements. */
export function ui_render(container, html) {
	if (!container)
		return;
	const active = document.activeElement;
	let had_focus = false;
	let id = '';
	let index = -1;
	if (active && active !== container && container.contains(active)) {
		index = [...container.querySelectorAll(FOCUSABLE)].indexOf(active);
		if (index >= 0) {
			had_focus = true;
			id = active.id;
		}
	}
	container.innerHTML = html;
	if (!had_focus)
		return;
	let target = id ? document.getElementById(id) : null;
	if (!target)
		target = container.querySelectorAll(FOCUSABLE)[index] || null;
	if (target)
		target.focus();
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
