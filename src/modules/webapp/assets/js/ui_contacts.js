/*
 * Contacts: /ws_contacts carries the contacts object; the contacts pane
 * adds, deletes and calls contacts and the service's test addresses.
 */
import { change_closed, change_notice, change_pushed } from './ui_changes.js';
import { contact_add_dialog } from './ui_dialogs_contacts.js';
import { ui_on } from './ui_events.js';
import { ui_render } from './ui_render.js';
import { state } from './ui_state.js';
import { ui_socket_toasts } from './ui_toasts.js';
import { tpl } from './ui_templates.js';
import { SERVICE } from './ui_service.js';
import { is_object, records, ws_open, ws_send } from './ui_ws.js';
import { calls_rerender } from './ui_calls.js';

/* The fixed rows of the service's test addresses. */
export const TEST_ROWS = [
	{ name: 'echo', sip: SERVICE.echo },
	{ name: 'music', sip: SERVICE.music },
	{ name: 'music1', sip: SERVICE.music1 },
];

function on_contacts(contacts) {
	state.contacts = contacts;
	const rows = records(contacts).map(({ key, record }) => ({ ...record, key }));
	ui_render(document.getElementById('contacts'), tpl('tpl_contacts', { tests: TEST_ROWS, contacts: rows }));
	calls_rerender();
}

/* Binds the pane's buttons once, on the pane, so that a render needs no
 * binding of its own. */
function contacts_bind() {
	const pane = document.getElementById('contacts');
	ui_on(pane, 'click', '#buttonaddcontact', () => contact_add_dialog('', 'btn-primary'));
	ui_on(pane, 'click', '.deletecontact', (event, b) => {
		ws_send(state.sockets.contacts, { command: 'deletecontact', sip: b.getAttribute('data-sip') });
	});
	/* a contact's Call goes through the New call box */
	ui_on(pane, 'click', '.callcontact', (event, b) => {
		const field = document.getElementById('sipnumbercall');
		const button = document.getElementById('buttoncall');
		if (!field || !button)
			return;
		field.value = b.getAttribute('data-sip');
		button.click();
		location.hash = '#tracks';
	});
}

export function ws_contacts_init() {
	state.contacts = {};
	state.sockets.contacts = ws_open('/ws_contacts', {
		...ui_socket_toasts(),
		/* a change waiting for its answer gets none now */
		on_close: () => {
			ui_socket_toasts().on_close();
			change_closed('contacts');
		},
		json: (msg) => {
			if (!is_object(msg) || change_notice('contacts', msg))
				return;
			on_contacts(msg);
			change_pushed('contacts', msg);
		},
	});
	contacts_bind();
	return state.sockets.contacts;
}
