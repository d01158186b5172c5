/*
 * Call cards and the calls view: /ws_calls carries the calls object, the
 * STATS, INCOMING and CLOSED notices; the cards send hang-up, channel mix,
 * volume and DTMF back on it.
 */
import Dropdown from 'bootstrap/js/src/dropdown.js';
import {
	focus_restore, focus_save, ui_close_dialog, ui_confirm, ui_dialog, ui_form_dialog,
	ui_form_object, ui_on_enter, ui_toast,
} from './ui_dialogs.js';
import { tpl } from './ui_templates.js';
import { SERVICE, service_match } from './ui_service.js';
import { is_object, record_last, records, ws_open, ws_send } from './ui_ws.js';
import { netstatus_bind, netstatus_update } from './ui_netstatus.js';
import { call_tracks_set, idle_candidates_set, idle_tracks_render } from './ui_idle_tracks.js';

let ws_calls = null;
let reopen_dropdown_track = 0;
let calls_last = null;
/* the entries of the last calls object by key */
let calls_by_key = new Map();

/* Incoming-call questions, oldest first: the first one is shown, the
 * others wait their turn ({key, peer, el}; el only while shown). */
const questions = [];
/* The DTMF keyboards that are open, by the key of their call. */
const call_dialogs = new Map();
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

function waiting_text(n) {
	if (n <= 0)
		return '';
	return n === 1 ? '1 more caller waiting' : n + ' more callers waiting';
}

/* Shows on the open question how many callers wait behind it. */
function questions_waiting_update() {
	const q = questions[0];
	if (!q || !q.el)
		return;
	const line = q.el.querySelector('.cor-waiting');
	const text = waiting_text(questions.length - 1);
	if (line && line.textContent !== text)
		line.textContent = text;
}

/* Opens the question of the oldest ringing caller when none is open. */
function questions_next() {
	const q = questions[0];
	if (!q || q.el)
		return;
	q.el = ui_confirm("Incoming call from '" + q.peer + "', accept?", (ok) => {
		ws_send(ws_calls, { command: ok ? 'accept' : 'hangup', key: q.key });
	});
	const line = document.createElement('p');
	line.className = 'cor-waiting mt-2 mb-0';
	line.setAttribute('aria-live', 'polite');
	q.el.querySelector('.dialog-body')?.append(line);
	q.el.addEventListener('hidden.bs.modal', () => {
		const i = questions.indexOf(q);
		if (i >= 0)
			questions.splice(i, 1);
		questions_next();
	});
	questions_waiting_update();
}

function on_incoming(msg) {
	const peer = typeof msg.peeruri === 'string' ? msg.peeruri : '';
	const key = msg.key;
	ui_toast('INCOMING Call', 'success');
	notify_incoming(peer);
	questions.push({ key, peer, el: null });
	questions_next();
	questions_waiting_update();
}

/* A notice of a call that ended: the dialogs of that call close when the
 * calls object that follows it no longer holds the call (see
 * call_dialogs_close); nothing else on the page is closed. */
function on_closed(msg) {
	const m = typeof msg.message === 'string' ? msg.message : '';
	ui_toast(m ? 'Call closed: ' + m : 'Call closed', 'warn');
}

/* Closes, without answering, the questions of calls that no longer ring
 * and the DTMF keyboards of calls that ended. */
function call_dialogs_close() {
	for (const q of [...questions]) {
		const e = calls_by_key.get(String(q.key));
		if (e && e.state === 'Incoming')
			continue;
		if (q.el) {
			ui_close_dialog(q.el);
		} else {
			questions.splice(questions.indexOf(q), 1);
		}
	}
	questions_waiting_update();
	for (const [key, set] of call_dialogs) {
		if (calls_by_key.has(key))
			continue;
		for (const el of set)
			ui_close_dialog(el);
	}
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
	calls_by_key = new Map(entries.map((e) => [e.key, e]));
	window.callactive = entries.some((e) => e.state === 'Established');
	call_tracks_set(entries.map((e) => e.track));
	idle_tracks_render();
	calls_render(entries);
	call_dialogs_close();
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
			netstatus_bind(next);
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
		netstatus_bind(node);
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
	const k = String(key);
	if (!call_dialogs.has(k))
		call_dialogs.set(k, new Set());
	call_dialogs.get(k).add(el);
	el.addEventListener('hidden.bs.modal', () => {
		const set = call_dialogs.get(k);
		set?.delete(el);
		if (set && !set.size)
			call_dialogs.delete(k);
	});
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

/* Binds the card controls once, by delegation on the container, so that
 * cards rendered later (or kept) need no binding of their own. */
function calls_bind() {
	const box = document.getElementById('activecalls');
	if (!box)
		return;
	box.addEventListener('hidden.bs.dropdown', () => {
		reopen_dropdown_track = 0;
	});
	box.addEventListener('click', (event) => {
		const t = event.target instanceof Element ? event.target : null;
		if (!t)
			return;
		/* clicks in the volume form keep its menu open */
		if (t.closest('.cor-volume-form')) {
			event.stopPropagation();
			return;
		}
		const b = t.closest('.hangup, .chmix, .keyboard, .addcontactshort');
		if (!b || !box.contains(b))
			return;
		const key = b.getAttribute('data-key');
		if (b.classList.contains('hangup')) {
			ws_send(ws_calls, { command: 'hangup', key });
		} else if (b.classList.contains('chmix')) {
			ws_send(ws_calls, { command: 'chmix', key });
		} else if (b.classList.contains('keyboard')) {
			event.preventDefault();
			dtmf_dialog(key);
		} else {
			event.preventDefault();
			contact_add_dialog(key, 'btn-success');
		}
	});
	box.addEventListener('submit', (event) => {
		if (event.target instanceof Element && event.target.closest('.cor-volume-form'))
			event.preventDefault();
	});
	box.addEventListener('change', (event) => {
		const s = event.target instanceof Element ? event.target.closest('.volume') : null;
		if (!s)
			return;
		const key = s.getAttribute('data-key');
		ws_send(ws_calls, { command: 'volume', key, value: String(s.value) });
		reopen_dropdown_track = key;
	});
	/* a slider in use is not rendered anew until the use ends */
	box.addEventListener('pointerdown', (event) => {
		const s = event.target instanceof Element ? event.target.closest('.volume') : null;
		if (s)
			slider_held = s;
	});
	const release = () => {
		if (!slider_held)
			return;
		slider_held = null;
		slider_released();
	};
	window.addEventListener('pointerup', release, true);
	window.addEventListener('pointercancel', release, true);
	box.addEventListener('focusout', (event) => {
		if (event.target instanceof Element && event.target.matches('.volume') && event.target !== slider_held)
			slider_released();
	});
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
	calls_bind();
	return ws_calls;
}
