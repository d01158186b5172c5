/*
 * Call cards and the calls view: /ws_calls carries the calls object, the
 * STATS, INCOMING and CLOSED notices; the cards send hang-up, channel mix,
 * volume and DTMF back on it.
 */
import Dropdown from 'bootstrap/js/src/dropdown.js';
import {
	ui_bind, ui_close_dialogs, ui_confirm, ui_dialog, ui_form_dialog,
	ui_form_object, ui_on_enter, ui_render, ui_toast,
} from './ui_dialogs.js';
import { tpl } from './ui_templates.js';
import { SERVICE, service_match } from './ui_service.js';
import { is_object, record_last, records, ws_open, ws_send } from './ui_ws.js';
import { netstatus_bind, netstatus_update } from './ui_netstatus.js';
import { call_tracks_set, idle_candidates_set, idle_tracks_render } from './ui_idle_tracks.js';

let ws_calls = null;
let reopen_dropdown_track = 0;
let calls_last = null;

/* The name a peer is shown with: a stored contact's name or the name of a
 * service test address, for a peer on the service's SIP domain; null
 * when the peer keeps its address. */
export function peer_name(peer, contacts) {
	const m = service_match(peer);
	if (m === null)
		return null;
	const contact = record_last(contacts, (r) => r.sip === m && typeof r.name === 'string');
	let name = contact ? contact.name : null;
	if (m === SERVICE.echo)
		name = 'echo';
	else if (m === SERVICE.music)
		name = 'music';
	return name;
}

/* The card entries of a calls object, in ascending order of their keys. */
export function calls_entries(calls, contacts) {
	const out = [];
	for (const { key, record: e } of records(calls)) {
		const entry = { ...e, key, plugin: true, inslot: e.ch - 1 };
		if (typeof entry.peer !== 'string')
			entry.peer = '';
		const name = peer_name(entry.peer, contacts);
		if (name !== null) {
			entry.peer = name;
			entry.contacthide = 'd-none';
		}
		out.push(entry);
	}
	return out;
}

/* Desktop notification of an incoming call, where the browser has them. */
export function notify_incoming(peer) {
	if (typeof Notification === 'undefined')
		return;
	if (Notification.permission === 'granted') {
		const n = new Notification('Corvena call: ' + peer);
		n.onclick = () => {
			window.focus();
			n.close();
		};
	} else if (Notification.permission === 'default') {
		Notification.requestPermission().catch(() => {});
	}
}

function on_incoming(msg) {
	const peer = typeof msg.peeruri === 'string' ? msg.peeruri : '';
	const key = msg.key;
	ui_toast('INCOMING Call', 'success');
	notify_incoming(peer);
	ui_confirm("Incoming call from '" + peer + "', accept?", (ok) => {
		ws_send(ws_calls, { command: ok ? 'accept' : 'hangup', key });
	});
}

function on_closed(msg) {
	ui_close_dialogs();
	const m = typeof msg.message === 'string' ? msg.message : '';
	ui_toast(m ? 'Call closed: ' + m : 'Call closed', 'warn');
}

function on_stats(msg) {
	const tracks = Array.isArray(msg.tracks) ? msg.tracks : [];
	for (const entry of tracks)
		netstatus_update(entry);
	idle_candidates_set(tracks);
	idle_tracks_render();
}

function on_calls(calls) {
	calls_last = calls;
	const entries = calls_entries(calls, window.ws_contacts_list);
	window.callactive = entries.some((e) => e.state === 'Established');
	call_tracks_set(entries.map((e) => e.track));
	idle_tracks_render();

	const box = document.getElementById('activecalls');
	if (!box)
		return;
	/* the menus of the old cards go with them */
	for (const t of box.querySelectorAll('[data-bs-toggle="dropdown"]'))
		Dropdown.getInstance(t)?.dispose();
	const focused_id = box.contains(document.activeElement) ? document.activeElement.id : '';
	ui_render(box, tpl('tpl_calls', { calls: entries }));
	calls_bind(focused_id);
}

/* Shows the last calls object again, with the contact names as they are
 * now (the contacts usually arrive after the first calls object). */
export function calls_rerender() {
	if (calls_last)
		on_calls(calls_last);
}

function dtmf_dialog(key) {
	const el = ui_dialog({
		title: 'DTMF Keyboard',
		message: tpl('tpl_dtmf_keyboard', {}),
		buttons: { cancel: { label: 'Cancel' } },
	});
	for (const b of el.querySelectorAll('.btn-dtmf')) {
		b.addEventListener('click', () => {
			ws_send(ws_calls, { command: 'dtmf', tone: b.textContent.trim(), key });
		});
	}
}

/* The Add Contact dialog, from a call card or from the contacts pane. */
export function contact_add_dialog(sip, save_class) {
	const el = ui_form_dialog({
		title: 'Add Contact',
		message: tpl('tpl_contact_add', { sip }),
		form_id: 'formaddcontact',
		save_class: save_class + ' btn-formaddcontact',
		save: (form) => ws_send(window.ws_contacts, ui_form_object(form)),
	});
	const save = el.querySelector('.btn-formaddcontact');
	ui_on_enter('#' + el.id + ' #formaddcontact-name, #' + el.id + ' #formaddcontact-sip', () => save.click());
	return el;
}

function calls_bind(focused_id) {
	const box = document.getElementById('activecalls');

	if (reopen_dropdown_track) {
		const toggle = document.getElementById('dropdown' + reopen_dropdown_track);
		if (toggle) {
			const before = document.activeElement;
			Dropdown.getOrCreateInstance(toggle).show();
			const menu = toggle.parentElement.querySelector('.dropdown-menu');
			if (menu)
				menu.scrollIntoView({ block: 'nearest' });
			/* showing the menu focuses its button: the control that had
			 * the focus in the menu before the render gets it back, and
			 * focus elsewhere on the page stays where it was */
			let again = focused_id ? document.getElementById(focused_id) : null;
			if (!again && before && before !== document.body && document.contains(before))
				again = before;
			if (again)
				again.focus();
		}
	}

	ui_bind('#activecalls [data-bs-toggle="dropdown"]', 'hidden.bs.dropdown', () => {
		reopen_dropdown_track = 0;
	});
	/* clicks in the volume form keep its menu open */
	ui_bind('#activecalls .cor-volume-form', 'click', (event) => event.stopPropagation());
	ui_bind('#activecalls .cor-volume-form', 'submit', (event) => event.preventDefault());

	ui_bind('#activecalls .hangup', 'click', (event) => {
		ws_send(ws_calls, { command: 'hangup', key: event.currentTarget.getAttribute('data-key') });
	});
	ui_bind('#activecalls .chmix', 'click', (event) => {
		ws_send(ws_calls, { command: 'chmix', key: event.currentTarget.getAttribute('data-key') });
	});
	ui_bind('#activecalls .volume', 'change', (event) => {
		const key = event.currentTarget.getAttribute('data-key');
		ws_send(ws_calls, { command: 'volume', key, value: String(event.currentTarget.value) });
		reopen_dropdown_track = key;
	});
	ui_bind('#activecalls .keyboard', 'click', (event) => {
		event.preventDefault();
		dtmf_dialog(event.currentTarget.getAttribute('data-key'));
	});
	ui_bind('#activecalls .addcontactshort', 'click', (event) => {
		event.preventDefault();
		contact_add_dialog(event.currentTarget.getAttribute('data-key'), 'btn-success');
	});
	netstatus_bind(box);
}

/* The hidden New call box: dials without a track (a contact's Call). */
export function newcall_bind(get_ws) {
	const button = document.getElementById('buttoncall');
	const field = document.getElementById('sipnumbercall');
	if (!button || !field)
		return;
	button.addEventListener('click', () => {
		ws_send(get_ws(), { command: 'call', dial: field.value });
		field.value = '';
	});
	ui_on_enter('#sipnumbercall', () => {
		button.click();
		field.blur();
	});
}

export function ws_calls_init() {
	ws_calls = ws_open('/ws_calls', {
		json: (msg) => {
			if (!is_object(msg))
				return;
			switch (msg.callback) {
			case 'INCOMING':
				on_incoming(msg);
				break;
			case 'CLOSED':
				on_closed(msg);
				break;
			case 'STATS':
				on_stats(msg);
				break;
			default:
				on_calls(msg);
			}
		},
	});
	calls_bind('');
	return ws_calls;
}
