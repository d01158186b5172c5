/*
 * The dialogs of SIP accounts: add, edit (which replaces the stored
 * record) and the notice of an update; what they save goes out on
 * /ws_baresip.
 */
import { CONTROL_CHARACTER, PASSWORD_NEEDED, account_password_kept, has_control } from './ui_account_password.js';
import { account_name, add_match, edit_match } from './ui_change_match.js';
import { change_dialog, change_send, change_state, changes_pending } from './ui_changes.js';
import { KEEP_OPEN, ui_dialog, ui_form_dialog } from './ui_dialogs.js';
import { ui_on } from './ui_events.js';
import { ui_field_validate, ui_form_object } from './ui_forms.js';
import { ui_escape_html } from './ui_render.js';
import { SERVICE } from './ui_service.js';
import { tpl } from './ui_templates.js';

/* The fields of an account form refuse a control character (a pasted tab
 * or line break), which the server would refuse. */
function control_check(form, names) {
	for (const n of names) {
		const field = form?.elements.namedItem(n);
		if (!field)
			continue;
		field.setCustomValidity(has_control(field.value) ? CONTROL_CHARACTER : '');
		if (field.classList.contains('is-invalid') || field.classList.contains('is-valid'))
			ui_field_validate(field);
	}
}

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
			const name = account_name(account);
			const earlier = changes_pending('accounts', (c) => c.name === name);
			const held = add_match(change_state('accounts'), account_name, name, earlier);
			change_send('accounts', el, { frames: [account], entry: JSON.stringify(account), held, name });
			return KEEP_OPEN;
		},
	});
	change_dialog(el, 'accounts');
	const form = el.querySelector('#formaddsip');
	/* before the form's own check of the field typed in, which Save adds */
	ui_on(form, 'input', null, () => control_check(form, ['user', 'domain', 'password']));
	control_check(form, ['user', 'domain', 'password']);
	return el;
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
	if (has_control(password.value))
		password.setCustomValidity(CONTROL_CHARACTER);
	else
		password.setCustomValidity(needed && password.value === '' ? PASSWORD_NEEDED : '');
	const marked = password.classList.contains('is-invalid') || password.classList.contains('is-valid');
	if (needed || marked)
		ui_field_validate(password);
}

/* Edits the stored record (or {} when there is none): saving deletes it
 * (a delete marked as an edit's, which the server holds for the add) and
 * sends it again with the form's changes; an empty password keeps the
 * stored one while the account stays the same, and the form asks for one
 * as soon as it does not. Like an add, the dialog waits until the pushed
 * accounts hold the edit and keeps what was typed when it is refused. */
export function account_edit_dialog(record) {
	const el = ui_form_dialog({
		title: 'Edit SIP Account',
		message: tpl('tpl_account_edit', record),
		form_id: 'formeditsip',
		save_class: 'btn-success',
		save: (form) => {
			const changes = ui_form_object(form);
			if (changes.password === '')
				delete changes.password;
			const edited = { ...record, ...changes };
			const frames = [
				{ command: 'deletesip', user: record.user, domain: record.domain, edit: true },
				edited,
			];
			const held = edit_match(change_state('accounts'), account_name,
				account_name(record), account_name(edited));
			change_send('accounts', el, { frames, entry: JSON.stringify(frames), held, name: null });
			return KEEP_OPEN;
		},
	});
	change_dialog(el, 'accounts');
	const form = el.querySelector('#formeditsip');
	const checks = () => {
		control_check(form, ['user', 'domain']);
		account_password_check(form, record);
	};
	/* before the form's own check of the field typed in, which Save adds */
	ui_on(form, 'input', null, checks);
	checks();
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
