/*
 * The dialogs of SIP accounts: add, edit (which replaces the stored
 * record) and the notice of an update; what they save goes out on
 * /ws_baresip.
 */
import { PASSWORD_NEEDED, account_password_kept } from './ui_account_password.js';
import { change_wait } from './ui_changes.js';
import { KEEP_OPEN, ui_dialog, ui_form_dialog } from './ui_dialogs.js';
import { ui_on } from './ui_events.js';
import { ui_field_validate, ui_form_object } from './ui_forms.js';
import { ui_escape_html } from './ui_render.js';
import { SERVICE } from './ui_service.js';
import { state } from './ui_state.js';
import { tpl } from './ui_templates.js';
import { records, ws_send } from './ui_ws.js';

export function account_add_dialog() {
	const el = ui_form_dialog({
		title: 'Add SIP Account',
		message: tpl('tpl_account_add', {}),
		form_id: 'formaddsip',
		save_class: 'btn-success',
		/* open until the pushed accounts hold it, or with the reason
		 * when the server refuses it */
		save: (form) => {
			const account = ui_form_object(form);
			if (!ws_send(state.sockets.baresip, account))
				return true;
			change_wait('accounts', el, (accounts) => records(accounts).some(({ record }) =>
				record.user === account.user && record.domain === account.domain));
			return KEEP_OPEN;
		},
	});
}

/* The edit form asks for the password while its changes would leave the
 * stored one behind: a field message on the password, and Save refused
 * until one is typed. */
function account_password_check(form, record) {
	const password = form?.elements.namedItem('password');
	if (!password)
		return;
	const changes = ui_form_object(form);
	delete changes.password;
	const needed = !account_password_kept(record, changes);
	password.required = needed;
	password.setCustomValidity(needed && password.value === '' ? PASSWORD_NEEDED : '');
	const marked = password.classList.contains('is-invalid') || password.classList.contains('is-valid');
	if (needed || marked)
		ui_field_validate(password);
}

/* Edits the stored record (or {} when there is none): saving deletes it
 * and sends it again with the form's changes; an empty password keeps the
 * stored one while the account stays the same, and the form asks for one
 * as soon as it does not. */
export function account_edit_dialog(record) {
	const el = ui_form_dialog({
		title: 'Edit SIP Account',
		message: tpl('tpl_account_edit', record),
		form_id: 'formeditsip',
		save_class: 'btn-success',
		save: (form) => {
			const ws = state.sockets.baresip;
			ws_send(ws, { command: 'deletesip', user: record.user, domain: record.domain });
			const changes = ui_form_object(form);
			if (changes.password === '')
				delete changes.password;
			ws_send(ws, { ...record, ...changes });
		},
	});
	const form = el.querySelector('#formeditsip');
	/* before the form's own check of the field typed in, which Save adds */
	ui_on(form, 'input', null, () => account_password_check(form, record));
	account_password_check(form, record);
	return el;
}

export function update_dialog(version) {
	ui_dialog({
		title: 'Update available',
		message: 'Please update to ' + ui_escape_html(version),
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
