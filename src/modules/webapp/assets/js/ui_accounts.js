/*
 * SIP accounts: /ws_baresip carries the accounts object and the update
 * notice; the accounts pane adds, edits and deletes accounts, and the
 * tracks view shows the user's service ID.
 */
import {
	ui_bind, ui_dialog, ui_escape_html, ui_form_dialog, ui_form_object,
	ui_render, ui_socket_toasts, ui_toast,
} from './ui_dialogs.js';
import { tpl } from './ui_templates.js';
import { SERVICE } from './ui_service.js';
import { is_object, record_last, records, ws_open, ws_send } from './ui_ws.js';
import { newcall_bind } from './ui_calls.js';
import { account_options_set, idle_tracks_bind, ws_baresip_uag_fill } from './ui_idle_tracks.js';

let ws_baresip = null;
let accounts_received = {};

const get_ws = () => ws_baresip;

/* An account's address of record, user@domain. */
function account_aor(record) {
	return String(record.user ?? '') + '@' + String(record.domain ?? '');
}

/* The accounts as template rows, in ascending key order. */
export function account_rows(accounts) {
	return records(accounts).map(({ key, record }) => ({
		...record,
		key,
		aor: account_aor(record),
		online: record.status === true,
		current: record.current === true,
	}));
}

/* The last record on the service's own SIP domain, or null. */
export function service_account(accounts) {
	return record_last(accounts, (r) => r.domain === SERVICE.sip_domain);
}

function sipid_update(accounts) {
	const rec = service_account(accounts);
	if (!rec)
		return;
	const online = rec.status === true;
	const t = online ? 'Online' : 'Offline';
	const id = document.getElementById('sipid');
	if (id)
		id.textContent = account_aor(rec);
	const dot = document.getElementById('sipdot');
	if (dot) {
		dot.classList.toggle('cor-dot-online', online);
		dot.title = t;
	}
	const status = document.getElementById('sipstatus');
	if (status && status.textContent !== t)
		status.textContent = t;
	for (const line of document.querySelectorAll('.cor-id'))
		line.classList.remove('d-none');
}

function on_accounts(accounts) {
	accounts_received = accounts;
	const rows = account_rows(accounts);
	ui_render(document.getElementById('accounts'), tpl('tpl_accounts', { accounts: rows }));

	const options = tpl('tpl_account_options', { accounts: rows });
	const select = document.getElementById('current_uag');
	if (select) {
		ui_render(select, options);
		if (select.options.length > 1)
			select.classList.remove('d-none');
	}
	account_options_set(options);
	ws_baresip_uag_fill();
	sipid_update(accounts);
	accounts_bind_handlers();
}

function on_update(msg) {
	ui_dialog({
		title: 'Update available',
		message: 'Please update to ' + ui_escape_html(msg.version),
		buttons: {
			cancel: { label: 'Cancel' },
			download: {
				label: 'Download',
				className: 'btn-success',
				callback: () => {
					window.open(SERVICE.install_url, '_blank', 'noopener');
					return false;
				},
			},
		},
	});
}

/* The stored record with this user and domain (the last one), or {}. */
function account_find(user, domain) {
	return record_last(accounts_received, (r) => r.domain === domain && r.user === user) ?? {};
}

function account_add_dialog() {
	ui_form_dialog({
		title: 'Add SIP Account',
		message: tpl('tpl_account_add', {}),
		form_id: 'formaddsip',
		save_class: 'btn-success',
		save: (form) => ws_send(ws_baresip, ui_form_object(form)),
	});
}

function account_edit_dialog(user, domain) {
	const record = account_find(user, domain);
	ui_form_dialog({
		title: 'Edit SIP Account',
		message: tpl('tpl_account_edit', record),
		form_id: 'formeditsip',
		save_class: 'btn-success',
		save: (form) => {
			ws_send(ws_baresip, { command: 'deletesip', user: record.user, domain: record.domain });
			const changes = ui_form_object(form);
			if (changes.password === '')
				delete changes.password;
			ws_send(ws_baresip, { ...record, ...changes });
		},
	});
}

export function accounts_bind_handlers() {
	ui_bind('#buttonaddsip', 'click', account_add_dialog);
	ui_bind('#accounts .deletesip', 'click', (event) => {
		const b = event.currentTarget;
		ws_send(ws_baresip, {
			command: 'deletesip',
			user: b.getAttribute('data-user'),
			domain: b.getAttribute('data-domain'),
		});
	});
	ui_bind('#accounts .editsip', 'click', (event) => {
		const b = event.currentTarget;
		account_edit_dialog(b.getAttribute('data-user'), b.getAttribute('data-domain'));
	});
}

function copy_id() {
	const id = document.getElementById('sipid');
	const text = id ? id.textContent : '';
	if (!text)
		return;
	if (!navigator.clipboard || typeof navigator.clipboard.writeText !== 'function') {
		ui_toast('Copy is not supported, please select the ID', 'warn');
		return;
	}
	navigator.clipboard.writeText(text).then(
		() => ui_toast('Copied ' + text, 'success'),
		() => ui_toast('Could not copy the ID', 'warn'));
}

export function ws_baresip_init() {
	ws_baresip = ws_open('/ws_baresip', {
		...ui_socket_toasts(),
		json: (msg) => {
			if (!is_object(msg))
				return;
			if (msg.callback === 'UPDATE')
				on_update(msg);
			else
				on_accounts(msg);
		},
	});
	newcall_bind(get_ws);
	idle_tracks_bind(get_ws);
	document.getElementById('btn-copy-id')?.addEventListener('click', copy_id);
	accounts_bind_handlers();
	return ws_baresip;
}
