/*
 * SIP accounts: /ws_baresip carries the accounts object and the update
 * notice; the accounts pane adds, edits and deletes accounts, and the
 * tracks view shows the user's service ID.
 */
import { change_closed, change_notice, change_pushed } from './ui_changes.js';
import { account_add_dialog, account_edit_dialog, update_dialog } from './ui_dialogs_accounts.js';
import { ui_on } from './ui_events.js';
import { ui_render } from './ui_render.js';
import { state } from './ui_state.js';
import { ui_socket_toasts, ui_toast } from './ui_toasts.js';
import { tpl } from './ui_templates.js';
import { SERVICE } from './ui_service.js';
import { is_object, record_last, records, ws_open, ws_send } from './ui_ws.js';
import { account_options_set, idle_tracks_bind, ws_baresip_uag_fill } from './ui_idle_tracks.js';

let accounts_received = {};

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
}

/* The stored record with this user and domain (the last one), or {}. */
function account_find(user, domain) {
	return record_last(accounts_received, (r) => r.domain === domain && r.user === user) ?? {};
}

/* Binds the pane's buttons once, on the pane, so that a render needs no
 * binding of its own. */
function accounts_bind() {
	const pane = document.getElementById('accounts');
	ui_on(pane, 'click', '#buttonaddsip', account_add_dialog);
	ui_on(pane, 'click', '.deletesip', (event, b) => {
		ws_send(state.sockets.baresip, {
			command: 'deletesip',
			user: b.getAttribute('data-user'),
			domain: b.getAttribute('data-domain'),
		});
	});
	ui_on(pane, 'click', '.editsip', (event, b) => {
		account_edit_dialog(account_find(b.getAttribute('data-user'), b.getAttribute('data-domain')));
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
	const ws = ws_open('/ws_baresip', {
		...ui_socket_toasts(),
		/* a change waiting for its answer gets none now */
		on_close: () => {
			ui_socket_toasts().on_close();
			change_closed('accounts');
		},
		json: (msg) => {
			if (!is_object(msg))
				return;
			if (msg.callback === 'UPDATE')
				update_dialog(msg.version);
			else if (!change_notice('accounts', msg)) {
				on_accounts(msg);
				change_pushed('accounts', msg);
			}
		},
	});
	state.sockets.baresip = ws;
	idle_tracks_bind();
	ui_on('#view-tracks', 'click', '#btn-copy-id', copy_id);
	accounts_bind();
	return ws;
}
