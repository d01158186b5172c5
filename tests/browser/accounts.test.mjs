/*
 * The accounts pane and the "Your ID" line against the real plug-in and a
 * real kamailio registrar: a stored service account registers through an
 * outbound proxy on this machine and shows online; edits with and without
 * a new password send the delete and the whole stored record; a wrong
 * password shows offline; an edit with a control character is refused by
 * the form;
 * accounts added with the form's checks, chosen
 * in an idle card's select and deleted; the update notice and account
 * fields holding markup show as text; an edit that changes the user or
 * the domain asks for the password and sends nothing until it has one.
 */
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Lab } from './lib/lab.mjs';
import { Host } from './lib/host.mjs';
import { SERVICE } from './lib/service.mjs';
import {
	dialog, launch, new_page, next_sent, no_dialog, open, pane_shown, received, sent, socket, until,
} from './lib/browser.mjs';
import { meter_drawn } from './lib/meters.mjs';

const UPDATE = '<b>27</b>"\'<img src=x onerror="window.__xss=1">';
const MARKUP_USER = '<img src=x onerror="window.__xss=2">"\'';

let lab, reg, host, browser, page;

before(async () => {
	lab = new Lab();
	reg = await lab.call('registrar', {
		users: [{ name: '631', password: 'pw-svc' }, { name: '1001', password: 'pw-one' }, { name: '1002', password: 'pw-two' }],
	});
	browser = await launch();
	page = await new_page(browser, { permissions: ['clipboard-read', 'clipboard-write'] });
	host = await new Host(lab, { input: 'tone:1000:0.7', files: { 'accounts.json': JSON.stringify({ 0: service_record() }) } }).start();
	await open(page, host.url);
});

after(async () => {
	await browser?.close();
	await host?.dispose();
	await lab?.close();
});

const service_record = () => ({
	user: '631', password: 'pw-svc', domain: SERVICE.sip_domain, outbound: `sip:127.0.0.1:${reg.port}`,
});

const PASSWORD_NOTE = 'Leave empty to keep the stored password (only while the username and domain stay the same).';
const PASSWORD_NEEDED = 'Enter the password: with a new username or domain the stored password is not kept.';

const accounts_pushed = () => received(page, '/ws_baresip').filter((m) => m.callback !== 'UPDATE');

function rows() {
	return page.locator('#accounts tbody tr').evaluateAll((l) => l.map((r) => ({
		account: r.cells[0].textContent,
		status: r.cells[1].textContent,
		edit: r.querySelector('.editsip').getAttribute('aria-label'),
		del: r.querySelector('.deletesip').getAttribute('aria-label'),
	})));
}

function id_line() {
	return page.evaluate(() => ({
		shown: !document.querySelector('.cor-id').classList.contains('d-none'),
		id: document.getElementById('sipid').textContent,
		online: document.getElementById('sipdot').classList.contains('cor-dot-online'),
		tooltip: document.getElementById('sipdot').title,
		status: document.getElementById('sipstatus').textContent,
	}));
}

async function edit(password) {
	await page.click(`#accounts .editsip[data-user="631"]`);
	const d = dialog(page);
	await d.waitFor();
	assert.equal(await d.locator('.modal-title').textContent(), 'Edit SIP Account');
	assert.equal(await page.inputValue('#formeditsip-user'), '631');
	assert.equal(await page.inputValue('#formeditsip-domain'), SERVICE.sip_domain);
	assert.equal(await page.inputValue('#formeditsip-password'), '');
	if (password)
		await page.fill('#formeditsip-password', password);
	const from = sent(page, '/ws_baresip').length;
	await d.getByRole('button', { name: 'Save' }).click();
	await no_dialog(page);
	const del = await next_sent(page, '/ws_baresip', from);
	const add = await next_sent(page, '/ws_baresip', from + 1);
	return { del, add };
}

describe('accounts', () => {
	test('the update notice shows its version as text', async () => {
		// The notice goes out 8 s after an account that asks for it is
		// made, to the pages open then: store the service account again,
		// with "update", now that the page listens (from a socket of its
		// own, so the page's socket records only what the page sent), once
		// the start-up run has made the stored one's user agent.
		await until(async () => (await id_line()).online, 'the service account online');
		await page.evaluate(async (frames) => {
			const ws = new WebSocket(location.origin.replace(/^http/, 'ws') + '/ws_baresip');
			await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
			for (const f of frames)
				ws.send(JSON.stringify(f));
			ws.close();
		}, [
			{ command: 'deletesip', user: '631', domain: SERVICE.sip_domain },
			{ command: 'addsip', ...service_record(), update: UPDATE },
		]);
		const d = dialog(page);
		await d.waitFor();
		assert.equal(await d.locator('.modal-title').textContent(), 'Update available');
		assert.equal(await d.locator('.modal-body').textContent(), 'Please update to ' + UPDATE);
		assert.equal(await d.locator('.modal-body *').count(), 0);
		// Download opens the installation page and leaves the dialog open
		// (the request is refused here: nothing leaves the machine)
		const [popup] = await Promise.all([
			page.waitForEvent('popup'),
			page.context().waitForEvent('request', { predicate: (r) => r.url() === SERVICE.install_url }),
			d.getByRole('button', { name: 'Download' }).click(),
		]);
		await popup.close();
		assert.equal(await dialog(page).count(), 1);
		await d.getByRole('button', { name: 'Cancel' }).click();
		await no_dialog(page);
		assert.equal(await page.evaluate(() => window.__xss), undefined);
	});

	test('a tone peaking at 0.7 ("-3.0" dB) draws the idle card\'s bars at 92.5 %, red, valuenow 93', async () => {
		const { fields: f, bars } = await meter_drawn(page, '#idletracks section[data-track="1"] .cor-input-meter', 0, ['-3.0', '-3.0']);
		assert.deepEqual([f[2], f[3]], ['-3.0', '-3.0']);
		assert.deepEqual(bars, ['Left', 'Right'].map((label) =>
			({ label, width: 92.5, cls: ['bg-danger'], now: 93 })));
	});

	test('"Your ID": the service account online, copied; offline after a wrong password; the edits send the stored record', async () => {
		await until(async () => (await id_line()).online, 'the service account online');
		assert.deepEqual(await id_line(),
			{ shown: true, id: '631@' + SERVICE.sip_domain, online: true, tooltip: 'Online', status: 'Online' });
		assert.equal(await page.locator('#sipstatus').getAttribute('role'), 'status');

		await page.click('#btn-copy-id');
		await page.locator('#toast-container .toast', { hasText: 'Copied 631@' + SERVICE.sip_domain }).waitFor();
		assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '631@' + SERVICE.sip_domain);

		await page.click('.cor-nav a[href="#settings"]');
		await page.click('#sip-account-tab');
		await pane_shown(page, 'accounts');
		assert.deepEqual(await rows(), [{
			account: '631@' + SERVICE.sip_domain, status: 'Online',
			edit: 'Edit 631@' + SERVICE.sip_domain, del: 'Delete 631@' + SERVICE.sip_domain,
		}]);

		// no new password: the record goes back as it was pushed, without
		// a password, and the server keeps the stored one
		const outbound = `sip:127.0.0.1:${reg.port}`;
		let pushes = accounts_pushed().length;
		const keep = await edit('');
		assert.deepEqual(keep.del, { command: 'deletesip', user: '631', domain: SERVICE.sip_domain, edit: true });
		assert.deepEqual(keep.add, {
			command: 'addsip', user: '631', domain: SERVICE.sip_domain,
			outbound, status: true,
		});
		// the new user agent registers again, with the stored password
		await until(() => accounts_pushed().slice(pushes).some((a) => a[0] && a[0].status === true), 'online again');
		assert.equal(JSON.parse(host.read('accounts.json'))[0].password, 'pw-svc');

		// a wrong new password replaces the stored one: offline
		pushes = accounts_pushed().length;
		const wrong = await edit('not-it');
		assert.equal(wrong.add.password, 'not-it');
		assert.equal(wrong.add.outbound, outbound);
		await until(() => accounts_pushed().slice(pushes).some((a) => a[0] && a[0].status === false), 'offline');
		await until(async () => !(await id_line()).online, 'the dot offline');
		assert.deepEqual(await id_line(),
			{ shown: true, id: '631@' + SERVICE.sip_domain, online: false, tooltip: 'Offline', status: 'Offline' });
		assert.equal((await rows())[0].status, 'Offline');

		// and the right one again: online
		await edit('pw-svc');
		await until(async () => (await id_line()).online, 'online with the right password');
		assert.equal((await rows())[0].status, 'Online');
		assert.equal(JSON.parse(host.read('accounts.json'))[0].password, 'pw-svc');

		// a control character in the new password: the form refuses it
		// and sends nothing; the account stays as it was
		const stored = host.read('accounts.json');
		await page.click(`#accounts .editsip[data-user="631"]`);
		const d = dialog(page);
		await d.waitFor();
		await page.fill('#formeditsip-password', 'pw\u0007svc');
		const from = sent(page, '/ws_baresip').length;
		await d.getByRole('button', { name: 'Save' }).click();
		await d.locator('#formeditsip-password.is-invalid').waitFor();
		assert.equal(sent(page, '/ws_baresip').length, from);
		await page.keyboard.press('Escape');
		await no_dialog(page);
		assert.equal(host.read('accounts.json'), stored);
		assert.deepEqual((await rows()).map((r) => r.account), ['631@' + SERVICE.sip_domain]);
		// the page never gets a password, nor shows one
		const texts = socket(page, '/ws_baresip').received;
		assert.ok(texts.every((t) => !t.includes('"password"') && !t.includes('pw-svc')));
		assert.ok(!(await page.content()).includes('pw-svc'));
		assert.deepEqual(page.errors, []);
	});

	test('New Account with the form\'s checks; two accounts give the idle card a select; Delete; the ID line stays', async () => {
		await page.click('#buttonaddsip');
		const d = dialog(page);
		await d.waitFor();
		assert.equal(await d.locator('.modal-title').textContent(), 'Add SIP Account');
		await page.waitForFunction(() => document.activeElement.id === 'formaddsip-user');
		const from = sent(page, '/ws_baresip').length;
		await d.getByRole('button', { name: 'Save' }).click();
		for (const f of ['user', 'domain', 'password'])
			await d.locator(`#formaddsip-${f}.is-invalid`).waitFor();
		assert.equal(sent(page, '/ws_baresip').length, from);
		await page.fill('#formaddsip-user', '1001');
		await page.fill('#formaddsip-domain', reg.domain);
		await page.fill('#formaddsip-password', 'pw-one');
		await d.getByRole('button', { name: 'Save' }).click();
		await no_dialog(page);
		assert.deepEqual(await next_sent(page, '/ws_baresip', from),
			{ command: 'addsip', user: '1001', domain: reg.domain, password: 'pw-one' });
		await until(async () => (await rows()).some((r) => r.account === '1001@' + reg.domain && r.status === 'Online'), 'the new account online');

		// the idle card of track 1 now offers both accounts
		await page.click('.cor-nav a[href="#tracks"]');
		const select = page.locator('#idletracks .cor-idle-uag');
		await until(async () => (await select.evaluate((s) => s.options.length)) === 2, 'two options');
		assert.ok(!(await select.evaluate((s) => s.classList.contains('d-none'))));
		assert.deepEqual(await select.evaluate((s) => [...s.options].map((o) => o.value)),
			['631@' + SERVICE.sip_domain, '1001@' + reg.domain]);
		assert.ok(!(await page.locator('#current_uag').evaluate((s) => s.classList.contains('d-none'))));
		const n = sent(page, '/ws_baresip').length;
		await select.selectOption('1001@' + reg.domain);
		assert.deepEqual(await next_sent(page, '/ws_baresip', n), { command: 'uagcurrent', aor: '1001@' + reg.domain });
		await until(() => accounts_pushed().some((a) => a[1] && a[1].current === true), 'the current mark');
		await until(async () => (await select.inputValue()) === '1001@' + reg.domain, 'the select follows');

		// deleting the service account leaves the ID line as it was
		const before_id = await id_line();
		await page.click('.cor-nav a[href="#settings"]');
		await pane_shown(page, 'accounts');
		await page.click('#accounts .deletesip[data-user="631"]');
		await until(async () => (await rows()).length === 1, 'one row left');
		assert.deepEqual(await id_line(), before_id);
		await until(async () => select.evaluate((s) => s.classList.contains('d-none')), 'the select hidden again');
	});

	test('an account whose user holds markup and quotes shows as text and is deleted by its row', async () => {
		const from = sent(page, '/ws_baresip').length;
		await page.click('#buttonaddsip');
		await dialog(page).waitFor();
		await page.fill('#formaddsip-user', MARKUP_USER);
		await page.fill('#formaddsip-domain', 'example.invalid');
		await page.fill('#formaddsip-password', 'x');
		await dialog(page).getByRole('button', { name: 'Save' }).click();
		await no_dialog(page);
		await next_sent(page, '/ws_baresip', from);
		await until(async () => (await rows()).length === 2, 'the new row');
		// the freed key "0" is taken again, so the new row comes first
		const row = (await rows())[0];
		assert.equal(row.account, MARKUP_USER + '@example.invalid');
		assert.equal(row.del, 'Delete ' + MARKUP_USER + '@example.invalid');
		assert.equal(await page.locator('#accounts img, #idletracks option img').count(), 0);
		assert.ok((await page.locator('#idletracks .cor-idle-uag option').allTextContents()).includes(MARKUP_USER + '@example.invalid'));
		await page.locator('#accounts .deletesip').nth(0).click();
		assert.deepEqual(sent(page, '/ws_baresip').at(-1), { command: 'deletesip', user: MARKUP_USER, domain: 'example.invalid' });
		await until(async () => (await rows()).length === 1, 'the row removed');
		assert.equal(await page.evaluate(() => window.__xss), undefined);
		assert.deepEqual(page.errors, []);
	});
	test('an edit of the user or the domain asks for the password: Save refused, nothing sent; undone, it keeps the stored one', async () => {
		await page.click('.cor-nav a[href="#settings"]');
		await page.click('#sip-account-tab');
		await pane_shown(page, 'accounts');
		const aor = (user) => user + '@' + reg.domain;
		const online = (user) => until(async () => (await rows()).some((r) => r.account === aor(user) && r.status === 'Online'), aor(user) + ' online');
		const stored = (user) => Object.values(JSON.parse(host.read('accounts.json'))).filter((r) => r.user === user);
		await online('1001');
		assert.equal(stored('1001')[0].password, 'pw-one');

		const open_edit = async (user) => {
			await page.click(`#accounts .editsip[data-user="${user}"]`);
			const d = dialog(page);
			await d.waitFor();
			assert.equal(await page.inputValue('#formeditsip-user'), user);
			return d;
		};
		const password_field = () => page.evaluate(() => {
			const f = document.getElementById('formeditsip-password');
			const fb = f.nextElementSibling?.classList.contains('invalid-feedback') ? f.nextElementSibling : null;
			return {
				invalid: f.classList.contains('is-invalid'),
				required: f.required,
				message: fb ? fb.textContent : '',
				described: (f.getAttribute('aria-describedby') || '').split(' ').includes(fb?.id),
				note: document.getElementById('formeditsip-password-note').textContent,
			};
		});
		const asked = { invalid: true, required: true, message: PASSWORD_NEEDED, described: true, note: PASSWORD_NOTE };

		for (const [field, value] of [['user', '1002'], ['domain', 'example.invalid']]) {
			const d = await open_edit('1001');
			assert.equal((await password_field()).note, PASSWORD_NOTE);
			const original = await page.inputValue(`#formeditsip-${field}`);
			const from = sent(page, '/ws_baresip').length;
			const pushes = accounts_pushed().length;
			// the form asks as soon as the field changes, and Save keeps
			// asking
			await page.fill(`#formeditsip-${field}`, value);
			assert.deepEqual(await password_field(), asked, field);
			await d.getByRole('button', { name: 'Save' }).click();
			assert.equal(await dialog(page).count(), 1, field);
			assert.deepEqual(await password_field(), asked, field);
			// the old text again: nothing to ask; Save sends the stored
			// record without a password, the first frames since the
			// refused Save
			await page.fill(`#formeditsip-${field}`, original);
			assert.deepEqual(await password_field(), { ...asked, invalid: false, required: false, message: '', described: true });
			await d.getByRole('button', { name: 'Save' }).click();
			await no_dialog(page);
			await next_sent(page, '/ws_baresip', from + 1);
			const [del, add] = sent(page, '/ws_baresip').slice(from);
			assert.deepEqual(del, { command: 'deletesip', user: '1001', domain: reg.domain, edit: true }, field);
			assert.deepEqual([add.command, add.user, add.domain, 'password' in add], ['addsip', '1001', reg.domain, false], field);
			assert.equal(sent(page, '/ws_baresip').length, from + 2, field);
			// the stored password went with it: registered again
			await until(() => accounts_pushed().slice(pushes).some((a) => Object.values(a).some((r) => r.user === '1001' && r.status === true)), 'online again');
			assert.equal(stored('1001')[0].password, 'pw-one', field);
		}

		// a new user with its password: stored with it, registers
		const d = await open_edit('1001');
		const from = sent(page, '/ws_baresip').length;
		await page.fill('#formeditsip-user', '1002');
		await d.getByRole('button', { name: 'Save' }).click();
		assert.deepEqual(await password_field(), asked);
		await page.fill('#formeditsip-password', 'pw-two');
		assert.equal((await password_field()).invalid, false);
		await d.getByRole('button', { name: 'Save' }).click();
		await no_dialog(page);
		await next_sent(page, '/ws_baresip', from + 1);
		const [del, add] = sent(page, '/ws_baresip').slice(from);
		assert.deepEqual(del, { command: 'deletesip', user: '1001', domain: reg.domain, edit: true });
		assert.deepEqual([add.command, add.user, add.domain, add.password], ['addsip', '1002', reg.domain, 'pw-two']);
		await online('1002');
		assert.deepEqual(stored('1001'), []);
		assert.equal(stored('1002')[0].password, 'pw-two');
		assert.deepEqual(page.errors, []);
	});
});
