/*
 * The settings views against the real plug-in: contacts added (with the
 * form's validation) and deleted, option switches, the M key, the log
 * download, the sample-rate warning of a 44100 Hz activation, and texts
 * with markup in the contacts table.
 */
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { Lab } from './lib/lab.mjs';
import { Host } from './lib/host.mjs';
import {
	dialog, launch, new_page, next_sent, no_dialog, open, pane_shown, received, sent, until,
} from './lib/browser.mjs';
import { meter_bars, meter_follows_line } from './lib/meters.mjs';

let lab, host, browser;

const OPTIONS = { monitoring: 'false', monorecord: '', monostream: 'true', verbose: '' };

before(async () => {
	lab = new Lab();
	host = await new Host(lab, { files: { 'options.json': JSON.stringify(OPTIONS) } }).start();
	browser = await launch();
});

after(async () => {
	await browser?.close();
	await host?.dispose();
	await lab?.close();
});

async function settings(tab) {
	const page = await new_page(browser);
	await open(page, host.url + '#settings');
	await page.click('#' + tab);
	return page;
}

function contact_rows(page) {
	return page.locator('#contacts tbody tr').evaluateAll((rows) => rows.map((r) => ({
		cells: [...r.querySelectorAll('td')].slice(0, 2).map((td) => td.textContent),
		buttons: [...r.querySelectorAll('button')].map((b) => b.className.split(' ').filter((c) => c === 'callcontact' || c === 'deletecontact')[0]),
	})));
}

describe('contacts', () => {
	test('the test rows, New Contact with validation, Enter saves, Delete removes', async () => {
		const page = await settings('contacts-tab');
		const rows = await contact_rows(page);
		assert.deepEqual(rows.slice(0, 3).map((r) => r.cells[0]), ['echo', 'music', 'music1']);
		for (const r of rows.slice(0, 3)) {
			assert.match(r.cells[1], /^[^@]+@[^@]+$/);
			assert.deepEqual(r.buttons, ['callcontact']);
		}

		await page.click('#buttonaddcontact');
		const d = dialog(page);
		await d.waitFor();
		assert.equal(await d.locator('.modal-title').textContent(), 'Add Contact');
		await page.waitForFunction(() => document.activeElement.id === 'formaddcontact-name');
		// too short a name and no address: the dialog stays, both fields marked
		await page.keyboard.type('Al');
		await d.locator('.btn-formaddcontact').click();
		await d.locator('#formaddcontact-name.is-invalid').waitFor();
		assert.ok(await d.locator('#formaddcontact-sip').evaluate((e) => e.classList.contains('is-invalid')));
		assert.notEqual(await d.locator('#formaddcontact-name + .invalid-feedback').textContent(), '');
		const before_save = sent(page, '/ws_contacts').length;
		assert.equal(before_save, 0);
		// checked again on every input
		await d.locator('#formaddcontact-name').press('End');
		await page.keyboard.type('ice');
		await d.locator('#formaddcontact-name.is-valid').waitFor();
		await d.locator('#formaddcontact-sip').fill('alice@example.org');
		await d.locator('#formaddcontact-sip').press('Enter');
		await no_dialog(page);
		const add = await next_sent(page, '/ws_contacts', 0);
		assert.deepEqual(add, { command: 'addcontact', name: 'Alice', sip: 'alice@example.org' });

		await until(async () => (await contact_rows(page)).length === 4, 'the new row');
		const row = (await contact_rows(page))[3];
		assert.deepEqual(row, { cells: ['Alice', 'alice@example.org'], buttons: ['callcontact', 'deletecontact'] });
		const stored = JSON.parse(host.read('contacts.json'));
		assert.deepEqual(Object.values(stored), [{ name: 'Alice', sip: 'alice@example.org' }]);

		await page.locator('#contacts .deletecontact').click();
		assert.deepEqual(await next_sent(page, '/ws_contacts', 1), { command: 'deletecontact', sip: 'alice@example.org' });
		await until(async () => (await contact_rows(page)).length === 3, 'the row removed');
		assert.deepEqual(JSON.parse(host.read('contacts.json')), {});
		assert.deepEqual(page.errors, []);
		await page.context().close();
	});

	test('a field chosen while the form fades in keeps the focus and what is typed there', async () => {
		const page = await settings('contacts-tab');
		await page.evaluate(() => {
			window.__shown = 0;
			document.addEventListener('shown.bs.modal', () => { window.__shown++; });
		});
		// the user moves to the address field before the dialog has ended
		// its fade-in (tried again when the fade-in was over first)
		await until(async () => {
			await page.click('#buttonaddcontact');
			await page.locator('.modal #formaddcontact-sip').focus();
			if (await page.evaluate(() => window.__shown === 0))
				return true;
			await page.keyboard.press('Escape');
			await no_dialog(page);
			await page.evaluate(() => { window.__shown = 0; });
			return false;
		}, 'a move inside the dialog during its fade-in');
		await page.waitForFunction(() => window.__shown === 1);
		assert.equal(await page.evaluate(() => document.activeElement.id), 'formaddcontact-sip');
		await page.keyboard.type('bob@example.org');
		assert.equal(await page.inputValue('#formaddcontact-sip'), 'bob@example.org');
		assert.equal(await page.inputValue('#formaddcontact-name'), '');
		await page.keyboard.press('Escape');
		await no_dialog(page);
		assert.equal(sent(page, '/ws_contacts').length, 0);
		await page.context().close();
	});

	test('a name and an address with markup and quotes show as text and run nothing', async () => {
		const page = await settings('contacts-tab');
		const name = '<img src=x onerror="window.__xss=1">"\'&amp;';
		const sip = 'x"\'><img src=y onerror=window.__xss=2>@example.org';
		await page.click('#buttonaddcontact');
		await dialog(page).waitFor();
		await page.fill('#formaddcontact-name', name);
		await page.fill('#formaddcontact-sip', sip);
		await page.click('.btn-formaddcontact');
		await no_dialog(page);
		await until(async () => (await contact_rows(page)).length === 4, 'the new row');
		assert.deepEqual((await contact_rows(page))[3].cells, [name, sip]);
		assert.equal(await page.locator('#contacts img').count(), 0);
		// the hidden button texts and the data-sip attribute hold the texts whole
		assert.equal(await page.locator('#contacts .deletecontact').getAttribute('data-sip'), sip);
		assert.equal(await page.locator('#contacts .deletecontact .visually-hidden').textContent(), ' ' + name);
		assert.equal(await page.evaluate(() => window.__xss), undefined);
		await page.locator('#contacts .deletecontact').click();
		await until(async () => (await contact_rows(page)).length === 3, 'the row removed');
		assert.equal(await page.evaluate(() => window.__xss), undefined);
		assert.deepEqual(page.errors, []);
		await page.context().close();
	});
});

describe('options', () => {
	const switches = (page) => page.locator('#options .option-change').evaluateAll((l) => l.map((i) => ({
		key: i.dataset.option,
		on: i.checked,
		label: document.querySelector(`label[for="${i.id}"]`).textContent,
		role: i.getAttribute('role'),
	})));

	test('a switch per stored option, "false" is on; clicks send the key and the server\'s push shows it', async () => {
		const page = await settings('sip-options-tab');
		await pane_shown(page, 'options');
		assert.deepEqual(await switches(page), [
			{ key: 'monitoring', on: true, label: 'Monitoring', role: 'switch' },
			{ key: 'monorecord', on: false, label: 'Mono Local Recording', role: 'switch' },
			{ key: 'monostream', on: true, label: 'Mono Remote Streaming', role: 'switch' },
			{ key: 'verbose', on: false, label: 'Verbose Logging (SIP Trace)', role: 'switch' },
		]);

		await page.click('#option-monitoring');
		assert.deepEqual(await next_sent(page, '/ws_options', 0), { key: 'monitoring', value: '' });
		await page.click('#option-verbose');
		assert.deepEqual(await next_sent(page, '/ws_options', 1), { key: 'verbose', value: 'true' });
		await until(async () => {
			const s = await switches(page);
			return !s[0].on && s[3].on;
		}, 'the pushed options');
		await until(() => JSON.parse(host.read('options.json') || '{}').verbose === 'true', 'options.json');
		assert.equal(JSON.parse(host.read('options.json')).monitoring, '');
		assert.match(host.log(), /verbose logging \(SIP trace\) enabled/);

		// and back, with the keyboard
		await page.locator('#option-verbose').focus();
		await page.keyboard.press('Space');
		assert.deepEqual(await next_sent(page, '/ws_options', 2), { key: 'verbose', value: '' });
		await until(async () => !(await switches(page))[3].on, 'verbose off');
		// the focus stays on the re-rendered switch
		assert.equal(await page.evaluate(() => document.activeElement.id), 'option-verbose');
		await page.context().close();
	});

	test('the M key toggles mute, also with Ctrl and in a dialog, but not while typing', async () => {
		const page = await settings('sip-options-tab');
		const mutes = () => sent(page, '/ws_options').filter((m) => m.key === 'mute').map((m) => m.value);
		// each press toggles what the server last pushed (the page follows
		// the pushed value): wait for the push before the next press
		const press = async (key, n) => {
			const pushes = received(page, '/ws_options').length;
			await page.keyboard.press(key);
			await until(() => mutes().length === n, `mute sent (${key})`);
			const want = mutes()[n - 1];
			await until(() => received(page, '/ws_options').slice(pushes).some((o) => o.mute === want), 'mute pushed');
		};
		await page.locator('#view-settings-title').focus();
		await press('m', 1);
		await press('Control+m', 2);
		await press('Shift+M', 3);
		assert.deepEqual(mutes(), ['true', 'false', 'true']);

		// typed into a field: a letter, no toggle
		await page.click('#contacts-tab');
		await page.click('#buttonaddcontact');
		await dialog(page).waitFor();
		await page.waitForFunction(() => document.activeElement.id === 'formaddcontact-name');
		await page.keyboard.press('m');
		assert.equal(await page.inputValue('#formaddcontact-name'), 'm');
		// while the dialog is open, M on one of its buttons toggles
		await dialog(page).getByRole('button', { name: 'Cancel' }).focus();
		await page.keyboard.press('m');
		await until(() => mutes().length === 4, 'mute sent from the dialog');
		assert.deepEqual(mutes(), ['true', 'false', 'true', 'false']);
		await page.keyboard.press('Escape');
		await no_dialog(page);
		await page.context().close();
	});

	test('Download logs gives the log files as corvena-logs.txt', async () => {
		const page = await settings('sip-options-tab');
		await pane_shown(page, 'options');
		const [download] = await Promise.all([page.waitForEvent('download'), page.click('text=Download logs')]);
		assert.equal(download.suggestedFilename(), 'corvena-logs.txt');
		const text = await readFile(await download.path(), 'utf8');
		assert.match(text, /http listening on ip: 127\.0\.0\.1/);
		await page.context().close();
	});
});

describe('sample rate', () => {
	test('48000 Hz: no warning; a 44100 Hz activation shows it with the rate', async () => {
		const page = await new_page(browser);
		await open(page, host.url);
		await until(() => received(page, '/ws_options').some((o) => o.samplerate === '48000'), 'the rate in the options');
		assert.ok(await page.locator('#samplerate-warning').evaluate((e) => e.classList.contains('d-none')));
		await page.context().close();

		const slow = await new Host(lab, { rate: 44100 }).start();
		try {
			const p = await new_page(browser);
			await open(p, slow.url);
			const warning = p.locator('#samplerate-warning');
			await warning.waitFor();
			assert.equal(await warning.getAttribute('role'), 'alert');
			assert.equal(await p.locator('#samplerate-value').textContent(), '44100');
			assert.match(await warning.textContent(), /Wrong sample rate:\s+your DAW runs at 44100 Hz, Corvena needs 48000 Hz\./);
			await p.context().close();
		} finally {
			await slow.dispose();
		}
	});
});

describe('toasts', () => {
	test('a refused dial with markup and quotes: the CLOSED toast shows the text and runs nothing', async () => {
		// no account: the call fails at once, with the dial text in the notice
		const dial = '<img src=x onerror="window.__xss=3">"\'';
		const page = await new_page(browser);
		await open(page, host.url);
		await page.fill('#idle-dial1', dial);
		await page.click('#idletracks .cor-idle-call[data-track="1"]');
		const calls = () => received(page, '/ws_calls');
		const closed = await until(() => calls().find((m) => m.callback === 'CLOSED'), 'the CLOSED notice');
		assert.ok(closed.message.startsWith(dial + ': '), closed.message);
		const toast = page.locator('#toast-container .toast');
		await toast.waitFor();
		assert.equal(await toast.locator('.toast-body').textContent(), 'Call closed: ' + closed.message);
		assert.ok(await toast.evaluate((t) => t.classList.contains('text-bg-warning')));
		assert.equal(await page.locator('#toast-container img').count(), 0);
		assert.equal(await page.evaluate(() => window.__xss), undefined);
		await page.context().close();
	});
});

describe('meters', () => {
	test('a silent input ("inf") leaves the idle card\'s Local bars at 0 %, green', async () => {
		const page = await new_page(browser);
		await open(page, host.url);
		const f = await meter_follows_line(page, '#idletracks section[data-track="1"] .cor-input-meter', 0);
		assert.deepEqual(f.slice(2), Array(64).fill('inf'));
		assert.deepEqual(await meter_bars(page, '#idletracks .cor-input-meter'), ['Left', 'Right'].map((label) =>
			({ label, width: 0, cls: ['bg-success'], now: 0 })));
		// the hidden local panel's inputs 2 to 10 stay hidden
		assert.equal(await page.locator('.cor-meters-local .cor-meter.d-none').count(), 9);
		await page.context().close();
	});
});
