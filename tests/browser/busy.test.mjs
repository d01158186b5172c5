/*
 * The page in a live show's busy moments, against the real plug-in (three
 * instances), a real kamailio registrar and Debian baresip peers: the
 * focus after a calls push stays on the same call's control or goes to a
 * neutral place; Enter twice on a contact's Delete deletes one contact;
 * two callers ringing at once get one question each, in turn, and the
 * keys act on the question that is shown, also over the DTMF keyboard and
 * the Add Contact form; a call that ends closes only its own dialogs; a
 * volume drag and twenty quick arrow presses survive calls pushes; a
 * 200-character caller address can be read whole in the question.
 *
 * The page's /ws_calls goes through a route that passes every frame both
 * ways and records them; for the volume cases it can hold the server's
 * calls objects back and hand them to the page one at a time, or hand the
 * page a calls object of its own, so that a push lands exactly in the
 * middle of the user's drag or key presses.
 */
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Lab } from './lib/lab.mjs';
import { Host } from './lib/host.mjs';
import { launch, new_page, no_dialog, open, pane_shown, screenshot, sent, until } from './lib/browser.mjs';
import { card_state, dialogs, focused, menu, no_card, top_dialog_ready } from './lib/cards.mjs';

const LONG_USER = 'guest-' + 'a1b2c3d4e5'.repeat(19) + 'tail';  // 200 characters

let lab, reg, host, browser, page;

/* /ws_calls through the route */
let to_page = null;
const from_server = [];   // every text the server sent, parsed
const from_page = [];     // every command the page sent
let hold_calls = false;   // calls objects are held back while set
const held = [];

before(async () => {
	lab = new Lab();
	reg = await lab.call('registrar', {
		users: [['1001', 'pw-one'], ['1002', 'pw-two'], ['1003', 'pw-three'], ['1004', 'pw-four']]
			.map(([name, password]) => ({ name, password })),
	});
	for (const [name, user, password] of [['bob', '1002', 'pw-two'], ['carol', '1003', 'pw-three'], ['dave', '1004', 'pw-four']])
		await lab.call('peer', { name, user, password, registrar: true, codecs: ['opus'] });
	const account = { user: '1001', password: 'pw-one', domain: reg.domain, outbound: `sip:127.0.0.1:${reg.port}` };
	const contacts = {
		0: { name: 'Ann', sip: 'ann@example.org' },
		1: { name: 'Ben', sip: 'ben@example.org' },
		2: { name: 'Cid', sip: 'cid@example.org' },
		3: { name: 'Dot', sip: 'dot@example.org' },
	};
	host = await new Host(lab, {
		instances: 3,
		files: { 'accounts.json': JSON.stringify({ 0: account }), 'contacts.json': JSON.stringify(contacts) },
	}).start();
	browser = await launch();
	page = await new_page(browser);
	await page.routeWebSocket(/\/ws_calls$/, (ws) => {
		const server = ws.connectToServer();
		ws.onMessage((m) => {
			from_page.push(JSON.parse(String(m)));
			server.send(m);
		});
		server.onMessage((m) => {
			let msg = null;
			try {
				msg = JSON.parse(String(m));
			} catch {
				/* passed on as it is */
			}
			if (msg)
				from_server.push(msg);
			if (hold_calls && msg && !msg.callback) {
				held.push(m);
				return;
			}
			ws.send(m);
		});
		to_page = ws;
	});
	await open(page, host.url);
	await page.waitForFunction(() => document.querySelector('#accounts .badge')?.textContent === 'Online');
	await until(async () => (await page.locator('#idletracks section').count()) === 3, 'three idle cards');
});

after(async () => {
	await browser?.close();
	await host?.dispose();
	await lab?.close();
});

const notices = (type, from = 0) => from_server.slice(from).filter((m) => m.callback === type);
const calls_objects = () => from_server.filter((m) => !m.callback);
const commands = (from = 0, command = null) => from_page.slice(from).filter((c) => !command || c.command === command);

async function peer_event(name, type) {
	return (await lab.call('wait_event', { name, type })).event;
}

/* The page dials `user` from the idle card of `track`; the peer answers. */
async function call_out(track, user, peer) {
	await page.fill('#idle-dial' + track, user);
	await page.click(`#idletracks .cor-idle-call[data-track="${track}"]`);
	await card_state(page, track, 'Established');
	await peer_event(peer, 'CALL_ESTABLISHED');
}

/* A peer calls the plug-in; resolves with the INCOMING notice. */
async function ring(peer) {
	const n = from_server.length;
	await lab.call('dial', { name: peer, uri: `sip:1001@${reg.domain}` });
	return until(() => notices('INCOMING', n)[0], 'the INCOMING notice of ' + peer);
}

/* The peer hangs up; waits for the CLOSED notice and the card's end. */
async function peer_hangs_up(peer, key) {
	const n = from_server.length;
	await lab.call('hangup', { name: peer });
	await until(() => notices('CLOSED', n).length, 'the CLOSED notice');
	await no_card(page, key);
	await peer_event(peer, 'CALL_CLOSED');
}

async function question_text(key) {
	const q = from_server.filter((m) => m.callback === 'INCOMING' && m.key === key).at(-1);
	return `Incoming call from '${q.peeruri}', accept?`;
}

/* Screenshots at 1280x800 and 420x800 without the toasts of what came
 * before (taken off the page: a dialog is open). */
async function shots(name) {
	await page.evaluate(() => document.getElementById('toast-container')?.replaceChildren());
	await screenshot(page, name + '-1280x800');
	await page.setViewportSize({ width: 420, height: 800 });
	await screenshot(page, name + '-420x800');
	await page.setViewportSize({ width: 1280, height: 800 });
}

/* Opens a settings pane's form dialog and types into its first field;
 * returns the dialog's id. */
async function form_typed(pane, button, field, text) {
	await page.click('#' + { contacts: 'contacts-tab', accounts: 'sip-account-tab' }[pane]);
	await pane_shown(page, pane);
	await page.click(button);
	const id = await top_dialog_ready(page);
	await page.waitForFunction((f) => document.activeElement.id === f, field);
	await page.keyboard.type(text);
	return id;
}

async function show_view(view) {
	await page.click(`.cor-nav a[href="#${view}"]`);
	await page.waitForFunction((v) => !document.getElementById('view-' + v).hidden, view);
}

/* Each test starts from the tracks view without dialogs or calls (as the
 * one before it leaves the page when it passes). */
async function reset() {
	hold_calls = false;
	for (const m of held.splice(0))
		to_page.send(m);
	while (await page.locator('.modal').count()) {
		const id = await page.evaluate(() => {
			const top = [...document.querySelectorAll('.modal')].at(-1);
			top.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
			return top.id;
		});
		await page.waitForFunction((d) => !document.getElementById(d), id);
	}
	if (!location_is_tracks(await page.evaluate(() => location.hash)))
		await show_view('tracks');
	for (const key of await page.locator('#activecalls section').evaluateAll((l) => l.map((c) => c.dataset.track))) {
		await page.evaluate((k) => document.querySelector(`#activecalls .hangup[data-key="${k}"]`)?.click(), key);
		await no_card(page, key);
	}
	await until(async () => (await page.locator('#idletracks section').count()) === 3, 'three idle cards');
}

function location_is_tracks(hash) {
	return hash === '' || hash === '#tracks';
}

describe('busy moments', () => {
	beforeEach(reset);

	test('focus after a push with three calls: the same call\'s control, or a neutral place', async () => {
		await call_out(1, '1002', 'bob');
		await call_out(2, '1003', 'carol');
		await call_out(3, '1004', 'dave');

		await page.locator('#activecalls .hangup[data-key="2"]').focus();
		await peer_hangs_up('bob', 1);
		let f = await focused(page);
		assert.deepEqual([f.card, f.key, f.cls.includes('hangup')], ['2', '2', true], JSON.stringify(f));

		// Enter acts on the call the focus belongs to
		let n = from_page.length;
		await page.keyboard.press('Enter');
		assert.deepEqual(await until(() => commands(n)[0], 'the hang-up'), { command: 'hangup', key: '2' });
		await no_card(page, 2);
		await peer_event('carol', 'CALL_CLOSED');
		// its control is gone: a neutral place, no other call's control
		f = await focused(page);
		assert.deepEqual([f.id, f.card], ['view-tracks-title', '']);
		n = from_page.length;
		await page.keyboard.press('Enter');
		// the next thing the page sends is what the user does next
		await page.click('#activecalls .chmix[data-key="3"]');
		assert.deepEqual(await until(() => commands(n)[0], 'the channel mix'), { command: 'chmix', key: '3' });

		// the focus on a card's menu button stays while another card comes
		// (dialled by script, so that the focus stays where it is)
		await page.locator('#dropdown3').focus();
		await page.waitForSelector('#idle-dial1');
		await page.evaluate(() => {
			document.getElementById('idle-dial1').value = '1002';
			document.querySelector('#idletracks .cor-idle-call[data-track="1"]').click();
		});
		await card_state(page, 1, 'Established');
		await peer_event('bob', 'CALL_ESTABLISHED');
		f = await focused(page);
		assert.deepEqual([f.id, f.card], ['dropdown3', '3']);
		for (const [peer, key] of [['bob', 1], ['dave', 3]])
			await peer_hangs_up(peer, key);
		assert.deepEqual(page.errors, []);
	});

	test('Enter twice on a contact\'s Delete deletes that contact only', async () => {
		await show_view('settings');
		await page.click('#contacts-tab');
		await pane_shown(page, 'contacts');
		const del = (sip) => page.locator(`#contacts .deletecontact[data-sip="${sip}"]`);
		await del('ben@example.org').focus();
		const n = sent(page, '/ws_contacts').length;
		await page.keyboard.press('Enter');
		await del('ben@example.org').waitFor({ state: 'detached' });
		// the table, not the next contact's Delete
		const f = await focused(page);
		assert.deepEqual([f.label, f.cls.includes('deletecontact')], ['Contacts', false], JSON.stringify(f));
		await page.keyboard.press('Enter');
		// a delete by pointer after it: the frames in between are all the
		// second Enter could have sent
		await del('dot@example.org').click();
		await del('dot@example.org').waitFor({ state: 'detached' });
		await until(() => sent(page, '/ws_contacts').length >= n + 2, 'the second delete sent');
		assert.deepEqual(sent(page, '/ws_contacts').slice(n), [
			{ command: 'deletecontact', sip: 'ben@example.org' },
			{ command: 'deletecontact', sip: 'dot@example.org' },
		]);
		const left = await page.locator('#contacts .deletecontact').evaluateAll((l) => l.map((b) => b.dataset.sip));
		assert.deepEqual(left, ['ann@example.org', 'cid@example.org']);
		await show_view('tracks');
	});

	test('two callers ringing: one question at a time, the keys act on it, each caller can be answered', async () => {
		// a call that ends meanwhile does not close a ringing caller's question
		await call_out(3, '1002', 'bob');
		const first = await ring('carol');
		const id1 = await top_dialog_ready(page);
		const second = await ring('dave');
		await page.waitForFunction(() => document.querySelector('.modal .cor-waiting')?.textContent === '1 more caller waiting');
		assert.notEqual(first.key, second.key);
		let ds = await dialogs(page);
		assert.equal(ds.length, 1, JSON.stringify(ds));
		assert.equal(ds[0].body, (await question_text(first.key)) + '1 more caller waiting');
		await card_state(page, second.key, 'Incoming');
		await shots('two-ringing-callers');

		await peer_hangs_up('bob', 3);
		assert.equal(await top_dialog_ready(page), id1);
		ds = await dialogs(page);
		assert.deepEqual(ds.map((d) => d.id), [id1]);

		// Escape refuses the caller whose question is shown
		let n = from_page.length;
		await page.keyboard.press('Escape');
		assert.deepEqual(await until(() => commands(n)[0], 'the refusal'), { command: 'hangup', key: first.key });
		await peer_event('carol', 'CALL_CLOSED');
		// then the next caller's question, with the focus
		const id2 = await top_dialog_ready(page);
		assert.notEqual(id2, id1);
		ds = await dialogs(page);
		assert.equal(ds.length, 1);
		assert.equal(ds[0].body, await question_text(second.key));
		// Tab, Tab, Enter: OK of this question
		await page.keyboard.press('Tab');
		assert.equal((await focused(page)).text, 'Cancel');
		await page.keyboard.press('Tab');
		assert.equal((await focused(page)).text, 'OK');
		n = from_page.length;
		await page.keyboard.press('Enter');
		assert.deepEqual(await until(() => commands(n)[0], 'the answer'), { command: 'accept', key: second.key });
		await no_dialog(page);
		await card_state(page, second.key, 'Established');
		await peer_event('dave', 'CALL_ESTABLISHED');
		await peer_hangs_up('dave', second.key);
		assert.deepEqual(page.errors, []);
	});

	test('a question over the DTMF keyboard takes the keys; the keyboard stays; the ended call closes its own', async () => {
		const dave_key = '2';
		await call_out(dave_key, '1004', 'dave');
		await menu(page, dave_key);
		await page.click(`#activecalls .keyboard[data-key="${dave_key}"]`);
		const dtmf = await top_dialog_ready(page);
		await page.locator(`#${dtmf} .btn-dtmf`, { hasText: '5' }).focus();

		const q = await ring('carol');
		const question = await top_dialog_ready(page);
		const ds = await dialogs(page);
		assert.deepEqual(ds.map((d) => [d.id, d.inert]), [[dtmf, true], [question, false]]);
		assert.ok(ds[1].z > ds[0].z, JSON.stringify(ds));
		assert.equal(ds[1].body, await question_text(q.key));
		// the question is what the eye sees at the centre of the window
		const hit = await page.evaluate(() => document.elementFromPoint(innerWidth / 2, innerHeight / 2)?.closest('.modal')?.id);
		assert.equal(hit, question);

		let n = from_page.length;
		await page.keyboard.press('Escape');
		assert.deepEqual(await until(() => commands(n)[0], 'the refusal'), { command: 'hangup', key: q.key });
		await peer_event('carol', 'CALL_CLOSED');
		await page.waitForFunction((id) => !document.getElementById(id), question);
		// back in the keyboard, on the key that had the focus
		assert.deepEqual(await focused(page).then((f) => [f.dialog, f.text]), [dtmf, '5']);
		n = from_page.length;
		await page.keyboard.press('Enter');
		assert.deepEqual(await until(() => commands(n)[0], 'the tone'), { command: 'dtmf', tone: '5', key: dave_key });
		assert.equal((await peer_event('dave', 'CALL_DTMF_START')).param, '5');

		// its call ends: the keyboard closes, the focus goes to a neutral place
		await peer_hangs_up('dave', dave_key);
		await no_dialog(page);
		assert.equal((await focused(page)).id, 'view-tracks-title');
	});

	test('a question over the Add Contact form; a call that ends keeps the form and the account form with their text', async () => {
		await call_out(2, '1002', 'bob');
		await show_view('settings');
		const form = await form_typed('contacts', '#buttonaddcontact', 'formaddcontact-name', 'Gu');

		const q = await ring('carol');
		const question = await top_dialog_ready(page);
		assert.notEqual(question, form);
		assert.equal((await dialogs(page)).find((d) => d.id === question).body, await question_text(q.key));
		// what is typed now goes to the question, not into the form
		await page.keyboard.type('x');
		await page.keyboard.press('Tab');
		await page.keyboard.press('Tab');
		assert.equal((await focused(page)).text, 'OK');
		const n = from_page.length;
		await page.keyboard.press('Enter');
		assert.deepEqual(await until(() => commands(n)[0], 'the answer'), { command: 'accept', key: q.key });
		await peer_event('carol', 'CALL_ESTABLISHED');
		await page.waitForFunction((id) => !document.getElementById(id), question);
		assert.equal((await focused(page)).id, 'formaddcontact-name');
		await page.keyboard.type('est');
		assert.equal(await page.inputValue('#formaddcontact-name'), 'Guest');

		// the caller on track 2 hangs up: the form stays with its text
		await peer_hangs_up('bob', 2);
		await page.locator('#toast-container .toast', { hasText: 'Call closed' }).first().waitFor();
		assert.deepEqual((await dialogs(page)).map((d) => d.id), [form]);
		assert.equal(await page.inputValue('#formaddcontact-name'), 'Guest');
		await page.fill('#formaddcontact-sip', 'guest@example.org');
		await page.press('#formaddcontact-sip', 'Enter');
		await no_dialog(page);
		await page.locator('#contacts td', { hasText: /^Guest$/ }).waitFor({ state: 'attached' });

		// the account form likewise
		const acc = await form_typed('accounts', '#buttonaddsip', 'formaddsip-user', '777');
		await peer_hangs_up('carol', q.key);
		assert.deepEqual((await dialogs(page)).map((d) => d.id), [acc]);
		assert.equal(await page.inputValue('#formaddsip-user'), '777');
		assert.equal((await focused(page)).id, 'formaddsip-user');
		await page.keyboard.press('Escape');
		await no_dialog(page);
		await show_view('tracks');
		assert.deepEqual(page.errors, []);
	});

	test('twenty quick arrow presses from 0 end at 1, with stale pushes in between', async () => {
		await call_out(1, '1002', 'bob');
		await menu(page, 1);
		const slider = page.locator('#formControlRange1');
		await slider.focus();
		let n = from_page.length;
		await page.keyboard.press('Home');
		await page.waitForFunction(() => document.querySelector('label[for="formControlRange1"]').textContent === 'Volume (0)');
		assert.deepEqual(commands(n, 'volume'), [{ command: 'volume', key: '1', value: '0' }]);

		n = from_page.length;
		hold_calls = true;
		for (let i = 0; i < 10; i++)
			await page.keyboard.press('ArrowRight');
		await until(() => held.length >= 10, 'ten calls objects held');
		// the first of them, 0.05, reaches the page while the user is at 0.5
		to_page.send(held.shift());
		await page.waitForFunction(() => document.querySelector('label[for="formControlRange1"]').textContent === 'Volume (0.05)');
		for (let i = 0; i < 10; i++)
			await page.keyboard.press('ArrowRight');
		await until(() => held.length >= 19, 'nineteen calls objects held');
		hold_calls = false;
		for (const m of held.splice(0))
			to_page.send(m);
		await page.waitForFunction(() => document.querySelector('label[for="formControlRange1"]').textContent === 'Volume (1)');
		const values = commands(n, 'volume').map((c) => c.value);
		assert.deepEqual(values, Array.from({ length: 20 }, (_, i) => String(Math.round((i + 1) * 5) / 100)));
		assert.equal(await slider.inputValue(), '1');
		assert.equal((await focused(page)).id, 'formControlRange1');
		assert.ok(await page.locator('#dropdown1 + .dropdown-menu').evaluate((m) => m.classList.contains('show')));
		await page.keyboard.press('Escape');
		await page.waitForFunction(() => !document.querySelector('#dropdown1 + .dropdown-menu').classList.contains('show'));
		await peer_hangs_up('bob', 1);
	});

	test('a push in the middle of a volume drag: the value sent is where the drag ended', async () => {
		await call_out(1, '1002', 'bob');
		await menu(page, 1);
		const box = await page.locator('#formControlRange1').boundingBox();
		const y = box.y + box.height / 2;
		const at = (v) => box.x + 8 + (box.width - 16) * (v / 2);
		let n = from_page.length;
		await page.mouse.move(at(1), y);
		await page.mouse.down();
		await page.mouse.move(at(1.5), y, { steps: 5 });
		// a calls object in which this card changed (its channel mix)
		// arrives during the drag
		const last = calls_objects().at(-1);
		to_page.send(JSON.stringify({ ...last, 1: { ...last[1], chmix: 'Mono R' } }));
		await page.waitForFunction(() => document.querySelector('#activecalls .chmix[data-key="1"]').textContent === 'Mono R');
		await page.mouse.move(box.x + box.width + 20, y, { steps: 5 });
		await page.mouse.up();
		assert.deepEqual(await until(() => commands(n, 'volume')[0], 'the volume'), { command: 'volume', key: '1', value: '2' });
		await page.waitForFunction(() => document.querySelector('label[for="formControlRange1"]').textContent === 'Volume (2)');
		assert.deepEqual(commands(n, 'volume').length, 1);
		// the server's own push shows the real channel mix again
		await page.waitForFunction(() => document.querySelector('#activecalls .chmix[data-key="1"]').textContent === 'Stereo');
		assert.equal(await page.locator('#formControlRange1').inputValue(), '2');
		await page.keyboard.press('Escape');
		await peer_hangs_up('bob', 1);
		assert.deepEqual(page.errors, []);
	});

	test('a 200-character caller address can be read whole in the question at 1280 and 420 px', async () => {
		assert.equal(LONG_USER.length, 200);
		const n = from_server.length;
		await lab.call('sipp', {
			name: 'long', scenario: 'uac_caller_until_bye.xml', remote: `127.0.0.1:${host.sip_port}`,
			service: '1001', inject: [[LONG_USER, 'Long']],
		});
		const notice = await until(() => notices('INCOMING', n)[0], 'INCOMING');
		assert.ok(notice.peeruri.includes(LONG_USER), notice.peeruri);
		const id = await top_dialog_ready(page);
		for (const width of [1280, 420]) {
			await page.setViewportSize({ width, height: 800 });
			const m = await page.evaluate((d) => {
				const body = document.querySelector(`#${d} .dialog-body`);
				const r = body.getBoundingClientRect();
				const range = document.createRange();
				range.selectNodeContents(body.firstChild);
				const t = range.getBoundingClientRect();
				return {
					overflow: body.scrollWidth - body.clientWidth,
					inside: t.left >= r.left - 0.5 && t.right <= r.right + 0.5,
					in_window: r.left >= 0 && r.right <= innerWidth,
					lines: range.getClientRects().length,
				};
			}, id);
			assert.deepEqual([m.overflow <= 0, m.inside, m.in_window], [true, true, true], `${width}px: ${JSON.stringify(m)}`);
			assert.ok(m.lines > 1, `${width}px: the address wraps`);
		}
		await page.setViewportSize({ width: 1280, height: 800 });
		await shots('long-caller-address');
		const c = from_page.length;
		await page.getByRole('button', { name: 'OK' }).click();
		assert.deepEqual(await until(() => commands(c)[0], 'the answer'), { command: 'accept', key: notice.key });
		await card_state(page, notice.key, 'Established');
		await page.click(`#activecalls .hangup[data-key="${notice.key}"]`);
		await no_card(page, notice.key);
		assert.equal((await lab.call('sipp_wait', { name: 'long' })).code, 0);
		assert.deepEqual(page.errors, []);
	});
});
