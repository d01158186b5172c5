/*
 * The page's shell against the real plug-in: start-up (variant, hidden
 * parts, the five websockets, version button and changelog dialog), the
 * router with its titles and focus, keyboard use (skip link, tabs,
 * dialogs), axe checks of both views and a dialog, and the error toasts
 * when the server goes away.
 */
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Lab } from './lib/lab.mjs';
import { Host } from './lib/host.mjs';
import { axe_check, dialog, launch, new_page, no_dialog, open, pane_shown, until } from './lib/browser.mjs';

let lab, host, browser;

before(async () => {
	lab = new Lab();
	host = await new Host(lab).start();
	browser = await launch();
});

after(async () => {
	await browser?.close();
	await host?.dispose();
	await lab?.close();
});

describe('start-up', () => {
	test('variant, hidden parts, five sockets in order, version button', async () => {
		const page = await new_page(browser);
		// the order in which the page makes its sockets (the browser's
		// reports of them may come in another order)
		await page.addInitScript(() => {
			const Native = window.WebSocket;
			window.__sockets_made = [];
			window.WebSocket = class extends Native {
				constructor(...args) {
					super(...args);
					window.__sockets_made.push(String(args[0]));
				}
			};
		});
		await open(page, host.url);

		assert.equal(await page.evaluate(() => window.swvariant), 'plugin');
		assert.equal(await page.evaluate(() => window.ws_host), `127.0.0.1:${host.port}`);
		assert.equal(await page.evaluate(() => window.callactive), false);
		for (const id of ['panel-audio', 'newcall', 'btn-interface', 'btn-onair', 'btn-mute', 'btn-record', 'btn-record-folder'])
			assert.ok(await page.locator('#' + id).evaluate((e) => e.classList.contains('d-none')), id + ' hidden');
		assert.ok(await page.locator('#samplerate-warning').evaluate((e) => e.classList.contains('d-none')));
		assert.ok(await page.locator('.cor-id').evaluate((e) => e.classList.contains('d-none')));
		// the footer shows only the version (its button comes with the
		// answer to the page's own request for it)
		await page.locator('#version #changelog').waitFor();
		assert.deepEqual(await page.locator('.cor-footer button:visible').evaluateAll((l) => l.map((b) => b.id)), ['changelog']);

		await until(() => page.sockets.length >= 5, 'five websockets');
		const urls = ['/ws_baresip', '/ws_calls', '/ws_meter', '/ws_contacts', '/ws_options']
			.map((p) => `ws://127.0.0.1:${host.port}${p}`);
		assert.deepEqual(await page.evaluate(() => window.__sockets_made), urls);
		assert.deepEqual(page.sockets.map((s) => s.url).sort(), [...urls].sort());

		const version = await (await page.request.get(host.url + 'version')).text();
		assert.match(version, /^v\d/);
		const button = page.locator('#version #changelog');
		assert.equal(await button.textContent(), version);
		assert.equal(await button.getAttribute('aria-label'), version + ', show changelog');
		assert.deepEqual(page.errors, []);
		await page.context().close();
	});

	test('the changelog dialog: two tabs, the change log link, OK closes it and gives the focus back', async () => {
		const page = await new_page(browser);
		await open(page, host.url);
		await page.click('#changelog');
		const d = dialog(page);
		await d.waitFor();
		assert.ok(await d.locator('.modal-dialog').evaluate((e) => e.classList.contains('modal-lg')));
		assert.equal(await d.locator('#changelogen-tab').getAttribute('aria-selected'), 'true');
		const link = d.locator('#changelogen a');
		assert.equal(await link.getAttribute('target'), '_blank');
		assert.equal((await link.textContent()).replace(' (opens in a new tab)', ''), await link.getAttribute('href'));
		await d.locator('#credits-tab').click();
		await pane_shown(page, 'credits');
		assert.ok(await d.locator('#credits li').count() >= 7);
		await d.getByRole('button', { name: 'OK' }).click();
		await no_dialog(page);
		assert.equal(await page.evaluate(() => document.activeElement.id), 'changelog');
		assert.deepEqual(page.errors, []);
		await page.context().close();
	});
});

describe('router', () => {
	const state = (page) => page.evaluate(() => ({
		tracks: !document.getElementById('view-tracks').hidden,
		settings: !document.getElementById('view-settings').hidden,
		title: document.title,
		focus: document.activeElement.id || document.activeElement.tagName,
		current: [...document.querySelectorAll('.cor-nav a[aria-current="page"]')].map((a) => a.getAttribute('href')),
	}));

	test('#settings at load: settings view and title, focus not moved; #tracks later focuses its heading', async () => {
		const page = await new_page(browser);
		await open(page, host.url + '#settings');
		assert.deepEqual(await state(page),
			{ tracks: false, settings: true, title: 'Settings - Corvena', focus: 'BODY', current: ['#settings'] });

		await page.evaluate(() => { location.hash = '#tracks'; });
		await page.waitForFunction(() => document.title === 'Corvena');
		assert.deepEqual(await state(page),
			{ tracks: true, settings: false, title: 'Corvena', focus: 'view-tracks-title', current: ['#tracks'] });

		// a hash that names no view changes nothing
		await page.evaluate(() => { location.hash = '#nothing'; });
		await page.waitForFunction(() => location.hash === '#nothing');
		assert.deepEqual(await state(page),
			{ tracks: true, settings: false, title: 'Corvena', focus: 'view-tracks-title', current: ['#tracks'] });

		// the navigation link moves the focus to the view's heading
		await page.click('.cor-nav a[href="#settings"]');
		await page.waitForFunction(() => document.activeElement.id === 'view-settings-title');
		assert.equal((await state(page)).title, 'Settings - Corvena');
		await page.context().close();
	});

	test('an unknown hash at load shows the tracks view', async () => {
		const page = await new_page(browser);
		await open(page, host.url + '#elsewhere');
		const s = await state(page);
		assert.equal(s.tracks, true);
		assert.equal(s.settings, false);
		assert.equal(s.title, 'Corvena');
		await page.context().close();
	});
});

describe('keyboard only', () => {
	test('skip link, view links, settings tabs and the changelog dialog without a mouse', async () => {
		const page = await new_page(browser);
		await open(page, host.url);

		// the first Tab reaches the skip link, which then shows at the top left
		await page.keyboard.press('Tab');
		assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Skip to main content');
		const box = await page.locator('.cor-skip').boundingBox();
		assert.ok(box && box.width > 20 && box.x < 20 && box.y < 20, JSON.stringify(box));
		await page.keyboard.press('Enter');
		await page.waitForFunction(() => document.activeElement.id === 'app');

		// to the Settings link and through it
		await page.locator('.cor-nav a[href="#settings"]').focus();
		await page.keyboard.press('Enter');
		await page.waitForFunction(() => document.activeElement.id === 'view-settings-title');

		// the tabs: Tab reaches the selected one, arrows move between them
		await page.keyboard.press('Tab');
		assert.equal(await page.evaluate(() => document.activeElement.id), 'contacts-tab');
		await page.keyboard.press('ArrowRight');
		await pane_shown(page, 'accounts');
		assert.equal(await page.evaluate(() => document.activeElement.id), 'sip-account-tab');
		assert.equal(await page.locator('#sip-account-tab').getAttribute('aria-selected'), 'true');
		await page.keyboard.press('ArrowRight');
		await pane_shown(page, 'options');
		assert.equal(await page.evaluate(() => document.activeElement.id), 'sip-options-tab');
		// into the pane: the first switch
		await page.keyboard.press('Tab');
		await page.keyboard.press('Tab');
		assert.equal(await page.evaluate(() => document.activeElement.id), 'option-verbose');

		// the version button opens its dialog with Enter, Escape closes it
		await page.locator('#changelog').focus();
		await page.keyboard.press('Enter');
		await dialog(page).waitFor();
		await page.waitForFunction(() => document.querySelector('.modal.show').contains(document.activeElement));
		// Tab never reaches the page behind the dialog (past the last
		// control the focus goes to the browser, then back to the dialog)
		for (let i = 0; i < 8; i++) {
			await page.keyboard.press('Tab');
			assert.ok(await page.evaluate(() => document.activeElement === document.body ||
				document.querySelector('.modal.show').contains(document.activeElement)));
		}
		await page.keyboard.press('Escape');
		await no_dialog(page);
		assert.equal(await page.evaluate(() => document.activeElement.id), 'changelog');
		assert.deepEqual(page.errors, []);
		await page.context().close();
	});
});

describe('accessibility (axe-core)', () => {
	test('tracks view, settings view with each tab, the changelog dialog', async () => {
		const page = await new_page(browser);
		await open(page, host.url);
		await axe_check(page, null, 'tracks view');
		await page.click('.cor-nav a[href="#settings"]');
		await page.locator('#view-settings').waitFor();
		await axe_check(page, null, 'settings view, contacts');
		await page.click('#sip-account-tab');
		await pane_shown(page, 'accounts');
		await axe_check(page, null, 'settings view, accounts');
		await page.click('#sip-options-tab');
		await pane_shown(page, 'options');
		await axe_check(page, null, 'settings view, options');
		await page.click('#changelog');
		await dialog(page).waitFor();
		await axe_check(page, '.modal.show', 'changelog dialog');
		await page.context().close();
	});
});

describe('server gone', () => {
	test('error toasts of /ws_baresip and /ws_contacts stay; the panes keep their content', async () => {
		const page = await new_page(browser);
		await open(page, host.url);
		await until(() => page.sockets.length >= 5, 'five websockets');
		await host.stop();
		await until(() => page.sockets.every((s) => s.closed), 'every socket closed');
		// one close toast from each of the two sockets (an error toast may
		// come before each of them)
		await page.waitForFunction(() => [...document.querySelectorAll('#toast-container .toast-body')]
			.filter((t) => t.textContent === 'Websocket closed').length >= 2);
		const toasts = await page.locator('#toast-container .toast').evaluateAll((l) => l.map((t) => ({
			text: t.querySelector('.toast-body').textContent,
			cls: t.classList.contains('text-bg-danger'),
			role: t.getAttribute('role'),
		})));
		assert.equal(toasts.filter((t) => t.text === 'Websocket closed').length, 2, JSON.stringify(toasts));
		for (const t of toasts) {
			assert.ok(['Websocket closed', 'Websocket error'].includes(t.text), t.text);
			assert.ok(t.cls);
			assert.equal(t.role, 'alert');
		}
		assert.ok(await page.locator('#contacts table').count() === 1);
		await page.context().close();
	});
});
