/*
 * Contacts: /ws_contacts carries the contacts object; the contacts pane
 * adds, deletes and calls contacts and the service's test addresses.
 */
import { ui_bind, ui_render, ui_socket_toasts } from './ui_dialogs.js';
import { tpl } from './ui_templates.js';
import { SERVICE } from './ui_service.js';
import { is_object, records, ws_open, ws_send } from './ui_ws.js';
import { calls_rerender, contact_add_dialog } from './ui_calls.js';

/* The fixed rows of the service's test addresses. */
export const TEST_ROWS = [
	{ name: 'echo', sip: SERVICE.echo },
	{ name: 'music', sip: SERVICE.music },
	{ name: 'music1', sip: SERVICE.music1 },
];

function on_contacts(contacts) {
	window.ws_contacts_list = contacts;
	const rows = records(contacts).map(({ key, record }) => ({ ...record, key }));
	ui_render(document.getElementById('contacts'), tpl('tpl_contacts', { tests: TEST_ROWS, contacts: rows }));
	contacts_bind_handlers();
	calls_rerender();
}

export function contacts_bind_handlers() {
	ui_bind('#buttonaddcontact', 'click', () => contact_add_dialog('', 'btn-primary'));
	ui_bind('#contacts .deletecontact', 'click', (event) => {
		ws_send(window.ws_contacts, { command: 'deletecontact', sip: event.currentTarget.getAttribute('data-sip') });
	});
	ui_bind('#contacts .callcontact', 'click', (event) => {
		const field = document.getElementById('sipnumbercall');
		const button = document.getElementById('buttoncall');
		if (!field || !button)
			return;
		field.value = event.currentTarget.getAttribute('data-sip');
		button.click();
		location.hash = '#tracks';
	});
}

export function ws_contacts_init() {
	window.ws_contacts_list = {};
	window.ws_contacts = ws_open('/ws_contacts', {
		...ui_socket_toasts(),
		json: (msg) => {
			if (is_object(msg))
				on_contacts(msg);
		},
	});
	contacts_bind_handlers();
	return window.ws_contacts;
}
