/*
 * Idle track cards: one per plug-in instance without a call, from the
 * STATS notice; dialling from them goes out on /ws_baresip.
 */
import { tpl } from './ui_templates.js';
import { ui_on } from './ui_events.js';
import { ui_render } from './ui_render.js';
import { state } from './ui_state.js';
import { ws_send } from './ui_ws.js';

const idle_state = {
	idle_candidates: [],
	call_tracks: new Set(),
	idle_tracks_key: null,
	account_options_html: '',
};

export function idle_candidates_set(tracks) {
	idle_state.idle_candidates = (Array.isArray(tracks) ? tracks : [])
		.filter((e) => e && e.instance === true && e.call === false)
		.map((e) => ({ track: e.track, inslot: e.ch - 1 }));
}

export function call_tracks_set(tracks) {
	idle_state.call_tracks = new Set(tracks);
}

export function account_options_set(html) {
	idle_state.account_options_html = html;
}

export function idle_tracks_render() {
	const list = idle_state.idle_candidates.filter((c) => !idle_state.call_tracks.has(c.track));
	const key = list.map((c) => c.track + ':' + c.inslot).join(',');
	if (key === idle_state.idle_tracks_key)
		return;
	idle_state.idle_tracks_key = key;
	const box = document.getElementById('idletracks');
	if (!box)
		return;
	/* a partner ID typed into a card that stays keeps its text when
	 * another track's card comes or goes */
	const typed = [...box.querySelectorAll('.cor-idle-dial')].filter((f) => f.value !== '')
		.map((f) => [f.id, f.value]);
	ui_render(box, tpl('tpl_idle_tracks', { tracks: list }));
	for (const [id, value] of typed) {
		const field = document.getElementById(id);
		if (field && box.contains(field))
			field.value = value;
	}
	ws_baresip_uag_fill();
}

/* Puts the account options into every idle card's account select; a
 * select with fewer than two options stays hidden. */
export function ws_baresip_uag_fill() {
	for (const sel of document.querySelectorAll('.cor-idle-uag')) {
		sel.innerHTML = idle_state.account_options_html;
		sel.classList.toggle('d-none', sel.options.length < 2);
	}
}

function idle_dial(ws, track) {
	const field = document.getElementById('idle-dial' + track);
	if (!field)
		return;
	ws_send(ws, { command: 'call', dial: field.value, track: Number(track) });
	field.value = '';
}

/* Binds the idle card controls once, on the container, so that cards
 * rendered anew need no binding of their own. */
export function idle_tracks_bind() {
	const box = document.getElementById('idletracks');
	if (!box)
		return;
	ui_on(box, 'change', '.cor-idle-uag', (event, sel) => {
		ws_send(state.sockets.baresip, { command: 'uagcurrent', aor: sel.value });
	});
	ui_on(box, 'click', '.cor-idle-call', (event, btn) => {
		idle_dial(state.sockets.baresip, btn.getAttribute('data-track'));
	});
	ui_on(box, 'keydown', '.cor-idle-dial', (event, field) => {
		if (event.key !== 'Enter')
			return;
		event.preventDefault();
		idle_dial(state.sockets.baresip, field.getAttribute('data-track'));
		field.blur();
	});
}
