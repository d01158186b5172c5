/*
 * Toasts never cover a card, against the real plug-in (four instances), a
 * real kamailio registrar and Debian baresip peers: three calls and an
 * idle track; at 1280, 768 and 420 px, with five call-end toasts up (the
 * server's CLOSED notices of empty dials), every control of every card is
 * the element found at its centre, with the card scrolled to the top, the
 * middle and the bottom of the page's scrolled area; real clicks reach
 * the rightmost call card's menu items and its Hang up; the toasts' region
 * lies below the scrolled area, takes no clicks itself, and its toasts
 * can be closed.
 */
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Lab } from './lib/lab.mjs';
import { Host } from './lib/host.mjs';
import { dialog, launch, new_page, next_sent, no_dialog, open, screenshot, sent, until } from './lib/browser.mjs';
import { card_state, menu, no_card } from './lib/cards.mjs';

const WIDTHS = [1280, 768, 420];
const TOASTS = 5;

/* Every control of a card, and the items of an open options menu (which
 * lies over its own card's lower controls). */
const CONTROLS = [
	'.cor-track-no', '.cor-track-title', '.netstatus-btn', '.dropdown > .cor-icon-btn', '.chmix', '.hangup',
	'.cor-idle-dial', '.cor-idle-uag', '.cor-idle-call',
].join(', ');
const MENU_ITEMS = '.dropdown-menu.show .dropdown-item, .dropdown-menu.show .volume';

let lab, reg, host, browser, page;

before(async () => {
	lab = new Lab();
	reg = await lab.call('registrar', {
		users: [['1001', 'pw-one'], ['1002', 'pw-two'], ['1003', 'pw-three'], ['1004', 'pw-four']]
			.map(([name, password]) => ({ name, password })),
	});
	for (const [name, user, password] of [['bob', '1002', 'pw-two'], ['carol', '1003', 'pw-three'], ['dave', '1004', 'pw-four']])
		await lab.call('peer', { name, user, password, registrar: true, codecs: ['opus'] });
	const account = { user: '1001', password: 'pw-one', domain: reg.domain, outbound: `sip:127.0.0.1:${reg.port}` };
	host = await new Host(lab, { instances: 4, files: { 'accounts.json': JSON.stringify({ 0: account }) } }).start();
	browser = await launch();
	page = await new_page(browser);
	await open(page, host.url);
	await page.waitForFunction(() => document.querySelector('#accounts .badge')?.textContent === 'Online');
	await until(async () => (await page.locator('#idletracks section').count()) === 4, 'four idle cards');

	// A toast stays while the pointer rests on it: each one is told so as
	// it comes, so that none of them goes during the checks (the pointer
	// never really leaves one, since it never gets onto one).
	await page.evaluate(() => {
		new MutationObserver((changes) => {
			for (const c of changes) {
				for (const n of c.addedNodes) {
					if (n instanceof Element && n.classList.contains('toast'))
						n.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }));
				}
			}
		}).observe(document.body, { childList: true, subtree: true });
		// what each click of the page lands on, and how many toasts were
		// up at that moment
		window.__clicks = [];
		document.addEventListener('click', (e) => {
			window.__clicks.push({
				target: e.target instanceof Element ? e.target.closest('button, input, select, a')?.outerHTML.slice(0, 80) ?? e.target.tagName : '',
				toasts: document.querySelectorAll('#toast-container .toast.show').length,
			});
		}, true);
	});
});

after(async () => {
	await browser?.close();
	await host?.dispose();
	await lab?.close();
});

const shown_toasts = () => page.locator('#toast-container .toast.show').count();

/* Closes the toasts there are (real clicks on their close buttons), then
 * raises five: each empty dial on the idle track 4 brings the server's
 * CLOSED notice and its toast. */
async function five_toasts() {
	for (let n = await page.locator('#toast-container .toast').count(); n > 0; n--) {
		await page.locator('#toast-container .toast .btn-close').first().click();
		await page.waitForFunction((left) => document.querySelectorAll('#toast-container .toast').length === left, n - 1);
	}
	// the pointer away from where the new toasts come
	await page.mouse.move(1, 1);
	const n = sent(page, '/ws_baresip').length;
	for (let i = 0; i < TOASTS; i++)
		await page.locator('#idle-dial4').press('Enter');
	await next_sent(page, '/ws_baresip', n + TOASTS - 1);
	await page.waitForFunction((want) => document.querySelectorAll('#toast-container .toast.show:not(.showing)').length === want &&
		[...document.querySelectorAll('#toast-container .toast-body')].every((b) => b.textContent === 'Call closed: SIP Number Empty'), TOASTS);
}

/* Every card control (of those `selector` names) that the element at its
 * centre is not (nor holds), with the card scrolled so that the control
 * is at the top, the middle and the bottom of the scrolled area. */
function covered_controls(selector = CONTROLS) {
	return page.evaluate((selector) => {
		const name = (el) => (el ? el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') +
			[...el.classList].map((c) => '.' + c).join('') : 'nothing');
		const out = [];
		const controls = [...document.querySelectorAll('#view-tracks section.cor-track')]
			.flatMap((card) => [...card.querySelectorAll(selector)].map((c) => [card, c]))
			.filter(([, c]) => c.getClientRects().length && getComputedStyle(c).visibility !== 'hidden');
		for (const [card, c] of controls) {
			for (const block of ['start', 'center', 'end']) {
				c.scrollIntoView({ block, inline: 'nearest' });
				const r = c.getBoundingClientRect();
				const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
				if (!hit || !(hit === c || c.contains(hit)))
					out.push(`track ${card.dataset.track}: ${name(c)} (${block}) -> ${name(hit)}`);
			}
		}
		return { count: controls.length, out };
	}, selector);
}

/* Where the toasts are: the region below the page's scrolled area, its
 * toasts inside it, and no clicks taken by the region itself. */
function toast_region() {
	return page.evaluate(() => {
		const region = document.getElementById('toast-container');
		const scrolled = (document.querySelector('.cor-page') ?? document.documentElement).getBoundingClientRect();
		const r = region.getBoundingClientRect();
		const toasts = [...region.querySelectorAll('.toast.show')].map((t) => t.getBoundingClientRect());
		return {
			below: r.top >= scrolled.bottom - 0.5,
			in_window: r.bottom <= innerHeight + 0.5 && toasts.every((t) => t.left >= -0.5 && t.right <= innerWidth + 0.5),
			inside: toasts.every((t) => t.top >= r.top - 0.5 && t.bottom <= r.bottom + 0.5),
			region_clicks: getComputedStyle(region).pointerEvents,
			toast_clicks: [...region.querySelectorAll('.toast.show')].map((t) => getComputedStyle(t).pointerEvents),
		};
	});
}

/* The call card farthest to the right (the highest of those): its track. */
function rightmost_call() {
	return page.evaluate(() => {
		const cards = [...document.querySelectorAll('#activecalls section.cor-track')].map((c) =>
			({ key: c.dataset.track, r: c.getBoundingClientRect() }));
		cards.sort((a, b) => b.r.right - a.r.right || a.r.top - b.r.top);
		return cards[0].key;
	});
}

/* A real click on the control; checks that it landed there with all the
 * toasts up. */
async function real_click(locator, what, options = {}) {
	const n = await page.evaluate(() => window.__clicks.length);
	await locator.click(options);
	const click = await page.evaluate((i) => window.__clicks[i], n);
	assert.ok(click, what + ': no click');
	assert.equal(click.toasts, TOASTS, what);
	return click;
}

describe('toasts', () => {
	test('three calls from the idle cards, track 4 idle', async () => {
		for (const [track, user, peer] of [[1, '1002', 'bob'], [2, '1003', 'carol'], [3, '1004', 'dave']]) {
			await page.fill('#idle-dial' + track, user);
			await page.click(`#idletracks .cor-idle-call[data-track="${track}"]`);
			await card_state(page, track, 'Established');
			await lab.call('wait_event', { name: peer, type: 'CALL_ESTABLISHED' });
		}
		await until(async () => (await page.locator('#idletracks section').count()) === 1, 'one idle card');
	});

	for (const width of WIDTHS) {
		test(`${width} px, five toasts up: every card control takes its clicks; the rightmost call's menu and Hang up work`, async () => {
			await page.setViewportSize({ width, height: 800 });
			await five_toasts();
			const key = await rightmost_call();
			const calls = await page.locator('#activecalls section.cor-track').count();
			const plain = await covered_controls();
			// a call card has six controls, an idle card four (its account
			// select is hidden with one account)
			assert.equal(plain.count, 6 * calls + 4 * (4 - calls));
			assert.deepEqual(plain.out, [], `${width} px`);
			assert.deepEqual(await toast_region(), {
				below: true, in_window: true, inside: true, region_clicks: 'none', toast_clicks: Array(TOASTS).fill('auto'),
			});

			await page.locator('#dropdown' + key).scrollIntoViewIfNeeded();
			await real_click(page.locator('#dropdown' + key), 'Options');
			await page.waitForFunction((k) => document.querySelector(`#dropdown${k} + .dropdown-menu`)?.classList.contains('show'), key);
			const with_menu = await covered_controls(MENU_ITEMS);
			assert.equal(with_menu.count, 3);
			assert.deepEqual(with_menu.out, [], `${width} px, menu open`);
			await screenshot(page, `toasts-five-${width}x800`);

			// DTMF Keyboard: the dialog, one key
			const card = page.locator(`#activecalls section[data-track="${key}"]`);
			await real_click(card.locator('.dropdown-menu.show .keyboard'), 'DTMF Keyboard');
			const d = dialog(page);
			await d.waitFor();
			assert.equal(await d.locator('.modal-title').textContent(), 'DTMF Keyboard');
			const m = sent(page, '/ws_calls').length;
			await d.locator('.btn-dtmf', { hasText: '5' }).click();
			assert.deepEqual(await next_sent(page, '/ws_calls', m), { command: 'dtmf', tone: '5', key });
			await d.getByRole('button', { name: 'Cancel' }).click();
			await no_dialog(page);

			// Add Contact: the form with the peer's address
			await menu(page, key);
			await real_click(card.locator('.dropdown-menu.show .addcontactshort'), 'Add Contact');
			await d.waitFor();
			assert.equal(await d.locator('.modal-title').textContent(), 'Add Contact');
			assert.match(await page.inputValue('#formaddcontact-sip'), /^sip:100[234]@/);
			await d.getByRole('button', { name: 'Cancel' }).click();
			await no_dialog(page);

			// the volume slider, clicked at three quarters
			await menu(page, key);
			const v = sent(page, '/ws_calls').length;
			const slider = card.locator('.dropdown-menu.show .volume');
			const box = await slider.boundingBox();
			await real_click(slider, 'Volume', { position: { x: box.width * 0.75, y: box.height / 2 } });
			const volume = await next_sent(page, '/ws_calls', v);
			assert.equal(volume.command, 'volume');
			assert.equal(volume.key, key);
			assert.ok(Number(volume.value) > 1, volume.value);
			// the server's push re-renders the card with the menu open
			// again; closing it leaves it closed
			await page.waitForFunction((k) => document.querySelector(`label[for="formControlRange${k}"]`)?.textContent !== 'Volume (1)' &&
				document.querySelector(`#dropdown${k} + .dropdown-menu`)?.classList.contains('show'), key);
			await real_click(page.locator('#dropdown' + key), 'Options again');
			await page.waitForFunction((k) => !document.querySelector(`#dropdown${k} + .dropdown-menu`)?.classList.contains('show'), key);

			// Hang up
			const h = sent(page, '/ws_calls').length;
			const click = await real_click(card.locator('.hangup'), 'Hang up');
			assert.match(click.target, /class="btn btn-danger btn-sm hangup"/);
			assert.deepEqual(await next_sent(page, '/ws_calls', h), { command: 'hangup', key });
			await no_card(page, key);
			await until(async () => (await page.locator('#idletracks section').count()) === 4 - (calls - 1), 'its idle card');
			assert.equal(await shown_toasts(), TOASTS);
			assert.deepEqual(page.errors, []);
		});
	}
});
