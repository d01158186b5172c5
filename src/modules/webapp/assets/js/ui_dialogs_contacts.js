/*
 * The Add Contact dialog, opened from a call card (with the peer's
 * address) or from the contacts pane; the contact goes out on
 * /ws_contacts, and the dialog closes once the contacts hold it.
 */
import { change_wait } from './ui_changes.js';
import { KEEP_OPEN, ui_form_dialog } from './ui_dialogs.js';
import { ui_on_enter } from './ui_events.js';
import { ui_form_object } from './ui_forms.js';
import { state } from './ui_state.js';
import { tpl } from './ui_templates.js';
import { records, ws_send } from './ui_ws.js';

export function contact_add_dialog(sip, save_class) {
	const el = ui_form_dialog({
		title: 'Add Contact',
		message: tpl('tpl_contact_add', { sip }),
		form_id: 'formaddcontact',
		save_class: save_class + ' btn-formaddcontact',
		/* open until the pushed contacts hold it, or with the reason
		 * when the server refuses it */
		save: (form) => {
			const contact = ui_form_object(form);
			if (!ws_send(state.sockets.contacts, contact))
				return true;
			change_wait('contacts', el, (contacts) => records(contacts).some(({ record }) =>
				record.name === contact.name && record.sip === contact.sip));
			return KEEP_OPEN;
		},
	});
	const save = el.querySelector('.btn-formaddcontact');
	ui_on_enter(el, '#formaddcontact-name, #formaddcontact-sip', () => save.click());
	return el;
}
