/*
 * The dialogs that wait for their change, against the real plug-in: a
 * dialog closes as done only once the pushed state holds its change (in
 * whatever form the server stores it), says what happens meanwhile, keeps
 * what was typed whenever the change did not go through, keeps the focus
 * inside while it waits, and never waits without end. The plug-in's store
 * held (its lock taken, its folder refusing files), the host stopped
 * (SIGSTOP) and the host killed, in that order on one host. Also: a
 * refusal reaches only the page that asked, the account forms refuse
 * control characters, a refused account edit keeps its dialog, failed
 * saves give one notice per store, and a very long contact name leaves
 * the other columns as they were.
 */
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import path from 'node:path';
import { Lab } from './lib/lab.mjs';
import { Host } from './lib/host.mjs';
import { axe_check, dialog, launch, new_page, no_dialog, open, pane_shown, received, screenshot, sent, until } from './lib/browser.mjs';

let lab, host, browser, page;
let immutable = false;

/* An account stored with a control character in one of its parameters
 * (a file edited by hand): the server refuses it when the edit sends it
 * back. */
const ODD = { user: 'odd', password: 'pw-odd', domain: '127.0.0.1:9', regint: '6\u007f' };

const STILL_WAITING = 'The plug-in has not answered yet.';
const NOT_SENT = 'Not saved: there is no connection to the plug-in.';
const CLOSED = 'The connection to the plug-in closed before it answered: the change may not have been stored.';

before(async () => {
	lab = new Lab();
	host = await new Host(lab, {
		files: {
			'contacts.json': JSON.stringify({ 0: { name: 'Ann', sip: 'ann@example.org' } }),
			'accounts.json': JSON.stringify({ 0: ODD }),
		},
	}).start();
	browser = await launch();
	page = await new_page(browser);
	await open(page, host.url + '#settings');
});

after(async () => {
	if (immutable)
		spawnSync('chattr', ['-i', host.folder]);
	try {
		host?.signal('SIGCONT');
	} catch {
		/* gone already */
	}
	await browser?.close();
	await host?.dispose();
	await lab?.close();
});

function contacts_stored() {
	return Object.values(JSON.parse(host.read('contacts.json') || '{}'));
}

/* The state a dialog shows about its change (ui_changes.js), its status
 * texts, and where the focus is. */
function dialog_state() {
	return page.evaluate(() => {
		const el = document.querySelector('.modal.show');
		if (!el)
			return null;
		const buttons = [...el.querySelectorAll('.modal-footer button')];
		return {
			change: el.dataset.change ?? '',
			status: [...el.querySelectorAll('.cor-refusal, .cor-still-waiting')]
				.map((b) => b.getAttribute('role') + ': ' + b.textContent),
			buttons: buttons.filter((b) => !b.hidden).map((b) => b.textContent),
			focus_inside: el.contains(document.activeElement),
		};
	});
}

async function contact_dialog(name, sip) {
	await page.click('#contacts-tab');
	await pane_shown(page, 'contacts');
	await page.click('#buttonaddcontact');
	const d = dialog(page);
	await d.waitFor();
	await d.locator('#formaddcontact-name').fill(name);
	await d.locator('#formaddcontact-sip').fill(sip);
	return d;
}

async function typed(d) {
	return [await d.locator('#formaddcontact-name').inputValue(), await d.locator('#formaddcontact-sip').inputValue()];
}

function error_toasts() {
	return page.locator('#toast-container .toast[data-type="error"]').evaluateAll((l) =>
		l.filter((t) => t.classList.contains('show')).map((t) => t.querySelector('.toast-body').textContent));
}

describe('dialogs that wait for their change', () => {
	/* each test starts with no dialog open (one left by a failed test
	 * would hide the page from the next) */
	beforeEach(async () => {
		for (let i = 0; i < 3 && await dialog(page).count(); i++) {
			await dialog(page).locator('.modal-header .btn-close').click();
			await no_dialog(page).catch(() => {});
		}
	});

	test('a long contact name wraps in its cell; a name the server cuts still closes the dialog', async () => {
		const widths = () => page.locator('#contacts thead th').evaluateAll((l) => l.map((th) => th.getBoundingClientRect().width));
		await page.click('#contacts-tab');
		await pane_shown(page, 'contacts');
		const before_wide = await widths();
		await page.setViewportSize({ width: 420, height: 800 });
		const before_narrow = await widths();
		await page.setViewportSize({ width: 1280, height: 800 });

		const long = 'L'.repeat(1000);
		const d = await contact_dialog(long, 'long@example.org');
		await d.locator('.btn-formaddcontact').click();
		await no_dialog(page);
		const cell = page.locator('#contacts tbody tr', { hasText: 'long@example.org' }).locator('td').first();
		assert.equal(await cell.textContent(), long);
		assert.deepEqual(await widths(), before_wide);
		await page.setViewportSize({ width: 420, height: 800 });
		assert.deepEqual(await widths(), before_narrow);
		// the row's buttons stay inside the window, at the row's top
		const box = await page.locator('#contacts .deletecontact[data-sip="long@example.org"]').boundingBox();
		const row = await cell.boundingBox();
		assert.ok(box.x + box.width <= 420, JSON.stringify(box));
		assert.ok(box.y < row.y + box.height, JSON.stringify([box, row]));
		await screenshot(page, 'contacts-long-name-420');
		await page.setViewportSize({ width: 1280, height: 800 });

		// a NUL ends the name the server stores: the contact holds all
		// the same, so the dialog closes
		const n = await contact_dialog('Nul\u0000cut', 'nul@example.org');
		await n.locator('.btn-formaddcontact').click();
		await no_dialog(page);
		assert.ok(contacts_stored().some((c) => c.sip === 'nul@example.org'));
		assert.deepEqual(page.errors, []);
	});

	test('account forms refuse control characters; a refused edit keeps its dialog; the other page hears nothing', async () => {
		const other = await new_page(browser);
		await open(other, host.url + '#settings');

		await page.click('#sip-account-tab');
		await pane_shown(page, 'accounts');
		await page.click('#buttonaddsip');
		const d = dialog(page);
		await d.waitFor();
		const from = sent(page, '/ws_baresip').length;
		await page.fill('#formaddsip-user', 'new\tuser');
		await page.fill('#formaddsip-domain', '127.0.0.1:9');
		await page.fill('#formaddsip-password', 'pw');
		await d.getByRole('button', { name: 'Save' }).click();
		await d.locator('#formaddsip-user.is-invalid').waitFor();
		assert.match(await d.locator('#formaddsip-user ~ .invalid-feedback').textContent(), /control character/);
		assert.equal(sent(page, '/ws_baresip').length, from);
		await page.keyboard.press('Escape');
		await no_dialog(page);

		// the stored record holds one: the edit sends it back, the server
		// refuses, the dialog stays with what was typed and the reason
		const stored = host.read('accounts.json');
		await page.click('#accounts .editsip[data-user="odd"]');
		await d.waitFor();
		await page.fill('#formeditsip-password', 'pw-new');
		await d.getByRole('button', { name: 'Save' }).click();
		const reason = d.locator('.cor-refusal[role="alert"]');
		await reason.waitFor();
		assert.equal(await reason.textContent(),
			'Account not changed: a field holds a control character; it is kept as it was');
		assert.deepEqual(sent(page, '/ws_baresip').slice(from),
			[{ command: 'deletesip', user: 'odd', domain: '127.0.0.1:9', edit: true },
				{ command: 'addsip', user: 'odd', domain: '127.0.0.1:9', regint: '6\u007f', password: 'pw-new' }]);
		assert.equal(await page.inputValue('#formeditsip-password'), 'pw-new');
		assert.ok((await dialog_state()).focus_inside);
		await until(() => host.read('accounts.json') === stored || null, 'the account as it was');
		await page.locator('#accounts .editsip[data-user="odd"]').waitFor({ state: 'attached' });
		await axe_check(page, '.modal.show', 'a refused edit');
		// the other page saw the pushes, no refusal and no toast
		const last_push = (p) => JSON.stringify(received(p, '/ws_baresip').filter((m) => !m.callback).at(-1));
		await until(() => last_push(other) === last_push(page), 'the same pushes on the other page');
		assert.ok(!received(other, '/ws_baresip').some((m) => m.callback === 'REFUSED'));
		assert.equal(await other.locator('.toast').count(), 0);
		await page.keyboard.press('Escape');
		await no_dialog(page);
		assert.equal(await page.locator('.toast').count(), 0);
		await other.context().close();
	});

	test('failed saves: one notice per store, saying where and what happens; gone once stored', async () => {
		// the folder takes no new file (the log files, already open in
		// its subfolder, stay writable)
		assert.equal(spawnSync('chattr', ['+i', host.folder]).status, 0);
		immutable = true;
		const d = await contact_dialog('Blocked', 'blocked@example.org');
		await d.locator('.btn-formaddcontact').click();
		await until(async () => (await dialog_state())?.change === 'not-stored', 'the dialog saying it is not stored');
		const state = await dialog_state();
		assert.deepEqual(state.buttons, ['Close']);
		assert.ok(state.focus_inside);
		const text = `Could not store the contacts in ${host.folder} (Operation not permitted): the change is kept ` +
			'while the host runs, and storing it is tried again at the next change and when the host closes';
		assert.deepEqual(state.status, ['alert: ' + text]);
		await axe_check(page, '.modal.show', 'a change not stored');
		await screenshot(page, 'dialog-not-stored');
		await d.locator('.modal-footer button', { hasText: 'Close' }).click();
		await no_dialog(page);

		// more failed saves of the same stores replace their notice
		await page.click('#sip-options-tab');
		await pane_shown(page, 'options');
		for (let i = 0; i < 3; i++) {
			const n = received(page, '/ws_options').length;
			await page.locator('#option-verbose').click();
			await until(() => received(page, '/ws_options').length >= n + 2, 'the notice and the push');
		}
		await page.locator('#contacts-tab').click();
		await page.locator('#contacts .deletecontact[data-sip="nul@example.org"]').click();
		await until(() => received(page, '/ws_contacts').filter((m) => m.callback === 'NOTSTORED').length === 2, 'the second notice');
		const toasts = await error_toasts();
		assert.equal(toasts.length, 2, JSON.stringify(toasts));
		assert.ok(toasts.includes(text));
		assert.ok(toasts.some((t) => t.startsWith(`Could not store the options in ${host.folder} (`)));

		// the folder takes files again: the next change stores all
		assert.equal(spawnSync('chattr', ['-i', host.folder]).status, 0);
		immutable = false;
		const e = await contact_dialog('Later', 'later@example.org');
		await e.locator('.btn-formaddcontact').click();
		await no_dialog(page);
		const sips = contacts_stored().map((c) => c.sip);
		assert.ok(sips.includes('blocked@example.org') && sips.includes('later@example.org') && !sips.includes('nul@example.org'));
		// the options' change, kept since, is stored by the store's own
		// retry: both notices go
		await until(async () => (await error_toasts()).length === 0, 'both notices gone');
		assert.deepEqual(page.errors, []);
	});

	test('the store\'s lock held: the engine keeps the contact, says when it waits too long, and stores it once the lock is free', async () => {
		// a program of the user's holds the store's lock
		const lock = path.join(host.folder, 'store.lock');
		const holder = spawn('flock', ['-o', lock, 'cat'], { stdio: ['pipe', 'ignore', 'ignore'] });
		const exited = new Promise((resolve) => holder.on('exit', resolve));
		try {
			await until(() => spawnSync('flock', ['-n', lock, 'true']).status !== 0 || null, 'the lock held');
			const d = await contact_dialog('Locked', 'locked@example.org');
			await d.locator('.btn-formaddcontact').click();
			// the engine holds the change (it never waits for the lock):
			// the dialog is done, the file does not have it yet
			await no_dialog(page);
			assert.ok(!contacts_stored().some((c) => c.sip === 'locked@example.org'));
			// held too long: one notice says so
			await until(async () => (await error_toasts()).some((t) => t.startsWith('Could not store the contacts')), 'the notice of a held lock');
			// checked once the toast's fade-in is over (its colours are
			// blended while it fades in)
			await page.waitForFunction(() => [...document.querySelectorAll('#toast-container .toast.show')]
				.every((t) => !t.classList.contains('showing') && getComputedStyle(t).opacity === '1'));
			await axe_check(page, 'body', 'a store held by another program');
		} finally {
			holder.stdin.end();
			await exited;
		}
		// let go: stored by the store's retry, and the notice goes
		await until(() => contacts_stored().some((c) => c.sip === 'locked@example.org'), 'the contact stored');
		await until(async () => (await error_toasts()).length === 0, 'the notice gone');
		assert.deepEqual(page.errors, []);
	});

	test('the host stopped: the dialog waits with the focus inside, says it still waits, can be left; a second Save stores nothing twice', async () => {
		host.signal('SIGSTOP');
		let stopped = true;
		try {
			const d = await contact_dialog('Stopped', 'stopped@example.org');
			const save = d.locator('.btn-formaddcontact');
			await save.focus();
			const from = sent(page, '/ws_contacts').length;
			await page.keyboard.press('Enter');
			await until(async () => (await dialog_state())?.change === 'waiting', 'waiting');
			let s = await dialog_state();
			assert.deepEqual(s.buttons, ['Cancel', 'Saving...']);
			assert.ok(s.focus_inside);
			assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Saving...');
			// a click meanwhile sends nothing more
			await save.evaluate((b) => b.click());
			assert.equal(sent(page, '/ws_contacts').length, from + 1);
			await until(async () => (await dialog_state())?.change === 'still-waiting', 'still waiting');
			s = await dialog_state();
			assert.ok(s.focus_inside);
			assert.equal(s.status.length, 1);
			assert.ok(s.status[0].startsWith('status: ' + STILL_WAITING), s.status[0]);
			await axe_check(page, '.modal.show', 'a dialog still waiting');
			await screenshot(page, 'dialog-still-waiting');
			// Escape still cancels
			await page.keyboard.press('Escape');
			await no_dialog(page);

			// the same entry again: it waits for the first, sends nothing
			const again = await contact_dialog('Stopped', 'stopped@example.org');
			await again.locator('.btn-formaddcontact').click();
			await until(async () => (await dialog_state())?.change === 'waiting', 'waiting again');
			assert.equal(sent(page, '/ws_contacts').length, from + 1);
			host.signal('SIGCONT');
			stopped = false;
			await no_dialog(page);
			assert.equal(contacts_stored().filter((c) => c.sip === 'stopped@example.org').length, 1);
		} finally {
			if (stopped)
				host.signal('SIGCONT');
		}
		assert.deepEqual(page.errors, []);
	});

	test('the host killed while a dialog waits: it says the change may not be stored; Save then says there is no connection', async () => {
		host.signal('SIGSTOP');
		const d = await contact_dialog('Killed', 'killed@example.org');
		await d.locator('.btn-formaddcontact').click();
		await until(async () => (await dialog_state())?.change === 'waiting', 'waiting');
		host.signal('SIGKILL');
		await until(async () => (await dialog_state())?.change === 'closed', 'the wait ended by the close');
		let s = await dialog_state();
		assert.deepEqual(s.status, ['alert: ' + CLOSED + ' What you typed is still here.']);
		assert.deepEqual(s.buttons, ['Cancel', 'Save']);
		assert.deepEqual(await typed(d), ['Killed', 'killed@example.org']);
		assert.ok(s.focus_inside);

		// with the sockets closed, Save keeps the dialog and says why
		await d.locator('.btn-formaddcontact').click();
		await until(async () => (await dialog_state())?.change === 'not-sent', 'not sent');
		s = await dialog_state();
		assert.ok(s.status[0].startsWith('alert: ' + NOT_SENT), s.status[0]);
		assert.deepEqual(await typed(d), ['Killed', 'killed@example.org']);
		await axe_check(page, '.modal.show', 'a change not sent');
		await page.keyboard.press('Escape');
		await no_dialog(page);

		// Add SIP Account alike
		await page.click('#sip-account-tab');
		await pane_shown(page, 'accounts');
		await page.click('#buttonaddsip');
		const a = dialog(page);
		await a.waitFor();
		await page.fill('#formaddsip-user', '1001');
		await page.fill('#formaddsip-domain', '127.0.0.1:9');
		await page.fill('#formaddsip-password', 'pw');
		await a.getByRole('button', { name: 'Save' }).click();
		await until(async () => (await dialog_state())?.change === 'not-sent', 'not sent');
		assert.equal(await page.inputValue('#formaddsip-user'), '1001');
		assert.deepEqual(page.errors, []);
	});
});
