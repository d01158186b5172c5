/*
 * Level meters: the /ws_meter line moves the Left and Right bars of every
 * meter element on the page.
 */
import { ws_open } from './ui_ws.js';

const TRACKS = 10;
const BAR_CLASSES = ['bg-success', 'bg-warning', 'bg-danger'];

/* dB to percent, piecewise linear; not a number and below -70 dB give 0,
 * 0 dB and above (also -0) give 100. */
export function meter_scale(d) {
	if (Number.isNaN(d) || d < -70)
		return 0;
	if (d < -60)
		return (d + 70) * 0.25;
	if (d < -50)
		return (d + 60) * 0.5 + 2.5;
	if (d < -40)
		return (d + 50) * 0.75 + 7.5;
	if (d < -30)
		return (d + 40) * 1.5 + 15;
	if (d < -20)
		return (d + 30) * 2 + 30;
	if (d < 0)
		return (d + 20) * 2.5 + 50;
	return 100;
}

export function meter_color(v) {
	if (v > 90)
		return 'bg-danger';
	if (v > 65)
		return 'bg-warning';
	return 'bg-success';
}

function bar_create(label) {
	const outer = document.createElement('div');
	outer.className = 'progress';
	outer.setAttribute('role', 'meter');
	outer.setAttribute('aria-label', label);
	outer.setAttribute('aria-valuemin', '0');
	outer.setAttribute('aria-valuemax', '100');
	outer.setAttribute('aria-valuenow', '0');
	const inner = document.createElement('div');
	inner.className = 'progress-bar bg-success';
	inner.setAttribute('aria-hidden', 'true');
	inner.style.width = '0%';
	outer.append(inner);
	return { outer, inner, cls: null };
}

export function meter_set(bar, v) {
	bar.inner.style.width = v + '%';
	const cls = meter_color(v);
	if (cls !== bar.cls) {
		bar.inner.classList.remove(...BAR_CLASSES);
		bar.inner.classList.add(cls);
		bar.cls = cls;
	}
	bar.outer.setAttribute('aria-valuenow', String(Math.floor(v + 0.5)));
}

/* Sets a meter element's two bars; the pair is made on first use and kept
 * on the element. */
export function meter_bars(el, left, right) {
	let pair = el.cor_meter;
	if (!pair) {
		el.textContent = '';
		pair = [bar_create('Left'), bar_create('Right')];
		el.append(pair[0].outer, pair[1].outer);
		el.cor_meter = pair;
	}
	meter_set(pair[0], left);
	meter_set(pair[1], right);
}

/* Percent of slot s, channel c of the split line; a missing field, "inf"
 * and "nan" give 0. */
function level(f, s, c) {
	return meter_scale(parseFloat(f[2 + 2 * s + c]));
}

export function meter_line(line) {
	const f = line.split(' ');
	const rec = document.getElementById('record_time');
	if (rec)
		rec.textContent = f[0];

	for (let i = 1; i <= TRACKS; i++) {
		const o = 2 * (i - 1);
		const mic = document.getElementById('microphonebar' + i);
		if (mic) {
			if (i > 1 && f[2 + 2 * o] !== 'inf')
				mic.classList.remove('d-none');
			meter_bars(mic, level(f, o, 0), level(f, o, 1));
		}
		const remote = document.getElementById('headphonesbar' + (o + 1));
		if (remote)
			meter_bars(remote, level(f, o + 1, 0), level(f, o + 1, 1));
	}

	for (const el of document.querySelectorAll('.cor-input-meter')) {
		const s = parseInt(el.getAttribute('data-slot'), 10);
		if (Number.isNaN(s) || s < 0)
			continue;
		meter_bars(el, level(f, s, 0), level(f, s, 1));
	}
}

export function ws_meter_init() {
	return ws_open('/ws_meter', { text: meter_line });
}
