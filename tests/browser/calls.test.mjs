/*
 * Calls through the page against the real plug-in (three instances on a
 * 1000 Hz tone at half scale), a real kamailio registrar and Debian
 * baresip peers: idle cards with their meters; a call placed from an idle
 * card through to Established; volume (the menu open again after the
 * server's push), channel mix, DTMF reaching the peer, Add Contact from a
 * card; an incoming call answered through the question, one refused with
 * Escape, one withdrawn by its caller; the page's hang-up and the CLOSED
 * toasts; a contact's Call; peer addresses and dial texts with markup;
 * keyboard use of a card's menu, axe checks and the screenshots of the
 * tracks view with two calls and an idle track.
 */
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Lab } from './lib/lab.mjs';
import { Host } from './lib/host.mjs';
import {
	axe_check, dialog, launch, new_page, next_sent, no_dialog, open, pane_shown,
	received, screenshot, sent, until,
} from './lib/browser.mjs';
import { meter_bars, meter_drawn, meter_fields, meter_follows_line } from './lib/meters.mjs';
import { SERVICE } from './lib/service.mjs';

const MARKUP = 'x"\'<img src=x onerror=window.__xss=1';
const MARKUP_DIAL = '<img src=x onerror="window.__xss=2">"\'';

let lab, reg, host, browser, page;
let bob, carol;  // baresip peers: bob answers by himself, carol calls in

before(async () => {
	lab = new Lab();
	reg = await lab.call('registrar', {
		users: [{ name: '1001', password: 'pw-one' }, { name: '1002', password: 'pw-two' }, { name: '1003', password: 'pw-three' }],
	});
	bob = await lab.call('peer', { name: 'bob', user: '1002', password: 'pw-two', registrar: true, tone_hz: 440, codecs: ['opus'] });
	carol = await lab.call('peer', { name: 'carol', user: '1003', password: 'pw-three', registrar: true, tone_hz: 660, codecs: ['opus'] });
	// the registrar is also the outbound proxy, so that addresses on the
	// service's SIP domain reach its users without asking any name server
	const account = { user: '1001', password: 'pw-one', domain: reg.domain, outbound: `sip:127.0.0.1:${reg.port}` };
	host = await new Host(lab, {
		instances: 3,
		input: 'tone:1000:0.5',
		files: {
			'accounts.json': JSON.stringify({ 0: account }),
			'options.json': JSON.stringify({ monitoring: 'true', monorecord: '', monostream: '', verbose: '' }),
		},
	}).start();
	browser = await launch();
	page = await new_page(browser);
	await open(page, host.url);
	await until(() => baresip_objects().some((a) => a[0] && a[0].status === true), 'the account registered');
});

after(async () => {
	await browser?.close();
	await host?.dispose();
	await lab?.close();
});

const baresip_objects = () => received(page, '/ws_baresip').filter((m) => !m.callback);
const calls_frames = (pg = page) => received(pg, '/ws_calls');
const closed_notices = (from = 0) => calls_frames().slice(from).filter((m) => m.callback === 'CLOSED');

function cards(pg = page) {
	return pg.locator('#activecalls section.cor-track').evaluateAll((l) => l.map((c) => ({
		key: c.dataset.track,
		title: c.querySelector('.cor-track-title').textContent,
		state: c.querySelector('.cor-track-state').textContent,
		chmix: c.querySelector('.chmix').textContent,
		volume: c.querySelector('.cor-volume-form label').textContent,
	})));
}

const idle_tracks = (pg = page) => pg.locator('#idletracks section.cor-track-idle').evaluateAll(
	(l) => l.map((c) => Number(c.dataset.track)));

async function card_state(key, state) {
	await page.waitForFunction(([k, s]) => {
		const el = document.querySelector(`#activecalls section[data-track="${k}"] .cor-track-state`);
		return el && el.textContent === s;
	}, [key, state]);
}

async function no_card(key) {
	await page.waitForFunction((k) => !document.querySelector(`#activecalls section[data-track="${k}"]`), key);
}

/* Every place of a call card that shows the peer shows it as text. */
async function check_card(key, peer) {
	const card = page.locator(`#activecalls section[data-track="${key}"]`);
	await card.waitFor();
	assert.equal(await card.locator('.cor-track-title').textContent(), peer);
	assert.equal(await card.locator('.cor-track-title').getAttribute('title'), peer);
	assert.equal(await card.locator('#dropdown' + key).getAttribute('aria-label'), 'Options for ' + peer);
	assert.equal(await card.locator('.hangup .visually-hidden').textContent(), ' ' + peer);
	assert.equal(await card.locator('.addcontactshort').getAttribute('data-key'), peer);
	assert.equal(await card.locator('.cor-meter:not(.cor-input-meter)').getAttribute('aria-label'), 'Remote level of ' + peer);
	assert.equal(await page.locator('#activecalls img, .modal img').count(), 0);
}

/* Screenshots of the page as it is, at 1280x800 and 420x800, without the
 * toasts of what came before. */
async function shots(name) {
	for (const close of await page.locator('#toast-container .toast .btn-close').all())
		await close.click();
	await page.waitForFunction(() => !document.querySelector('#toast-container .toast'));
	await screenshot(page, name + '-1280x800');
	await page.setViewportSize({ width: 420, height: 800 });
	await screenshot(page, name + '-420x800');
	await page.setViewportSize({ width: 1280, height: 800 });
}

async function peer_event(name, type) {
	return (await lab.call('wait_event', { name, type })).event;
}

async function menu(key) {
	await page.click('#dropdown' + key);
	await page.waitForFunction((k) => document.querySelector(`#dropdown${k} + .dropdown-menu`)?.classList.contains('show'), key);
}

async function incoming_question(caller_name) {
	const n = calls_frames().length;
	await lab.call('dial', { name: caller_name, uri: `sip:1001@${reg.domain}` });
	const notice = await until(() => calls_frames().slice(n).find((m) => m.callback === 'INCOMING'), 'INCOMING');
	const d = dialog(page);
	await d.waitFor();
	return { notice, d };
}

describe('calls', () => {
	test('an idle card per instance; their Local meters move with the tone, unused slots stay hidden', async () => {
		await until(async () => (await idle_tracks()).length === 3, 'three idle cards');
		assert.deepEqual(await idle_tracks(), [1, 2, 3]);
		assert.deepEqual(await cards(), []);
		const idle = await page.locator('#idletracks section').evaluateAll((l) => l.map((c) => ({
			heading: c.querySelector('h3').textContent.replace(/\s+/g, ' ').trim(),
			slot: c.querySelector('.cor-input-meter').dataset.slot,
			meter: c.querySelector('.cor-input-meter').getAttribute('aria-label'),
			select_hidden: c.querySelector('.cor-idle-uag').classList.contains('d-none'),
			call: c.querySelector('.cor-idle-call').textContent.trim(),
		})));
		assert.deepEqual(idle, [1, 2, 3].map((t) => ({
			heading: `Track ${t} Plugin track`, slot: String(2 * (t - 1)),
			meter: `Local level (plugin track ${t})`, select_hidden: true, call: 'Call',
		})));

		// a 0.5 tone peaks at -6.0 dB: 85 %, orange
		await page.waitForFunction(() => [...document.querySelectorAll('#idletracks .cor-input-meter')].every((m) =>
			m.querySelectorAll('.progress').length === 2 &&
			[...m.querySelectorAll('.progress')].every((p) => p.getAttribute('aria-valuenow') === '85')));
		let f = [];
		for (let t = 1; t <= 3; t++) {
			const drawn = await meter_drawn(page, `#idletracks section[data-track="${t}"] .cor-input-meter`, 2 * (t - 1), ['-6.0', '-6.0']);
			f = drawn.fields;
			assert.equal(f.length, 66);
			assert.deepEqual(drawn.bars, [
				{ label: 'Left', width: 85, cls: ['bg-warning'], now: 85 },
				{ label: 'Right', width: 85, cls: ['bg-warning'], now: 85 },
			]);
		}
		for (const slot of [0, 2, 4])
			assert.deepEqual([f[2 + 2 * slot], f[3 + 2 * slot]], ['-6.0', '-6.0']);
		// the hidden local panel: inputs 2 and 3 shown, 4 to 10 silent ("inf") and hidden
		const shown = await page.evaluate(() => [...Array(10).keys()].map((i) =>
			!document.getElementById('microphonebar' + (i + 1)).classList.contains('d-none')));
		assert.deepEqual(shown, [true, true, true, false, false, false, false, false, false, false]);
		assert.deepEqual(f.slice(2 + 12), Array(52).fill('inf'));
		assert.deepEqual(await meter_bars(page, '#microphonebar4'), [
			{ label: 'Left', width: 0, cls: ['bg-success'], now: 0 },
			{ label: 'Right', width: 0, cls: ['bg-success'], now: 0 },
		]);
	});

	test('a call placed from an idle card reaches Established; the card shows it with its meters', async () => {
		await page.fill('#idle-dial2', '1002');
		const n = sent(page, '/ws_baresip').length;
		await page.click('#idletracks .cor-idle-call[data-track="2"]');
		assert.deepEqual(await next_sent(page, '/ws_baresip', n), { command: 'call', dial: '1002', track: 2 });
		await page.waitForSelector('#activecalls section[data-track="2"]');
		await card_state('2', 'Established');
		await peer_event('bob', 'CALL_ESTABLISHED');
		assert.equal(await page.evaluate(() => window.callactive), true);
		const [card] = await cards();
		assert.equal(card.key, '2');
		assert.match(card.title, new RegExp(`^sip:1002@127\\.0\\.0\\.1:${reg.port}`));
		assert.equal(card.chmix, 'Stereo');
		assert.equal(card.volume, 'Volume (1)');
		assert.equal(await page.getAttribute('#activecalls section[data-track="2"]', 'style'), 'order: 2');
		await until(async () => String(await idle_tracks()) === '1,3', 'idle cards 1 and 3');

		// Local: the track's own tone; Remote: what the peer sends, drawn
		// as the meter line says
		await page.waitForFunction(() => [...document.querySelectorAll('#activecalls .cor-input-meter')].every((m) =>
			m.querySelectorAll('.progress').length === 2 &&
			[...m.querySelectorAll('.progress')].every((p) => p.getAttribute('aria-valuenow') === '85')));
		assert.equal(await page.getAttribute('#activecalls .cor-input-meter', 'data-slot'), '2');
		// slot 3: track 2's call audio
		const f = await meter_follows_line(page, '#headphonesbar3', 3);
		assert.notEqual(f[2 + 2 * 3], 'inf');
		assert.ok((await meter_bars(page, '#headphonesbar3')).every((b) => b.width > 0));
		assert.deepEqual(page.errors, []);
	});

	test('volume: the menu is open again after the push; closed, it stays closed', async () => {
		await menu('2');
		const slider = page.locator('#formControlRange2');
		await slider.focus();
		const n = sent(page, '/ws_calls').length;
		await page.keyboard.press('ArrowRight');
		assert.deepEqual(await next_sent(page, '/ws_calls', n), { command: 'volume', key: '2', value: '1.05' });
		await page.waitForFunction(() => document.querySelector('label[for="formControlRange2"]').textContent === 'Volume (1.05)');
		assert.ok(await page.locator('#dropdown2 + .dropdown-menu').evaluate((m) => m.classList.contains('show')));
		assert.equal(await page.getAttribute('#dropdown2', 'aria-expanded'), 'true');
		// the re-rendered slider keeps the focus: keys go on working
		assert.equal(await page.evaluate(() => document.activeElement.id), 'formControlRange2');
		await page.keyboard.press('ArrowLeft');
		await page.keyboard.press('ArrowLeft');
		await page.waitForFunction(() => document.querySelector('label[for="formControlRange2"]').textContent === 'Volume (0.95)');
		assert.ok(await page.locator('#dropdown2 + .dropdown-menu').evaluate((m) => m.classList.contains('show')));

		await page.keyboard.press('Escape');
		await page.waitForFunction(() => !document.querySelector('#dropdown2 + .dropdown-menu').classList.contains('show'));
		// the next push (channel mix) leaves the menu closed
		await page.click('#activecalls .chmix[data-key="2"]');
		await page.waitForFunction(() => document.querySelector('#activecalls .chmix[data-key="2"]').textContent === 'Mono L');
		assert.ok(!(await page.locator('#dropdown2 + .dropdown-menu').evaluate((m) => m.classList.contains('show'))));
		assert.deepEqual(await cards().then((c) => c[0].volume), 'Volume (0.95)');
	});

	test('channel mix goes round Mono L, Mono R, Stereo', async () => {
		const chmix = page.locator('#activecalls .chmix[data-key="2"]');
		const n = sent(page, '/ws_calls').length;
		for (const want of ['Mono R', 'Stereo']) {
			await chmix.click();
			await page.waitForFunction((w) => document.querySelector('#activecalls .chmix[data-key="2"]').textContent === w, want);
			assert.equal(await chmix.getAttribute('aria-label'), 'Channel mix: ' + want);
		}
		assert.deepEqual(sent(page, '/ws_calls').slice(n), [{ command: 'chmix', key: '2' }, { command: 'chmix', key: '2' }]);
	});

	test('the DTMF keyboard: its keys reach the peer', async () => {
		await menu('2');
		await page.click('#activecalls .keyboard[data-key="2"]');
		const d = dialog(page);
		await d.waitFor();
		assert.equal(await d.locator('.modal-title').textContent(), 'DTMF Keyboard');
		assert.deepEqual(await d.locator('.btn-dtmf').allTextContents(), ['1', '2', '3', '4', '5', '6', '7', '8', '9', '*', '0', '#']);
		const n = sent(page, '/ws_calls').length;
		for (const key of ['1', '5', '#']) {
			await d.locator('.btn-dtmf', { hasText: key }).click();
			const ev = await peer_event('bob', 'CALL_DTMF_START');
			assert.equal(ev.param, key);
		}
		assert.deepEqual(sent(page, '/ws_calls').slice(n),
			['1', '5', '#'].map((tone) => ({ command: 'dtmf', tone, key: '2' })));
		await d.getByRole('button', { name: 'Cancel' }).click();
		await no_dialog(page);
	});

	test('an incoming call answered through the question; two calls and an idle track: screenshots, axe, keyboard', async () => {
		const { notice, d } = await incoming_question('carol');
		assert.equal(notice.key, '1');
		await page.locator('#toast-container .toast.text-bg-success', { hasText: 'INCOMING Call' }).waitFor();
		assert.equal(await d.locator('.modal-body').textContent(), `Incoming call from '${notice.peeruri}', accept?`);
		// the calls object came first: the card waits in the state Incoming
		await card_state('1', 'Incoming');
		const n = sent(page, '/ws_calls').length;
		await d.getByRole('button', { name: 'OK' }).click();
		assert.deepEqual(await next_sent(page, '/ws_calls', n), { command: 'accept', key: '1' });
		await no_dialog(page);
		await card_state('1', 'Established');
		await peer_event('carol', 'CALL_ESTABLISHED');
		assert.deepEqual((await cards()).map((c) => c.key), ['1', '2']);
		await until(async () => String(await idle_tracks()) === '3', 'idle card 3 only');

		// screenshots: two calls and an idle track, wide and narrow
		await page.waitForFunction(() => document.querySelectorAll('#activecalls .cor-input-meter .progress').length === 4);
		await shots('tracks');

		await axe_check(page, null, 'tracks view with two call cards');
		await axe_check(page, '#activecalls section[data-track="1"]', 'a call card');

		// keyboard only: Tab from the main region reaches the card's menu
		// button, Enter opens it, arrows walk it, Enter opens the keyboard
		await page.locator('#app').focus();
		await until(async () => {
			await page.keyboard.press('Tab');
			return (await page.evaluate(() => document.activeElement.id)) === 'dropdown1';
		}, 'the options button of track 1 by Tab');
		await page.keyboard.press('Enter');
		await page.waitForFunction(() => document.querySelector('#dropdown1 + .dropdown-menu').classList.contains('show'));
		await axe_check(page, '#activecalls section[data-track="1"]', 'a call card with its menu open');
		await page.keyboard.press('ArrowDown');
		await page.keyboard.press('ArrowDown');
		assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), 'DTMF Keyboard');
		await page.keyboard.press('Enter');
		await dialog(page).waitFor();
		await page.waitForFunction(() => document.querySelector('.modal.show')?.contains(document.activeElement));
		await axe_check(page, '.modal.show', 'the DTMF dialog');
		await page.keyboard.press('Escape');
		await no_dialog(page);
		assert.deepEqual(page.errors, []);
	});

	test('the network indicator of a real call shows its statistics on focus; Escape hides them', async () => {
		const box = page.locator('#netstatus2');
		await page.waitForFunction(() => !document.querySelector('#netstatus2 .netstatus-icon').classList.contains('netstatus-none'));
		assert.match(await box.locator('.netstatus-label').textContent(), /^Network quality: (good|fair|bad)$/);
		assert.match(await box.locator('[data-stat="packets"]').textContent(), /^\d+ \/ \d+$/);
		assert.match(await box.locator('[data-stat="bitrate"]').textContent(), /^\d+ kbit\/s \/ \d+ kbit\/s$/);
		const info = box.locator('.netstatus-info');
		assert.equal(await info.isVisible(), false);
		await box.locator('.netstatus-btn').focus();
		await info.waitFor();
		await page.keyboard.press('Escape');
		await info.waitFor({ state: 'hidden' });
		assert.ok(await box.evaluate((b) => b.classList.contains('netstatus-dismissed')));
		await page.locator('#dropdown2').focus();
		await page.waitForFunction(() => !document.getElementById('netstatus2').classList.contains('netstatus-dismissed'));
		await box.locator('.netstatus-btn').focus();
		await info.waitFor();
		await page.locator('#dropdown2').focus();
	});

	test('Add Contact from a call card pre-fills the peer\'s address', async () => {
		const [, bob_card] = await cards();
		await menu('2');
		await page.click('#activecalls .addcontactshort[data-key]:visible');
		const d = dialog(page);
		await d.waitFor();
		assert.equal(await d.locator('.modal-title').textContent(), 'Add Contact');
		assert.equal(await page.inputValue('#formaddcontact-sip'), bob_card.title);
		await page.waitForFunction(() => document.activeElement.id === 'formaddcontact-name');
		await page.keyboard.type('Bob Peer');
		await page.keyboard.press('Enter');
		await no_dialog(page);
		assert.deepEqual(sent(page, '/ws_contacts').at(-1), { command: 'addcontact', name: 'Bob Peer', sip: bob_card.title });
		await page.locator('#contacts td', { hasText: /^Bob Peer$/ }).waitFor({ state: 'attached' });
	});

	test('screenshots of each settings tab', async () => {
		await page.click('.cor-nav a[href="#settings"]');
		for (const [tab, pane] of [['contacts-tab', 'contacts'], ['sip-account-tab', 'accounts'], ['sip-options-tab', 'options']]) {
			await page.click('#' + tab);
			await pane_shown(page, pane);
			await shots('settings-' + pane);
		}
		await page.click('.cor-nav a[href="#tracks"]');
	});

	test('the page\'s hang-up ends the call without a toast; the peer\'s hang-up gives a CLOSED toast', async () => {
		let n = calls_frames().length;
		await page.click('#activecalls .hangup[data-key="2"]');
		assert.deepEqual(sent(page, '/ws_calls').at(-1), { command: 'hangup', key: '2' });
		await no_card('2');
		await peer_event('bob', 'CALL_CLOSED');
		assert.deepEqual(closed_notices(n), []);
		await until(async () => String(await idle_tracks()) === '2,3', 'idle card 2 back');
		assert.equal(await page.locator('#toast-container .toast', { hasText: 'Call closed' }).count(), 0);

		// typed into idle card 3 while track 1's call ends: the idle
		// cards are rendered anew, the text stays
		await page.fill('#idle-dial3', '1003');
		n = calls_frames().length;
		await lab.call('hangup', { name: 'carol' });
		await no_card('1');
		const [closed] = closed_notices(n);
		assert.ok(closed, 'a CLOSED notice');
		const want = closed.message ? 'Call closed: ' + closed.message : 'Call closed';
		const toast = page.locator('#toast-container .toast', { hasText: want });
		await toast.waitFor();
		assert.ok(await toast.evaluate((t) => t.classList.contains('text-bg-warning') && t.getAttribute('role') === 'status'));
		assert.equal(await page.evaluate(() => window.callactive), false);
		await peer_event('carol', 'CALL_CLOSED');
		await until(async () => String(await idle_tracks()) === '1,2,3', 'all three idle again');
		assert.equal(await page.inputValue('#idle-dial3'), '1003');
		await page.fill('#idle-dial3', '');
	});

	test('an incoming call refused with Escape; one withdrawn by its caller closes the question', async () => {
		let { notice, d } = await incoming_question('carol');
		const n = sent(page, '/ws_calls').length;
		await d.press('Escape');
		assert.deepEqual(await next_sent(page, '/ws_calls', n), { command: 'hangup', key: notice.key });
		await no_dialog(page);
		await peer_event('carol', 'CALL_CLOSED');
		await no_card(notice.key);

		({ notice, d } = await incoming_question('carol'));
		const m = sent(page, '/ws_calls').length;
		const frames = calls_frames().length;
		await lab.call('hangup', { name: 'carol' });
		await no_dialog(page);
		await peer_event('carol', 'CALL_CLOSED');
		await until(() => closed_notices(frames).length === 1, 'the CLOSED notice');
		await page.locator('#toast-container .toast', { hasText: 'Call closed' }).first().waitFor();
		await no_card(notice.key);
		// closed from outside: the question sent nothing
		assert.deepEqual(sent(page, '/ws_calls').slice(m), []);
	});

	test('Enter in an empty partner-ID field: "Call closed: SIP Number Empty"', async () => {
		const n = sent(page, '/ws_baresip').length;
		await page.locator('#idle-dial3').press('Enter');
		assert.deepEqual(await next_sent(page, '/ws_baresip', n), { command: 'call', dial: '', track: 3 });
		const toast = page.locator('#toast-container .toast.text-bg-warning', { hasText: 'Call closed: SIP Number Empty' });
		await toast.waitFor();
		// below the header: the navigation stays usable
		const nav = await page.locator('.cor-nav').boundingBox();
		const box = await toast.boundingBox();
		assert.ok(box.y >= nav.y + nav.height, JSON.stringify({ nav, box }));
		// the field gave up the focus
		assert.notEqual(await page.evaluate(() => document.activeElement.id), 'idle-dial3');
	});

	test('a contact\'s Call dials without a track and shows the tracks view', async () => {
		await page.click('.cor-nav a[href="#settings"]');
		await page.click('#contacts-tab');
		await pane_shown(page, 'contacts');
		const n = sent(page, '/ws_baresip').length;
		await page.locator('#contacts tr', { hasText: 'Bob Peer' }).locator('.callcontact').click();
		await page.waitForFunction(() => location.hash === '#tracks' && !document.getElementById('view-tracks').hidden);
		const call = await next_sent(page, '/ws_baresip', n);
		assert.equal(call.command, 'call');
		assert.match(call.dial, /^sip:1002@/);
		assert.ok(!('track' in call));
		// the first free track takes it
		await card_state('1', 'Established');
		await peer_event('bob', 'CALL_ESTABLISHED');
		await page.click('#activecalls .hangup[data-key="1"]');
		await no_card('1');
		await peer_event('bob', 'CALL_CLOSED');
	});

	test('a caller address and a dial text with markup and quotes show as text and run nothing', async () => {
		const n = calls_frames().length;
		await lab.call('sipp', {
			name: 'odd', scenario: 'uac_caller_until_bye.xml', remote: `127.0.0.1:${host.sip_port}`,
			service: '1001', inject: [[MARKUP, 'Odd']],
		});
		const notice = await until(() => calls_frames().slice(n).find((m) => m.callback === 'INCOMING'), 'INCOMING');
		assert.ok(notice.peeruri.startsWith('sip:' + MARKUP), notice.peeruri);
		const d = dialog(page);
		await d.waitFor();
		assert.equal(await d.locator('.modal-body').textContent(), `Incoming call from '${notice.peeruri}', accept?`);
		await d.getByRole('button', { name: 'OK' }).click();
		await card_state(notice.key, 'Established');
		await check_card(notice.key, notice.peeruri);
		await page.click(`#activecalls .hangup[data-key="${notice.key}"]`);
		await no_card(notice.key);
		assert.equal((await lab.call('sipp_wait', { name: 'odd' })).code, 0);

		// a dial text the engine takes as the address's user part: the
		// call card of the outgoing call shows it whole, as text
		const frames = calls_frames().length;
		await page.fill('#idle-dial2', MARKUP_DIAL);
		await page.click('#idletracks .cor-idle-call[data-track="2"]');
		const calls = await until(() => calls_frames().slice(frames).find((m) => m['2']), 'the outgoing call');
		assert.ok(calls['2'].peer.includes(MARKUP_DIAL), calls['2'].peer);
		await check_card('2', calls['2'].peer);
		await page.click('#activecalls .hangup[data-key="2"]');
		await no_card('2');
		assert.equal(await page.evaluate(() => window.__xss), undefined);
		assert.deepEqual(page.errors, []);
	});

	test('a peer on the service\'s domain shows the stored contact\'s name, markup and quotes as text, without Add Contact', async () => {
		const name = '<img src=x onerror="window.__xss=4">"\'';
		const sip = '1002@' + SERVICE.sip_domain;
		await page.click('.cor-nav a[href="#settings"]');
		await page.click('#contacts-tab');
		await page.click('#buttonaddcontact');
		await dialog(page).waitFor();
		await page.fill('#formaddcontact-name', name);
		await page.fill('#formaddcontact-sip', sip);
		await page.press('#formaddcontact-sip', 'Enter');
		await no_dialog(page);
		await page.locator('#contacts td', { hasText: sip }).waitFor({ state: 'attached' });
		await page.click('.cor-nav a[href="#tracks"]');

		await page.fill('#idle-dial2', sip);
		await page.click('#idletracks .cor-idle-call[data-track="2"]');
		await card_state('2', 'Established');
		await peer_event('bob', 'CALL_ESTABLISHED');
		const peer = calls_frames().filter((m) => m['2']).at(-1)['2'].peer;
		assert.ok(peer.startsWith('sip:' + sip), peer);
		await check_card('2', name);
		assert.ok(await page.locator('#activecalls .addcontactshort').evaluate((b) => b.classList.contains('d-none')));
		await page.click('#activecalls .hangup[data-key="2"]');
		await no_card('2');
		await peer_event('bob', 'CALL_CLOSED');
		assert.equal(await page.evaluate(() => window.__xss), undefined);
		assert.deepEqual(page.errors, []);
	});
});
