/*
 * The Add Contact dialog, opened from a call card (with the peer's
 * address) or from the contacts pane; the contact goes out on
 * /ws_contacts.
 */
import { ui_form_dialog } from './ui_dialogs.js';
import { ui_on_enter } from './ui_events.js';
import { ui_form_object } from './ui_forms.js';
import { state } from './ui_state.js';
import { tpl } from './ui_templates.js';
import { ws_send } from './ui_ws.js';

export function contact_add_dialog(sip, save_class) {
	const el = ui_form_dialog({
		title: 'Add Contact',
		message: tpl('tpl_contact_add', { sip }),
		form_id: 'formaddcontact',
		save_class: save_class + ' btn-formaddcontact',
		save: (form) => ws_send(state.sockets.contacts, ui_form_object(form)),
	});
	const save = el.querySelector('.btn-formaddcontact');
	ui_on_enter(el, '#formaddcontact-name, #formaddcontact-sip', () => save.click());
	return el;
}
