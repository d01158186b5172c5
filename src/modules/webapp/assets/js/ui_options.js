/*
 * Options: /ws_options carries the options object; the options pane shows
 * its switches and the log download, the tracks view the sample-rate
 * warning, and the M key toggles mute.
 */
import { change_notice } from './ui_changes.js';
import { ui_on } from './ui_events.js';
import { ui_render } from './ui_render.js';
import { state } from './ui_state.js';
import { tpl } from './ui_templates.js';
import { is_object, ws_open, ws_send } from './ui_ws.js';

export const OPTION_SWITCHES = [
	{ key: 'monitoring', label: 'Monitoring' },
	{ key: 'monorecord', label: 'Mono Local Recording' },
	{ key: 'monostream', label: 'Mono Remote Streaming' },
	{ key: 'verbose', label: 'Verbose Logging (SIP Trace)' },
];

const KEY_M = 77;

let mute_state = false;

export function samplerate_warning_update(rate) {
	const box = document.getElementById('samplerate-warning');
	if (!box)
		return;
	const show = typeof rate === 'string' && rate !== '' && rate !== '48000';
	if (show) {
		const value = document.getElementById('samplerate-value');
		if (value)
			value.textContent = rate;
	}
	box.classList.toggle('d-none', !show);
}

/* The switch rows for the persistent options the object holds, in order. */
export function option_rows(options) {
	return OPTION_SWITCHES
		.filter((o) => Object.prototype.hasOwnProperty.call(options, o.key))
		.map((o) => {
			const v = options[o.key];
			const on = v !== '' && v !== null && v !== undefined;
			return { key: o.key, label: o.label, on, next: on ? '' : 'true' };
		});
}

function on_options(options) {
	if (typeof options.mute === 'string' && options.mute !== '')
		mute_state = options.mute === 'true';
	samplerate_warning_update(options.samplerate);
	ui_render(document.getElementById('options'), tpl('tpl_options', { options: option_rows(options) }));
}

/* Text-taking fields where M is typed, not a shortcut. */
function in_text_field(target) {
	if (!(target instanceof Element))
		return false;
	if (target.closest('textarea, select, [contenteditable]:not([contenteditable="false"])'))
		return true;
	const input = target.closest('input');
	if (!input)
		return false;
	return !['checkbox', 'radio', 'range', 'button', 'submit', 'reset', 'color', 'file', 'image', 'hidden']
		.includes(input.type);
}

function on_keydown(event) {
	if (event.keyCode !== KEY_M || event.repeat)
		return;
	if (in_text_field(event.target) || (event.target instanceof Element && event.target.isContentEditable))
		return;
	mute_state = !mute_state;
	ws_send(state.sockets.options, { key: 'mute', value: mute_state ? 'true' : 'false' });
}

export function ws_options_init() {
	state.sockets.options = ws_open('/ws_options', {
		json: (msg) => {
			if (is_object(msg) && !change_notice('options', msg))
				on_options(msg);
		},
	});
	/* the switches, bound once on the pane */
	ui_on('#options', 'click', '.option-change', (event, el) => {
		ws_send(state.sockets.options, { key: el.getAttribute('data-option'), value: el.getAttribute('data-value') });
	});
	ui_on(document, 'keydown', null, on_keydown);
	return state.sockets.options;
}
