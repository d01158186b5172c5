#!/usr/bin/env node
/*
 * Figures of the web control page, measured against the real Corvena.clap
 * in the project's host with two established calls (a kamailio registrar
 * and two baresip peers calling in, answered by the plug-in itself):
 *
 *   - the size of /app.js and /app.css as the plug-in serves them, raw
 *     and gzip-compressed (level 9);
 *   - in headless chromium, the time from the start of the navigation to
 *     the first rendered calls object (the first call card in the page),
 *     beside the page's DOMContentLoaded and the arrival of the first
 *     /ws_calls frame in the same loads.
 *
 * Usage (after a build; the browser tests' npm packages from setup):
 *   node bench/page_figures.mjs [BUILD_DIR] [LOADS]
 */
import path from 'node:path';
import { gzipSync } from 'node:zlib';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const BUILD = path.resolve(process.argv[2] || path.join(ROOT, 'build'));
const LOADS = Number(process.argv[3] || 15);
process.env.CORVENA_PEERCTL ||= path.join(BUILD, 'tests/browser/peerctl');

const { Lab } = await import('../tests/browser/lib/lab.mjs');
const { Host } = await import('../tests/browser/lib/host.mjs');
const { launch, new_page, until } = await import('../tests/browser/lib/browser.mjs');

function stats(values) {
	const v = [...values].sort((a, b) => a - b);
	const median = v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
	return `median ${median.toFixed(1)} ms (min ${v[0].toFixed(1)}, max ${v[v.length - 1].toFixed(1)})`;
}

const lab = new Lab();
let host, browser;
try {
	const reg = await lab.call('registrar', {
		users: [{ name: '1001', password: 'pw-one' }, { name: '1002', password: 'pw-two' }, { name: '1003', password: 'pw-three' }],
	});
	host = await new Host(lab, {
		instances: 3,
		input: 'tone:1000:0.5',
		auto_answer: true,
		files: { 'accounts.json': JSON.stringify({ 0: { user: '1001', password: 'pw-one', domain: reg.domain } }) },
	}).start();
	browser = await launch();

	// two calls, answered by the plug-in on tracks 1 and 2
	const watcher = await new_page(browser);
	await watcher.goto(host.url);
	await watcher.waitForFunction(() => document.querySelector('#accounts .badge')?.textContent === 'Online');
	for (const [name, user, password] of [['bob', '1002', 'pw-two'], ['carol', '1003', 'pw-three']]) {
		await lab.call('peer', { name, user, password, registrar: true, codecs: ['opus'] });
		await lab.call('dial', { name, uri: `sip:1001@${reg.domain}` });
		await lab.call('wait_event', { name, type: 'CALL_ESTABLISHED' });
	}
	await watcher.waitForFunction(() => document.querySelectorAll('#activecalls section').length === 2);
	await watcher.context().close();

	console.log('Corvena web page figures (real plug-in, headless chromium, this machine)');
	for (const file of ['app.js', 'app.css']) {
		const body = Buffer.from(await (await fetch(host.url + file)).arrayBuffer());
		const gz = gzipSync(body, { level: 9 }).length;
		console.log(`  /${file.padEnd(8)} ${(body.length / 1024).toFixed(1).padStart(7)} kB raw, ${(gz / 1024).toFixed(1).padStart(6)} kB gzip`);
	}

	const first = [], ready = [], frame = [];
	for (let i = 0; i < LOADS; i++) {
		const page = await new_page(browser);
		await page.addInitScript(() => {
			new MutationObserver((records, observer) => {
				if (document.querySelector('#activecalls section.cor-track')) {
					window.__first_calls = performance.now();
					observer.disconnect();
				}
			}).observe(document, { childList: true, subtree: true });
			const Native = window.WebSocket;
			window.WebSocket = class extends Native {
				constructor(...args) {
					super(...args);
					if (String(args[0]).endsWith('/ws_calls'))
						this.addEventListener('message', () => { window.__first_frame ??= performance.now(); });
				}
			};
		});
		await page.goto(host.url);
		await until(() => page.evaluate(() => window.__first_calls), 'the first call card');
		const t = await page.evaluate(() => ({
			first: window.__first_calls,
			frame: window.__first_frame,
			ready: performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd,
		}));
		first.push(t.first);
		frame.push(t.frame);
		ready.push(t.ready);
		await page.context().close();
	}
	console.log(`  ${LOADS} loads, times from the start of the navigation:`);
	console.log(`    DOMContentLoaded            ${stats(ready)}`);
	console.log(`    first /ws_calls frame       ${stats(frame)}`);
	console.log(`    first rendered calls object ${stats(first)}`);
} finally {
	await browser?.close();
	await host?.dispose();
	await lab.close();
}
