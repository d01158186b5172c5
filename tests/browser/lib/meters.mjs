/*
 * The level meters as the page draws them, checked against the meter
 * line that drew them: the line's decibel field through the scale and
 * colours of the meter display gives each bar's width, colour class and
 * aria-valuenow.
 */
import { socket, until } from './browser.mjs';

/* dB text of the meter line -> percent (piecewise linear). */
export function meter_percent(field) {
	const d = parseFloat(field);
	if (Number.isNaN(d) || d < -70)
		return 0;
	const rows = [[-60, 70, 0.25, 0], [-50, 60, 0.5, 2.5], [-40, 50, 0.75, 7.5], [-30, 40, 1.5, 15], [-20, 30, 2, 30], [0, 20, 2.5, 50]];
	for (const [below, add, mul, base] of rows) {
		if (d < below)
			return (d + add) * mul + base;
	}
	return 100;
}

export function meter_colour(v) {
	return v > 90 ? 'bg-danger' : v > 65 ? 'bg-warning' : 'bg-success';
}

/* The fields of the last meter line the page received. */
export function meter_fields(page) {
	const lines = socket(page, '/ws_meter')?.received || [];
	return lines.length ? lines[lines.length - 1].split(' ') : [];
}

/* The bars of a meter element: label, width (percent), colour classes,
 * aria-valuenow. */
export function meter_bars(page, selector) {
	return page.locator(selector).evaluate((m) => [...m.querySelectorAll('.progress')].map((p) => ({
		label: p.getAttribute('aria-label'),
		width: parseFloat(p.firstElementChild.style.width),
		cls: ['bg-success', 'bg-warning', 'bg-danger'].filter((c) => p.firstElementChild.classList.contains(c)),
		now: Number(p.getAttribute('aria-valuenow')),
	})));
}

/* What the bars of slot `slot` must show for a line's fields. */
export function meter_expected(fields, slot) {
	return ['Left', 'Right'].map((label, c) => {
		const v = meter_percent(fields[2 + 2 * slot + c]);
		return { label, width: v, cls: [meter_colour(v)], now: Math.floor(v + 0.5) };
	});
}

/* Waits until the meter element shows slot `slot` of the last line (the
 * level must be steady: a tone or silence) and, when `want` is given (the
 * slot's two dB texts), until that line holds them: an audio thread kept
 * from running for a while measures silence, and its line may come
 * between two lines of the tone. Returns that line's fields and the bars
 * drawn from it. */
export async function meter_drawn(page, selector, slot, want) {
	let fields = [];
	let bars = [];
	await until(async () => {
		fields = meter_fields(page);
		if (fields.length !== 66)
			return false;
		if (want && JSON.stringify(fields.slice(2 + 2 * slot, 4 + 2 * slot)) !== JSON.stringify(want))
			return false;
		bars = await meter_bars(page, selector);
		return JSON.stringify(bars) === JSON.stringify(meter_expected(fields, slot));
	}, `${selector} drawn from the meter line`);
	return { fields, bars };
}

/* The same, giving the line's fields. */
export async function meter_follows_line(page, selector, slot, want) {
	return (await meter_drawn(page, selector, slot, want)).fields;
}
