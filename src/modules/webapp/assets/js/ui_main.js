/*
 * Start-up of the page: icons, router, template helpers, the leave guard,
 * the variant and the five websockets, and the version button.
 */
import 'bootstrap/js/src/dropdown.js';
import Tab from 'bootstrap/js/src/tab.js';
import { library, dom, config } from '@fortawesome/fontawesome-svg-core';
import {
	faThLarge, faCog, faAddressBook, faPhoneSquare, faPhone, faPhoneSlash,
	faPlusCircle, faEdit, faTrashAlt, faUserPlus, faTh, faSignal, faDownload,
} from '@fortawesome/free-solid-svg-icons';
import { faCopy } from '@fortawesome/free-regular-svg-icons';

import { router_start } from './ui_router.js';
import { ui_templates_register, tpl } from './ui_templates.js';
import { ui_alert } from './ui_dialogs.js';
import { ui_on } from './ui_events.js';
import { state, state_publish } from './ui_state.js';
import { ws_baresip_init } from './ui_accounts.js';
import { ws_calls_init } from './ui_calls.js';
import { ws_meter_init } from './ui_meter.js';
import { ws_contacts_init } from './ui_contacts.js';
import { ws_options_init } from './ui_options.js';
import { SERVICE } from './ui_service.js';

/* The icon styles are part of app.css. */
config.autoAddCss = false;

function icons_start() {
	library.add(faThLarge, faCog, faAddressBook, faPhoneSquare, faCopy, faPhone, faPhoneSlash,
		faPlusCircle, faEdit, faTrashAlt, faUserPlus, faTh, faSignal, faDownload);
	dom.watch();
}

function leave_guard(event) {
	if (!state.call_active)
		return undefined;
	event.preventDefault();
	event.returnValue = '';
	return '';
}

async function fetch_text(path) {
	const r = await fetch(path, { cache: 'no-store' });
	if (!r.ok)
		throw new Error(path + ': ' + r.status);
	return r.text();
}

function variant_start() {
	fetch_text('/swvariant').then((text) => {
		state.variant = text;
		if (text === 'plugin') {
			for (const id of ['btn-interface', 'panel-audio', 'newcall'])
				document.getElementById(id)?.classList.add('d-none');
		}
		ws_baresip_init();
		ws_calls_init();
		ws_meter_init();
		ws_contacts_init();
		ws_options_init();
	}, () => {});
}

function version_start() {
	fetch_text('/version').then((v) => {
		const box = document.getElementById('version');
		if (!box)
			return;
		const b = document.createElement('button');
		b.type = 'button';
		b.id = 'changelog';
		b.className = 'btn btn-link';
		b.textContent = v;
		b.setAttribute('aria-label', v + ', show changelog');
		box.replaceChildren(b);
	}, () => {});
	ui_on('#version', 'click', '#changelog', (event) => {
		event.preventDefault();
		ui_alert({ message: tpl('tpl_changelog', { service: SERVICE }), size: 'large' });
	});
}

function settings_tabs_start() {
	for (const t of document.querySelectorAll('#view-settings [data-bs-toggle="tab"]'))
		Tab.getOrCreateInstance(t);
}

function main() {
	icons_start();
	state.host = location.host;
	state_publish();
	router_start();
	ui_templates_register();
	ui_on(window, 'beforeunload', null, leave_guard);
	settings_tabs_start();

	variant_start();
	version_start();
}

main();
