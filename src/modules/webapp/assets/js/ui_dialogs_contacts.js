/*
 * The Add Contact dialog, opened from a call card (with the peer's
 * address) or from the contacts pane; the contact goes out on
 * /ws_contacts, and the dialog closes once the contacts hold it (see
 * ui_changes.js for what it says meanwhile).
 */
import { add_match, contact_name } from './ui_change_match.js';
import { change_dialog, change_send, change_state, changes_pending } from './ui_changes.js';
import { KEEP_OPEN, ui_form_dialog } from './ui_dialogs.js';
import { ui_on_enter } from './ui_events.js';
import { ui_form_object } from './ui_forms.js';
import { tpl } from './ui_templates.js';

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
			const name = contact_name(contact);
			const earlier = changes_pending('contacts', (c) => c.name === name);
			const held = add_match(change_state('contacts'), contact_name, name, earlier);
			change_send('contacts', el, { frames: [contact], entry: JSON.stringify(contact), held, name });
			return KEEP_OPEN;
		},
	});
	change_dialog(el, 'contacts');
	const save = el.querySelector('.btn-formaddcontact');
	ui_on_enter(el, '#formaddcontact-name, #formaddcontact-sip', () => save.click());
	return el;
}
