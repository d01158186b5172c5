/*
 * Call cards and the calls view: /ws_calls carries the calls object, the
 * STATS, INCOMING and CLOSED notices; the cards send hang-up, channel mix
 * and volume back on it (the question on an incoming call and the DTMF
 * keyboard are in ui_dialogs_calls.js). Also the hidden New call box,
 * which dials on /ws_baresip.
 */
import Dropdown from 'bootstrap/js/src/dropdown.js';
import { call_dialogs_close, dtmf_dialog, incoming_ask } from './ui_dialogs_calls.js';
import { contact_add_dialog } from './ui_dialogs_contacts.js';
import { ui_on, ui_on_enter } from './ui_events.js';
import { focus_restore, focus_save } from './ui_render.js';
import { state } from './ui_state.js';
import { ui_toast } from './ui_toasts.js';
import { tpl } from './ui_templates.js';
import { SERVICE, service_match } from './ui_service.js';
import { is_object, record_last, records, ws_open, ws_send } from './ui_ws.js';
import { netstatus_bind, netstatus_update } from './ui_netstatus.js';
import { call_tracks_set, idle_candidates_set, idle_tracks_render } from './ui_idle_tracks.js';

let reopen_dropdown_track = 0;
let calls_last = null;
/* The volume slider under a pressed pointer (a drag), if any. */
let slider_held = null;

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
	incoming_ask(key, peer);
}

/* A notice of a call that ended: the dialogs of that call close when the
 * calls object that follows it no longer holds the call (see
 * call_dialogs_close in on_calls); nothing else on the page is closed. */
function on_closed(msg) {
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
	const entries = calls_entries(calls, state.contacts);
	state.call_active = entries.some((e) => e.state === 'Established');
	call_tracks_set(entries.map((e) => e.track));
	idle_tracks_render();
	calls_render(entries);
	call_dialogs_close(new Map(entries.map((e) => [e.key, e])));
}

/* Whether the card's volume slider is in use: held by the pointer or
 * focused (arrow keys). Such a card is not rendered anew. */
function card_in_use(card) {
	const s = card.querySelector('.volume');
	return !!s && (s === slider_held || s === document.activeElement);
}

/* A card's element from its markup; every element remembers the markup
 * it was made from (before the icon library or a menu changes it), which
 * the next render compares with. */
function card_node(html) {
	const t = document.createElement('template');
	t.innerHTML = html;
	const node = t.content.firstElementChild;
	node.cor_html = html;
	for (const el of node.querySelectorAll('*'))
		el.cor_html = el.outerHTML;
	return node;
}

function card_dispose(card) {
	for (const t of card.querySelectorAll('[data-bs-toggle="dropdown"]'))
		Dropdown.getInstance(t)?.dispose();
}

/* Brings a card whose slider is in use up to date in place: every part
 * that changed is replaced except the slider itself and the elements
 * around it; the slider keeps the user's value, its label shows the
 * server's. */
function card_patch(old, fresh) {
	const slider = old.querySelector('.volume');
	const walk = (o, f) => {
		const oc = [...o.children];
		const fc = [...f.children];
		if (oc.length !== fc.length)
			return;
		oc.forEach((child, i) => {
			const next = fc[i];
			if (child === slider)
				return;
			if (child.contains(slider)) {
				walk(child, next);
				return;
			}
			if (child.cor_html === next.outerHTML)
				return;
			if (child.matches('[data-bs-toggle="dropdown"]')) {
				for (const a of ['aria-label', 'title'])
					child.setAttribute(a, next.getAttribute(a));
				child.cor_html = next.outerHTML;
				return;
			}
			child.replaceWith(next);
		});
	};
	walk(old, fresh);
	old.cor_html = fresh.cor_html;
}

/* The call cards, one per entry in key order. A card whose markup is
 * unchanged stays as it is (with its menu, meters and focus); a card in
 * use is brought up to date in place; the others are rendered anew. The
 * focus stays on the same control of the same call, or goes to its card
 * or the view's heading. */
function calls_render(entries) {
	const box = document.getElementById('activecalls');
	if (!box)
		return;
	const saved = focus_save(box);
	const before = document.activeElement;
	const old = new Map();
	for (const c of [...box.children]) {
		if (c.matches('section[data-track]'))
			old.set(c.getAttribute('data-track'), c);
		else
			c.remove();
	}
	const want = [];
	for (const e of entries) {
		const html = tpl('tpl_calls', { calls: [e] }).trim();
		const prev = old.get(e.key);
		old.delete(e.key);
		if (prev && prev.cor_html === html) {
			want.push(prev);
			continue;
		}
		const node = card_node(html);
		if (prev && card_in_use(prev)) {
			card_patch(prev, node);
			want.push(prev);
			continue;
		}
		if (prev) {
			card_dispose(prev);
			prev.replaceWith(node);
		}
		want.push(node);
	}
	for (const gone of old.values()) {
		card_dispose(gone);
		gone.remove();
	}
	let ref = box.firstElementChild;
	for (const n of want) {
		if (n === ref) {
			ref = ref.nextElementSibling;
			continue;
		}
		box.insertBefore(n, ref);
	}
	menu_reopen();
	if (saved && !(before && before.isConnected && document.activeElement === before))
		focus_restore(saved);
}

/* Opens again the menu of the card whose volume was just set. */
function menu_reopen() {
	if (!reopen_dropdown_track)
		return;
	const toggle = document.getElementById('dropdown' + reopen_dropdown_track);
	if (!toggle || toggle.getAttribute('aria-expanded') === 'true')
		return;
	const before = document.activeElement;
	Dropdown.getOrCreateInstance(toggle).show();
	const menu = toggle.parentElement.querySelector('.dropdown-menu');
	if (menu)
		menu.scrollIntoView({ block: 'nearest' });
	/* showing the menu focuses its button: focus elsewhere goes back */
	if (before && before !== document.body && before !== toggle && before.isConnected)
		before.focus();
}

/* The use of a slider ended: what the pushes meanwhile brought is shown. */
function slider_released() {
	setTimeout(calls_rerender, 0);
}

/* Shows the last calls object again, with the contact names as they are
 * now (the contacts usually arrive after the first calls object). */
export function calls_rerender() {
	if (calls_last)
		on_calls(calls_last);
}

/* Binds the card controls once, on the container, so that cards rendered
 * later (or kept) need no binding of their own. */
function calls_bind() {
	const box = document.getElementById('activecalls');
	if (!box)
		return;
	ui_on(box, 'hidden.bs.dropdown', null, () => {
		reopen_dropdown_track = 0;
	});
	/* clicks in the volume form keep its menu open */
	ui_on(box, 'click', '.cor-volume-form', (event) => event.stopPropagation());
	ui_on(box, 'click', '.hangup', (event, b) => {
		ws_send(state.sockets.calls, { command: 'hangup', key: b.getAttribute('data-key') });
	});
	ui_on(box, 'click', '.chmix', (event, b) => {
		ws_send(state.sockets.calls, { command: 'chmix', key: b.getAttribute('data-key') });
	});
	ui_on(box, 'click', '.keyboard', (event, b) => {
		event.preventDefault();
		dtmf_dialog(b.getAttribute('data-key'));
	});
	ui_on(box, 'click', '.addcontactshort', (event, b) => {
		event.preventDefault();
		contact_add_dialog(b.getAttribute('data-key'), 'btn-success');
	});
	ui_on(box, 'submit', '.cor-volume-form', (event) => event.preventDefault());
	ui_on(box, 'change', '.volume', (event, s) => {
		const key = s.getAttribute('data-key');
		ws_send(state.sockets.calls, { command: 'volume', key, value: String(s.value) });
		reopen_dropdown_track = key;
	});
	/* a slider in use is not rendered anew until the use ends */
	ui_on(box, 'pointerdown', '.volume', (event, s) => {
		slider_held = s;
	});
	const release = () => {
		if (!slider_held)
			return;
		slider_held = null;
		slider_released();
	};
	ui_on(window, 'pointerup', null, release, true);
	ui_on(window, 'pointercancel', null, release, true);
	ui_on(box, 'focusout', '.volume', (event, s) => {
		if (event.target === s && s !== slider_held)
			slider_released();
	});
	netstatus_bind(box);
}

/* The hidden New call box: dials without a track (a contact's Call) on
 * /ws_baresip. */
function newcall_bind() {
	const field = () => document.getElementById('sipnumbercall');
	ui_on('#newcall', 'click', '#buttoncall', () => {
		const f = field();
		if (!f)
			return;
		ws_send(state.sockets.baresip, { command: 'call', dial: f.value });
		f.value = '';
	});
	ui_on_enter('#newcall', '#sipnumbercall', (event, f) => {
		document.getElementById('buttoncall')?.click();
		f.blur();
	});
}

export function ws_calls_init() {
	const ws = ws_open('/ws_calls', {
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
	state.sockets.calls = ws;
	calls_bind();
	newcall_bind();
	return ws;
}
