/*
 * The network quality indicator of a real call card (the real plug-in, a
 * kamailio registrar, a baresip peer): the page's /ws_calls goes through
 * a route that passes everything between page and server except the
 * server's STATS notices while a sequence runs, and hands the page's own
 * socket handler synthetic STATS notices with exact figures instead: the
 * loss window (4.8 %), the classes and cells, and the settling after 20
 * better updates.
 */
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Lab } from './lib/lab.mjs';
import { Host } from './lib/host.mjs';
import { launch, new_page, open } from './lib/browser.mjs';
import { meter_bars, meter_follows_line } from './lib/meters.mjs';

let lab, reg, host, browser, page;
let to_page = null;       // the route's page side: sends to the page's socket
let hold_stats = false;   // the server's STATS notices are held back
let seq = 0;

before(async () => {
	lab = new Lab();
	reg = await lab.call('registrar', { users: [{ name: '1001', password: 'pw-one' }, { name: '1002', password: 'pw-two' }] });
	await lab.call('peer', { name: 'bob', user: '1002', password: 'pw-two', registrar: true, codecs: ['opus'] });
	host = await new Host(lab, {
		input: 'tone:1000:0.1',
		files: { 'accounts.json': JSON.stringify({ 0: { user: '1001', password: 'pw-one', domain: reg.domain } }) },
	}).start();
	browser = await launch();
	page = await new_page(browser);
	await page.routeWebSocket(/\/ws_calls$/, (ws) => {
		const server = ws.connectToServer();
		ws.onMessage((m) => server.send(m));
		server.onMessage((m) => {
			if (hold_stats && String(m).startsWith('{"callback":"STATS"'))
				return;
			ws.send(m);
		});
		to_page = ws;
	});
	await open(page, host.url);
	await page.waitForSelector('#idle-dial1');
	await page.waitForFunction(() => document.querySelector('#accounts .badge')?.textContent === 'Online');
	await page.fill('#idle-dial1', '1002');
	await page.click('#idletracks .cor-idle-call[data-track="1"]');
	await page.waitForFunction(() => document.querySelector('#activecalls section[data-track="1"] .cor-track-state')?.textContent === 'Established');
	await lab.call('wait_event', { name: 'bob', type: 'CALL_ESTABLISHED' });
	hold_stats = true;
});

after(async () => {
	await browser?.close();
	await host?.dispose();
	await lab?.close();
});

/* A STATS notice whose track 1 entry is `entry` (the call's figures), the
 * other nine tracks without instance. */
function stats(entry) {
	const tracks = [{ track: 1, call: true, instance: true, ch: 1, ...entry }];
	for (let t = 2; t <= 10; t++)
		tracks.push({ track: t, active: false, call: false, instance: false, ch: 0 });
	return JSON.stringify({ callback: 'STATS', tracks });
}

/* A stream entry: each gets its own packet count, by which the test
 * knows the page has drawn it. */
function stream({ put = 100, lost = 0, rtt = 20000, jitter = 1000, omit = [], ...more } = {}) {
	seq += 1;
	const e = {
		active: true, buffer: 20, rx_bitrate: 64000, tx_bitrate: 63600,
		rx_packets: seq, tx_packets: seq, rx_lost: 0, rx_jitter: jitter, tx_lost: -1, tx_jitter: 2000, rtt,
		jbuf: { delay: 20, jitter: 3, skew: -1, packets: 4, put, lost, late: 1, late_lost: 0, oos: 2, dups: 0, overflow: 0, flush: 1 },
		...more,
	};
	for (const k of omit)
		delete e[k];
	return e;
}

/* Feeds the entries to the page, in order, and waits until it has drawn
 * the last one; returns what the indicator shows then. */
async function feed(...entries) {
	for (const e of entries)
		to_page.send(stats(e));
	const last = entries[entries.length - 1];
	const want = last.active === false ? '-' : `${last.rx_packets} / ${last.tx_packets}`;
	await page.waitForFunction((w) => document.querySelector('#netstatus1 [data-stat="packets"]').textContent === w, want);
	return shown();
}

function shown() {
	return page.locator('#netstatus1').evaluate((box) => {
		const icon = box.querySelector('.netstatus-icon');
		const cells = {};
		for (const td of box.querySelectorAll('[data-stat]'))
			cells[td.dataset.stat] = td.textContent;
		return {
			cls: ['netstatus-none', 'netstatus-good', 'netstatus-fair', 'netstatus-bad'].filter((c) => icon.classList.contains(c)),
			label: box.querySelector('.netstatus-label').textContent,
			cells,
		};
	});
}

/* n updates of the same kind */
const times = (n, make) => Array.from({ length: n }, make);
let put = 1000;
const good = () => stream({ put: (put += 100), lost: 0 });
const fair = () => stream({ put: (put += 100), lost: 0, rtt: 250000 });
const bad = () => stream({ put: (put += 100), lost: 0, rtt: 450000 });

describe('network indicator', () => {
	test('an update without a stream: "no data" and "-" in every other cell', async () => {
		const s = await feed({ active: false });
		assert.deepEqual(s.cls, ['netstatus-none']);
		assert.equal(s.label, 'Network quality: no data');
		const { quality, ...rest } = s.cells;
		assert.equal(quality, 'no data');
		assert.deepEqual(new Set(Object.values(rest)), new Set(['-']));
		assert.equal(Object.keys(s.cells).length, 15);
	});

	test('put 100, 200, 300 with lost 0, 0, 10: "fair (4.8 % loss)", and the cells', async () => {
		let s = await feed(stream({ put: 100, lost: 0 }));
		assert.deepEqual([s.cls, s.cells.quality], [['netstatus-good'], 'good']);
		s = await feed(stream({ put: 200, lost: 0 }));
		assert.equal(s.cells.quality, 'good (0.0 % loss)');
		s = await feed(stream({ put: 300, lost: 10 }));
		assert.deepEqual(s.cls, ['netstatus-fair']);
		assert.equal(s.label, 'Network quality: fair');
		assert.deepEqual(s.cells, {
			quality: 'fair (4.8 % loss)', rtt: '20.0 ms', bitrate: '64 kbit/s / 64 kbit/s',
			packets: `${seq} / ${seq}`, lost: '0 / -1', jitter: '1.0 ms / 2.0 ms',
			jb_delay: '20 ms', jb_jitter: '3 ms', jb_skew: '-1 ms', jb_packets: '4', jb_lost: '10',
			jb_late: '1 / 0', jb_oos: '2 / 0', jb_overflow: '0 / 1', buffer: '20 ms',
		});

		// a lost counter that goes back restarts the window: no loss, and
		// the better class waits for its run
		s = await feed(stream({ put: 400, lost: 5 }));
		assert.deepEqual([s.cls, s.cells.quality], [['netstatus-fair'], 'fair']);
		// no round trip: "-", and it does not count against the quality
		s = await feed(stream({ put: 500, lost: 5, rtt: 0 }));
		assert.equal(s.cells.rtt, '-');
		assert.equal(s.cells.quality, 'fair (0.0 % loss)');
		s = await feed(stream({ put: 600, lost: 5, omit: ['rtt'] }));
		assert.equal(s.cells.rtt, '-');
		// no jitter buffer: its cells keep what they showed, no loss
		s = await feed(stream({ omit: ['jbuf'] }));
		assert.equal(s.cells.jb_lost, '5');
		assert.equal(s.cells.quality, 'fair');
	});

	test('worse at once, better only on the 20th better update, at the worst of the run', async () => {
		let s = await feed(...times(15, bad));
		assert.deepEqual([s.cls, s.cells.quality], [['netstatus-bad'], 'bad (0.0 % loss)']);
		s = await feed(...times(19, good));
		assert.deepEqual(s.cls, ['netstatus-bad']);
		s = await feed(good());
		assert.deepEqual([s.cls, s.label], [['netstatus-good'], 'Network quality: good']);

		// ten good and ten fair after bad: fair on the 20th
		await feed(bad());
		s = await feed(...times(10, good), ...times(9, fair));
		assert.deepEqual(s.cls, ['netstatus-bad']);
		s = await feed(fair());
		assert.deepEqual(s.cls, ['netstatus-fair']);

		// a bad update in the run shows at once and starts the count again
		await feed(bad());
		s = await feed(...times(10, good), bad());
		assert.deepEqual(s.cls, ['netstatus-bad']);
		s = await feed(...times(19, good));
		assert.deepEqual(s.cls, ['netstatus-bad']);
		s = await feed(good());
		assert.deepEqual(s.cls, ['netstatus-good']);

		// "no data" shows at once; the next quality then shows at once too
		await feed(bad());
		s = await feed(...times(5, good), { active: false });
		assert.deepEqual([s.cls, s.cells.quality], [['netstatus-none'], 'no data']);
		s = await feed(good());
		assert.deepEqual(s.cls, ['netstatus-good']);
	});

	test('a calls push re-renders the card but keeps the settling', async () => {
		await feed(bad());
		await feed(...times(10, good));
		// the channel mix makes the server push the calls object
		await page.click('#activecalls .chmix[data-key="1"]');
		await page.waitForFunction(() => document.querySelector('#activecalls .chmix').textContent === 'Mono L');
		let s = await shown();
		assert.deepEqual([s.cls, s.cells.quality, s.cells.packets], [['netstatus-none'], '-', '-']);
		s = await feed(...times(9, good));
		assert.deepEqual(s.cls, ['netstatus-bad']);
		s = await feed(good());
		assert.deepEqual(s.cls, ['netstatus-good']);
		assert.deepEqual(page.errors, []);
	});

	test('a tone at a tenth of full scale: the call card\'s Local bars as the line\'s field says, green drawn blue', async () => {
		const f = await meter_follows_line(page, '#activecalls .cor-input-meter', 0);
		assert.match(f[2], /^-(19\.9|20\.0)$/);
		const [left] = await meter_bars(page, '#activecalls .cor-input-meter');
		assert.ok(left.width >= 50 && left.width < 51, String(left.width));
		assert.deepEqual(left.cls, ['bg-success']);
		const colour = await page.locator('#activecalls .cor-input-meter .progress-bar').first()
			.evaluate((b) => getComputedStyle(b).backgroundColor);
		assert.equal(colour, 'rgb(52, 152, 219)');
	});
});
