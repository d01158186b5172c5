/*
 * Debian's chromium, headless, driven by playwright-core (no browser is
 * downloaded), and helpers for the page under test: the frames of its
 * websockets, conditions to wait for, screenshots and axe checks.
 */
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import AxeBuilder from '@axe-core/playwright';

export const CHROMIUM = '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
	'--headless', '--no-sandbox', '--disable-gpu', '--disable-quic',
	'--disable-background-networking', '--disable-component-update',
	'--no-first-run', '--disable-sync',
];

/* Generous bound of every wait: it only ends a hang, it is never the
 * thing checked. */
export const DEADLINE_MS = 30000;

export const SCREENSHOTS = process.env.CORVENA_SCREENSHOTS ||
	path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../../build/browser-screenshots');

/* A fresh browser (playwright gives each launch its own new profile). */
export function launch() {
	return chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS, timeout: DEADLINE_MS });
}

/*
 * A new page (in its own context) that records what it does: uncaught
 * errors in page.errors, every websocket in page.sockets ({url, path,
 * sent: [texts], received: [texts], closed}).
 */
export async function new_page(browser, { viewport = { width: 1280, height: 800 }, ...options } = {}) {
	const context = await browser.newContext({ viewport, ...options });
	context.setDefaultTimeout(DEADLINE_MS);
	// nothing leaves the machine: the page's links to the product's site
	// (help, change log, update) are refused here
	await context.route((url) => url.hostname !== '127.0.0.1', (route) => route.abort());
	const page = await context.newPage();
	page.errors = [];
	page.sockets = [];
	page.on('pageerror', (e) => page.errors.push(e.message));
	page.on('dialog', (d) => {
		page.errors.push('unexpected browser dialog: ' + d.message());
		d.dismiss().catch(() => {});
	});
	page.on('websocket', (ws) => {
		const rec = { url: ws.url(), path: new URL(ws.url()).pathname, sent: [], received: [], closed: false };
		page.sockets.push(rec);
		ws.on('framesent', (f) => rec.sent.push(String(f.payload)));
		ws.on('framereceived', (f) => rec.received.push(String(f.payload)));
		ws.on('close', () => { rec.closed = true; });
	});
	return page;
}

/* Polls cond (which may be async) until it gives a truthy value. */
export async function until(cond, what = 'condition', deadline_ms = DEADLINE_MS) {
	const end = Date.now() + deadline_ms;
	for (;;) {
		const v = await cond();
		if (v)
			return v;
		if (Date.now() > end)
			throw new Error('gave up waiting for ' + what);
		await new Promise((r) => setTimeout(r, 20));
	}
}

export function socket(page, p) {
	return page.sockets.find((s) => s.path === p);
}

/* The JSON objects the page sent on the socket of path p so far. */
export function sent(page, p) {
	const s = socket(page, p);
	return s ? s.sent.map((t) => JSON.parse(t)) : [];
}

/* The JSON objects the page received on the socket of path p so far. */
export function received(page, p) {
	const s = socket(page, p);
	return s ? s.received.map((t) => JSON.parse(t)) : [];
}

/* Waits for the next object sent on p after `from` objects that
 * satisfies pred; returns it. */
export async function next_sent(page, p, from, pred = () => true) {
	return until(() => sent(page, p).slice(from).find(pred), `a frame sent on ${p}`);
}

/* Opens the page and waits until its sockets have brought the contacts
 * and options panes. */
export async function open(page, url) {
	await page.goto(url);
	await page.waitForSelector('#contacts table', { state: 'attached' });
	await page.waitForSelector('#options fieldset', { state: 'attached' });
	return page;
}

export async function screenshot(page, name) {
	mkdirSync(SCREENSHOTS, { recursive: true });
	const file = path.join(SCREENSHOTS, name + '.png');
	await page.screenshot({ path: file, fullPage: true });
	return file;
}

/* axe-core over the page (or the part `include` names): fails on every
 * serious or critical violation. */
export async function axe_check(page, include, what) {
	let builder = new AxeBuilder({ page });
	if (include)
		builder = builder.include(include);
	const r = await builder.analyze();
	const bad = r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
	assert.deepEqual(bad.map((v) => `${v.id} (${v.impact}): ${v.help}: ` +
		v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(' | ')), [], what);
	return r;
}

/* The open dialog (Bootstrap modal shown), as a locator. */
export function dialog(page) {
	return page.locator('.modal.show');
}

/* Waits until no dialog is on the page any more (hidden and removed). */
export async function no_dialog(page) {
	await page.waitForFunction(() => !document.querySelector('.modal'));
}

/* Waits until the tab pane with this id is the shown one and its fade
 * has ended. */
export async function pane_shown(page, id) {
	await page.waitForFunction((pane) => {
		const el = document.getElementById(pane);
		return el && el.classList.contains('show') && el.classList.contains('active') &&
			getComputedStyle(el).opacity === '1';
	}, id);
}
