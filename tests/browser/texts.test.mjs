/*
 * Texts that are no valid UTF-8 against the real plug-in: a contacts.json
 * saved in Latin-1 by an editor, and a contact added with a raw 0xEB byte
 * over a real websocket. Chromium closes a socket whose text frame is not
 * valid UTF-8; the contacts socket stays open and shows the contacts, the
 * bad bytes as U+FFFD.
 */
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Lab } from './lib/lab.mjs';
import { Host } from './lib/host.mjs';
import { launch, new_page, open, received, socket, until } from './lib/browser.mjs';

let lab, host, browser;

// {"0":{"name":"René","sip":"rené@example.org"}} in Latin-1 (é is 0xE9)
const LATIN1 = Buffer.concat([
	Buffer.from('{"0":{"name":"Ren'), Buffer.from([0xe9]),
	Buffer.from('","sip":"ren'), Buffer.from([0xe9]), Buffer.from('@example.org"}}'),
]);

before(async () => {
	lab = new Lab();
	host = await new Host(lab, { files: { 'contacts.json': LATIN1 } }).start();
	browser = await launch();
});

after(async () => {
	await browser?.close();
	await host?.dispose();
	await lab?.close();
});

function contact_names(page) {
	return page.locator('#contacts tbody tr td:first-child').allTextContents();
}

test('a Latin-1 contacts.json and a raw 0xEB byte leave /ws_contacts open with valid text', async () => {
	const page = await new_page(browser);
	await open(page, host.url + '#settings');
	await page.click('#contacts-tab');
	await until(() => received(page, '/ws_contacts').length > 0, 'the contacts');
	assert.deepEqual(received(page, '/ws_contacts')[0],
		{ 0: { name: 'Ren\uFFFD', sip: 'ren\uFFFD@example.org' } });
	await until(async () => (await contact_names(page)).includes('Ren\uFFFD'), 'the stored contact');

	// a second socket of the page's own origin sends the byte as it is
	// (a binary frame; the server reads frames of both kinds alike)
	await page.evaluate(() => new Promise((resolve, reject) => {
		const ws = new WebSocket(`ws://${location.host}/ws_contacts`);
		ws.onopen = () => {
			const head = new TextEncoder().encode('{"command":"addcontact","name":"');
			const tail = new TextEncoder().encode('","sip":"eb@example.org"}');
			ws.send(new Uint8Array([...head, 0x45, 0xeb, ...tail]));
			ws.close();
			resolve();
		};
		ws.onerror = () => reject(new Error('the socket did not open'));
	}));
	await until(() => received(page, '/ws_contacts').some((o) => o['1']), 'the pushed contact');
	const last = received(page, '/ws_contacts').find((o) => o['1']);
	assert.deepEqual(last['1'], { name: 'E\uFFFD', sip: 'eb@example.org' });
	await until(async () => (await contact_names(page)).includes('E\uFFFD'), 'the new row');
	assert.equal(socket(page, '/ws_contacts').closed, false);

	// a new load gets all of them on a socket that stays open
	const again = await new_page(browser);
	await open(again, host.url + '#settings');
	await again.click('#contacts-tab');
	await until(async () => (await contact_names(again)).includes('E\uFFFD'), 'the rows after a load');
	assert.equal(socket(again, '/ws_contacts').closed, false);
	assert.deepEqual(page.errors, []);
	assert.deepEqual(again.errors, []);
	await page.context().close();
	await again.context().close();
});
