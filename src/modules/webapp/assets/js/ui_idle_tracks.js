/*
 * Idle track cards: one per plug-in instance without a call, from the
 * STATS notice; dialling from them goes out on /ws_baresip.
 */
import { tpl } from './ui_templates.js';
import { ui_render } from './ui_dialogs.js';
import { ws_send } from './ui_ws.js';

const state = {
	idle_candidates: [],
	call_tracks: new Set(),
	idle_tracks_key: null,
	account_options_html: '',
};

export function idle_candidates_set(tracks) {
	state.idle_candidates = (Array.isArray(tracks) ? tracks : [])
		.filter((e) => e && e.instance === true && e.call === false)
		.map((e) => ({ track: e.track, inslot: e.ch - 1 }));
}

export function call_tracks_set(tracks) {
	state.call_tracks = new Set(tracks);
}

export function account_options_set(html) {
	state.account_options_html = html;
}

export function idle_tracks_render() {
	const list = state.idle_candidates.filter((c) => !state.call_tracks.has(c.track));
	const key = list.map((c) => c.track + ':' + c.inslot).join(',');
	if (key === state.idle_tracks_key)
		return;
	state.idle_tracks_key = key;
	ui_render(document.getElementById('idletracks'), tpl('tpl_idle_tracks', { tracks: list }));
	ws_baresip_uag_fill();
}

/* Puts the account options into every idle card's account select; a
 * select with fewer than two options stays hidden. */
export function ws_baresip_uag_fill() {
	for (const sel of document.querySelectorAll('.cor-idle-uag')) {
		sel.innerHTML = state.account_options_html;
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

/* Binds the idle card controls once, by delegation on the container, so
 * that re-rendered cards need no new binding. */
export function idle_tracks_bind(get_ws) {
	const box = document.getElementById('idletracks');
	if (!box)
		return;
	box.addEventListener('change', (event) => {
		const sel = event.target.closest('.cor-idle-uag');
		if (sel)
			ws_send(get_ws(), { command: 'uagcurrent', aor: sel.value });
	});
	box.addEventListener('click', (event) => {
		const btn = event.target.closest('.cor-idle-call');
		if (btn && box.contains(btn))
			idle_dial(get_ws(), btn.getAttribute('data-track'));
	});
	box.addEventListener('keydown', (event) => {
		if (event.key !== 'Enter')
			return;
		const field = event.target.closest('.cor-idle-dial');
		if (!field)
			return;
		event.preventDefault();
		idle_dial(get_ws(), field.getAttribute('data-track'));
		field.blur();
	});
}
