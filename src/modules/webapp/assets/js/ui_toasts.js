/*
 * Toasts: short notices, newest first, in their own region at the bottom
 * of the window, below the page's scrolled area (see .cor-toasts): they
 * never cover a card. Error toasts stay until closed.
 */
import Toast from 'bootstrap/js/src/toast.js';
import { ui_on } from './ui_events.js';

const TOAST_DELAY_MS = 10000;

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
		container.className = 'toast-container cor-toasts';
		document.body.append(container);
		ui_on(container, 'hidden.bs.toast', '.toast', (event, toast) => {
			if (event.target !== toast)
				return;
			Toast.getInstance(toast)?.dispose();
			toast.remove();
		});
	}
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
	Toast.getOrCreateInstance(el, { autohide: !error, delay: TOAST_DELAY_MS }).show();
	return el;
}

/* Takes a toast away (as its close button does). */
export function ui_toast_close(el) {
	Toast.getInstance(el)?.hide();
}

/* Error and close handlers of the sockets whose failure the user must
 * see: error toasts that stay until closed. */
export function ui_socket_toasts() {
	return {
		on_error: () => ui_toast('Websocket error', 'error'),
		on_close: () => ui_toast('Websocket closed', 'error'),
	};
}
