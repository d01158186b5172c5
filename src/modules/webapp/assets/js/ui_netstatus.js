/*
 * Network quality indicator of each call card: loss from the jitter
 * buffer's counters over a short window, a class per update from loss,
 * round trip and jitter, damped so that it worsens at once and improves
 * only after a run of better updates.
 */
import { ui_on } from './ui_events.js';

export const NETSTATUS_LOSS_WINDOW = 40;
export const NETSTATUS_SETTLE_UPDATES = 20;
export const NETSTATUS_RANK = { 'netstatus-good': 0, 'netstatus-fair': 1, 'netstatus-bad': 2 };

const Q_NONE = { cls: 'netstatus-none', text: 'no data' };
const Q_GOOD = { cls: 'netstatus-good', text: 'good' };
const Q_FAIR = { cls: 'netstatus-fair', text: 'fair' };
const Q_BAD = { cls: 'netstatus-bad', text: 'bad' };
const QUALITY_CLASSES = [Q_NONE.cls, Q_GOOD.cls, Q_FAIR.cls, Q_BAD.cls];

/* Page state per track, kept across renders for the life of the page. */
const loss_windows = new Map();
export const netstatus_states = new Map();

function rank(q) {
	return q && Object.prototype.hasOwnProperty.call(NETSTATUS_RANK, q.cls) ? NETSTATUS_RANK[q.cls] : null;
}

function num(v) {
	return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

/* Loss in percent over the track's window, or null for none. */
export function netstatus_loss(entry) {
	const track = entry.track;
	const jb = entry.jbuf && typeof entry.jbuf === 'object' ? entry.jbuf : null;
	const active = entry.active === true;
	let w = loss_windows.get(track);
	if (!w || !jb || !active) {
		w = [];
		loss_windows.set(track, w);
		if (!jb || !active)
			return null;
	}
	const put = Number(jb.put) || 0;
	const lost = Number(jb.lost) || 0;
	if (w.length) {
		const last = w[w.length - 1];
		if (put < last.put || lost < last.lost)
			w.length = 0;
	}
	w.push({ put, lost });
	if (w.length > NETSTATUS_LOSS_WINDOW)
		w.shift();
	const d_put = w[w.length - 1].put - w[0].put;
	const d_lost = w[w.length - 1].lost - w[0].lost;
	if (d_put + d_lost <= 0)
		return null;
	return 100 * d_lost / (d_put + d_lost);
}

export function netstatus_classify(entry, loss) {
	if (entry.active !== true || !num(entry.rx_packets))
		return Q_NONE;
	const l = loss == null ? 0 : loss;
	const rtt = num(entry.rtt) || 0;
	const jitter = num(entry.rx_jitter) || 0;
	if (l > 5 || rtt > 400000 || jitter > 60000)
		return Q_BAD;
	if (l > 1 || rtt > 200000 || jitter > 30000)
		return Q_FAIR;
	return Q_GOOD;
}

export function netstatus_settle(track, q) {
	const s = netstatus_states.get(track);
	const qr = rank(q);
	if (!s || qr === null || rank(s.q) === null || qr >= rank(s.q)) {
		netstatus_states.set(track, { q, better: null, count: 0 });
		return q;
	}
	if (!s.better || qr > rank(s.better))
		s.better = q;
	s.count += 1;
	if (s.count >= NETSTATUS_SETTLE_UPDATES) {
		const shown = s.better;
		netstatus_states.set(track, { q: shown, better: null, count: 0 });
		return shown;
	}
	return s.q;
}

export function netstatus_format_kbit(b) {
	return Math.round((Number(b) || 0) / 1000) + ' kbit/s';
}

/* One decimal, rounded on the decimal value (2.15 gives 2.2). */
function one_decimal(x) {
	return (Math.round(x * 10) / 10).toFixed(1);
}

export function netstatus_format_ms(u) {
	return one_decimal((Number(u) || 0) / 1000) + ' ms';
}

function dash(v) {
	return v === undefined || v === null ? '-' : String(v);
}

export function netstatus_update(entry) {
	if (!entry || typeof entry !== 'object')
		return;
	const n = entry.track;
	const box = document.getElementById('netstatus' + n);
	if (!box)
		return;
	const loss = netstatus_loss(entry);
	const shown = netstatus_settle(n, netstatus_classify(entry, loss));

	/* The quality class goes on the icon's wrapper, never on the icon
	 * itself: the icon library redraws an icon whose classes change, a
	 * frame later and from the classes it saw first, so quick changes (or
	 * changes while the page is in the background, where frames wait)
	 * would leave an old class showing and pile up redraws. */
	const icon = box.querySelector('.netstatus-icon');
	if (icon) {
		icon.classList.remove(...QUALITY_CLASSES.filter((c) => c !== shown.cls));
		icon.classList.add(shown.cls);
	}
	const label = box.querySelector('.netstatus-label');
	if (label)
		label.textContent = 'Network quality: ' + shown.text;

	const cells = {};
	for (const td of box.querySelectorAll('[data-stat]'))
		cells[td.getAttribute('data-stat')] = td;
	const set = (name, text) => {
		if (cells[name])
			cells[name].textContent = text;
	};

	if (entry.active !== true) {
		for (const name of Object.keys(cells))
			set(name, '-');
		set('quality', shown.text);
		return;
	}

	set('quality', shown.text + (loss === null ? '' : ' (' + one_decimal(loss) + ' % loss)'));
	set('rtt', entry.rtt ? netstatus_format_ms(entry.rtt) : '-');
	set('bitrate', netstatus_format_kbit(entry.rx_bitrate) + ' / ' + netstatus_format_kbit(entry.tx_bitrate));
	set('packets', dash(entry.rx_packets) + ' / ' + dash(entry.tx_packets));
	set('lost', dash(entry.rx_lost) + ' / ' + dash(entry.tx_lost));
	set('jitter', entry.rx_jitter === undefined || entry.rx_jitter === null ? '-'
		: netstatus_format_ms(entry.rx_jitter) + ' / ' + netstatus_format_ms(entry.tx_jitter));
	set('buffer', dash(entry.buffer) + ' ms');

	const jb = entry.jbuf;
	if (jb && typeof jb === 'object') {
		set('jb_delay', dash(jb.delay) + ' ms');
		set('jb_jitter', dash(jb.jitter) + ' ms');
		set('jb_skew', dash(jb.skew) + ' ms');
		set('jb_packets', dash(jb.packets));
		set('jb_lost', dash(jb.lost));
		set('jb_late', dash(jb.late) + ' / ' + dash(jb.late_lost));
		set('jb_oos', dash(jb.oos) + ' / ' + dash(jb.dups));
		set('jb_overflow', dash(jb.overflow) + ' / ' + dash(jb.flush));
	}
}

/* Escape inside an indicator hides its tooltip until the focus or the
 * pointer leaves it. Bound once on the container of the call cards. */
export function netstatus_bind(container) {
	ui_on(container, 'keydown', '.netstatus', (event, box) => {
		if (event.key === 'Escape')
			box.classList.add('netstatus-dismissed');
	});
	ui_on(container, 'focusout', '.netstatus', (event, box) => {
		if (!box.contains(event.relatedTarget))
			box.classList.remove('netstatus-dismissed');
	});
	ui_on(container, 'mouseleave', '.netstatus', (event, box) => {
		if (event.target === box)
			box.classList.remove('netstatus-dismissed');
	}, true);
}
