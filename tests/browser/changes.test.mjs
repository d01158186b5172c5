/*
 * Changes the plug-in refuses, against the real plug-in: the 101st
 * contact. The Add Contact dialog stays open with what was typed and the
 * reason the server gave; once a contact is deleted, the same Save adds
 * it and the dialog closes.
 */
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Lab } from './lib/lab.mjs';
import { Host } from './lib/host.mjs';
import { dialog, launch, new_page, next_sent, no_dialog, open, received, until } from './lib/browser.mjs';

let lab, host, browser;

const FULL = {};
for (let i = 0; i < 100; i++)
	FULL[String(i)] = { name: 'contact' + i, sip: 'c' + i + '@example.org' };

before(async () => {
	lab = new Lab();
	host = await new Host(lab, { files: { 'contacts.json': JSON.stringify(FULL) } }).start();
	browser = await launch();
});

after(async () => {
	await browser?.close();
	await host?.dispose();
	await lab?.close();
});

function contact_count(page) {
	return page.locator('#contacts tbody tr .deletecontact').count();
}

describe('refused changes', () => {
	test('the 101st contact: the dialog stays open with what was typed and the reason', async () => {
		const page = await new_page(browser);
		await open(page, host.url + '#settings');
		await page.click('#contacts-tab');
		await until(async () => (await contact_count(page)) === 100, 'the 100 contacts');

		await page.click('#buttonaddcontact');
		const d = dialog(page);
		await d.waitFor();
		await d.locator('#formaddcontact-name').fill('Newcomer');
		await d.locator('#formaddcontact-sip').fill('new@example.org');
		await d.locator('.btn-formaddcontact').click();
		assert.deepEqual(await next_sent(page, '/ws_contacts', 0),
			{ command: 'addcontact', name: 'Newcomer', sip: 'new@example.org' });

		// the reason, in the dialog that is still open, read out as an alert
		const reason = d.locator('.cor-refusal[role="alert"]');
		await reason.waitFor();
		assert.equal(await reason.textContent(), 'Contact not added: there can be at most 100 contacts');
		assert.ok(received(page, '/ws_contacts').some((m) => m.callback === 'REFUSED'));
		assert.equal(await d.locator('#formaddcontact-name').inputValue(), 'Newcomer');
		assert.equal(await d.locator('#formaddcontact-sip').inputValue(), 'new@example.org');
		assert.ok(await d.locator('.btn-formaddcontact').isEnabled());
		assert.equal(await contact_count(page), 100);
		assert.equal(await page.locator('.toast').count(), 0);
		assert.equal(Object.keys(JSON.parse(host.read('contacts.json'))).length, 100);

		// room made: the same dialog's Save adds it and closes
		await d.locator('.btn-close').click();
		await no_dialog(page);
		await page.locator('#contacts .deletecontact[data-sip="c5@example.org"]').click();
		await until(async () => (await contact_count(page)) === 99, 'a contact deleted');
		await page.click('#buttonaddcontact');
		await d.waitFor();
		await d.locator('#formaddcontact-name').fill('Newcomer');
		await d.locator('#formaddcontact-sip').fill('new@example.org');
		await d.locator('.btn-formaddcontact').click();
		await no_dialog(page);
		await until(async () => (await contact_count(page)) === 100, 'the new contact');
		assert.deepEqual(JSON.parse(host.read('contacts.json'))['5'], { name: 'Newcomer', sip: 'new@example.org' });
		assert.deepEqual(page.errors, []);
		await page.context().close();
	});
});
