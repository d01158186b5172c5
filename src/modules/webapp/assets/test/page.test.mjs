/*
 * The page's own logic without a browser: meter scale, network quality,
 * service addresses, escaping in every template, when a pushed state
 * holds a change, and the build itself.
 * Run from the assets folder: node --test test/page.test.mjs
 */
import { before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, readdir, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import * as esbuild from 'esbuild';
import { template_precompile, templates_plugin } from '../build.mjs';

const HERE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
let m;

/* The modules under test, bundled as the page bundles them (templates
 * precompiled, service.json inlined). */
before(async () => {
	const r = await esbuild.build({
		absWorkingDir: HERE,
		stdin: {
			contents: `
				export * from './js/ui_netstatus.js';
				export { meter_scale, meter_color } from './js/ui_meter.js';
				export { tpl, mysip, trackno } from './js/ui_templates.js';
				export { records } from './js/ui_ws.js';
				export { SERVICE } from './js/ui_service.js';
				export * from './js/ui_account_password.js';
				export * from './js/ui_change_match.js';`,
			resolveDir: HERE,
			loader: 'js',
		},
		bundle: true,
		format: 'esm',
		platform: 'node',
		write: false,
		plugins: [templates_plugin],
		logLevel: 'error',
	});
	m = await import('data:text/javascript;base64,' + Buffer.from(r.outputFiles[0].text).toString('base64'));
});

describe('meter scale', () => {
	test('dB to percent and colour', () => {
		const cases = [
			[NaN, 0], [-Infinity, 0], [-80, 0], [-70, 0], [-65, 1.25], [-60, 2.5], [-55, 5],
			[-50, 7.5], [-45, 11.25], [-40, 15], [-35, 22.5], [-30, 30], [-25, 40], [-20, 50],
			[-14, 65], [-6, 85], [-3, 92.5], [-0.1, 99.75], [-0, 100], [0, 100], [6, 100],
		];
		for (const [d, pct] of cases)
			assert.ok(Math.abs(m.meter_scale(d) - pct) < 1e-9, `${d} dB -> ${m.meter_scale(d)}, want ${pct}`);
		assert.equal(m.meter_scale(parseFloat('inf')), 0);
		assert.equal(m.meter_scale(parseFloat('-0.0')), 100);
		const colours = [[0, 'bg-success'], [65, 'bg-success'], [65.01, 'bg-warning'], [85, 'bg-warning'],
			[90, 'bg-warning'], [92.5, 'bg-danger'], [100, 'bg-danger']];
		for (const [v, cls] of colours)
			assert.equal(m.meter_color(v), cls, `${v}%`);
	});
});

describe('network quality', () => {
	const stream = (track, extra = {}) => ({
		track, active: true, call: true, instance: true, ch: 2 * track - 1,
		rx_packets: 100, tx_packets: 100, rtt: 20000, rx_jitter: 1000, ...extra,
	});

	test('loss over the window: 100, 200, 300 put with 0, 0, 10 lost is 4.8 %, fair', () => {
		const t = 1;
		const seq = [[100, 0], [200, 0], [300, 10]].map(([put, lost]) => stream(t, { jbuf: { put, lost } }));
		assert.equal(m.netstatus_loss(seq[0]), null);
		assert.equal(m.netstatus_loss(seq[1]), 0);
		const loss = m.netstatus_loss(seq[2]);
		assert.equal(loss.toFixed(1), '4.8');
		assert.deepEqual(m.netstatus_classify(seq[2], loss), { cls: 'netstatus-fair', text: 'fair' });
	});

	test('a counter that goes back restarts the window; no stream or no jbuf gives none', () => {
		const t = 2;
		m.netstatus_loss(stream(t, { jbuf: { put: 500, lost: 5 } }));
		assert.equal(m.netstatus_loss(stream(t, { jbuf: { put: 600, lost: 9 } })).toFixed(1), '3.8');
		assert.equal(m.netstatus_loss(stream(t, { jbuf: { put: 700, lost: 2 } })), null);
		assert.equal(m.netstatus_loss(stream(t, {})), null);
		assert.equal(m.netstatus_loss({ track: t, active: false, jbuf: { put: 800, lost: 2 } }), null);
		assert.equal(m.netstatus_loss(stream(t, { jbuf: { put: 900, lost: 2 } })), null);
	});

	test('the window keeps 40 samples', () => {
		const t = 3;
		let loss;
		for (let i = 0; i <= 45; i++)
			loss = m.netstatus_loss(stream(t, { jbuf: { put: 100 * i, lost: i < 6 ? 50 * i : 250 } }));
		assert.equal(loss, 0); // the lossy first six samples have left the window
	});

	test('classes by loss, round trip and jitter (strictly greater)', () => {
		const q = (extra, loss) => m.netstatus_classify(stream(9, extra), loss).cls;
		assert.equal(q({}, null), 'netstatus-good');
		assert.equal(q({}, 1), 'netstatus-good');
		assert.equal(q({}, 1.01), 'netstatus-fair');
		assert.equal(q({}, 5), 'netstatus-fair');
		assert.equal(q({}, 5.01), 'netstatus-bad');
		assert.equal(q({ rtt: 200000 }, 0), 'netstatus-good');
		assert.equal(q({ rtt: 200001 }, 0), 'netstatus-fair');
		assert.equal(q({ rtt: 400001 }, 0), 'netstatus-bad');
		assert.equal(q({ rtt: undefined, rx_jitter: undefined }, 0), 'netstatus-good');
		assert.equal(q({ rx_jitter: 30001 }, 0), 'netstatus-fair');
		assert.equal(q({ rx_jitter: 60001 }, 0), 'netstatus-bad');
		assert.equal(q({ rx_packets: 0 }, 0), 'netstatus-none');
		assert.equal(m.netstatus_classify({ track: 9, active: false, rx_packets: 5 }, 0).cls, 'netstatus-none');
	});

	test('worse at once, better only on the 20th better update, at the worst of the run', () => {
		const GOOD = { cls: 'netstatus-good', text: 'good' };
		const FAIR = { cls: 'netstatus-fair', text: 'fair' };
		const BAD = { cls: 'netstatus-bad', text: 'bad' };
		const NONE = { cls: 'netstatus-none', text: 'no data' };
		const run = (track, list) => list.map((q) => m.netstatus_settle(track, q).text);

		const t = 10;
		assert.deepEqual(run(t, Array(15).fill(BAD)), Array(15).fill('bad'));
		const shown = run(t, Array(20).fill(GOOD));
		assert.deepEqual(shown.slice(0, 19), Array(19).fill('bad'));
		assert.equal(shown[19], 'good');

		const u = 11;
		run(u, [BAD]);
		const mixed = run(u, [...Array(10).fill(GOOD), ...Array(10).fill(FAIR)]);
		assert.equal(mixed[18], 'bad');
		assert.equal(mixed[19], 'fair');

		const v = 12;
		run(v, [BAD]);
		assert.deepEqual(run(v, [...Array(10).fill(GOOD), BAD]).at(-1), 'bad');
		assert.equal(run(v, Array(19).fill(GOOD)).at(-1), 'bad'); // the count restarted
		assert.equal(run(v, [GOOD]).at(-1), 'good');
		assert.equal(run(v, [NONE]).at(-1), 'no data');
		assert.equal(run(v, [FAIR]).at(-1), 'fair');
	});

	test('cell formats', () => {
		assert.equal(m.netstatus_format_kbit(64499), '64 kbit/s');
		assert.equal(m.netstatus_format_kbit(64500), '65 kbit/s');
		assert.equal(m.netstatus_format_ms(120000), '120.0 ms');
		assert.equal(m.netstatus_format_ms(2150), '2.2 ms');
	});
});

describe('service addresses', () => {
	test('mysip keeps user and domain of service addresses only', () => {
		const d = m.SERVICE.sip_domain;
		const cases = [
			[`sip:631@${d}`, `631@${d}`],
			[`sip:631@${d};transport=tls`, `631@${d}`],
			[`"Ann" <sip:631@${d}>`, `631@${d}`],
			[`sip:631@${d}:5061`, `631@${d}`],
			[`sip:631@other.example;x=${d}`, `sip:631@other.example;x=${d}`],
			[`sip:631@${d}.evil.example`, `sip:631@${d}.evil.example`],
			['sip:631@other.example', 'sip:631@other.example'],
			[`631@${d}`, `631@${d}`],
			['', ''],
			[undefined, ''],
		];
		for (const [text, want] of cases)
			assert.equal(m.mysip(text), want, String(text));
		assert.equal(m.trackno('7'), 7);
		assert.equal(m.trackno(3), 3);
	});

	test('records come in ascending key order, non-objects left out', () => {
		const r = m.records({ 10: { a: 1 }, 2: { a: 2 }, 3: 'x', 0: null });
		assert.deepEqual(r.map((x) => x.key), ['2', '10']);
		assert.deepEqual(m.records(null), []);
	});
});

describe('account password', () => {
	test('the stored password goes with an edit only while no entry that decides where it may go changes', () => {
		const rec = {
			user: '631', domain: 'sip.example', password: 'x', outbound: 'sip:127.0.0.1:5060',
			regint: '600', status: true, current: false,
		};
		const cases = [
			[{}, true],
			[{ command: 'addsip', user: '631', domain: 'sip.example' }, true],
			[{ regint: '60', status: false, current: true, display_name: 'Studio' }, true],
			[{ password: 'new' }, true],
			[{ user: '632' }, false],
			[{ user: '631 ' }, false],
			[{ domain: 'sip.example:5060' }, false],
			[{ transport: 'tcp' }, false],
			[{ quick: '' }, false],
			[{ outbound: 'sip:127.0.0.1:5070' }, false],
			[{ outbound2: 'sip:127.0.0.1:5070' }, false],
			[{ auth_user: 'other' }, false],
		];
		for (const [changes, kept] of cases)
			assert.equal(m.account_password_kept(rec, changes), kept, JSON.stringify(changes));
		assert.deepEqual(m.PASSWORD_TARGET_KEYS, ['user', 'domain', 'transport', 'quick',
			'outbound', 'outbound1', 'outbound2', 'outbound3', 'outbound4', 'auth_user']);
		// an edit of a record the page no longer has: any user asks
		assert.equal(m.account_password_kept({}, { user: '631', domain: 'sip.example' }), false);
	});
});

describe('templates', () => {
	const EVIL = `"'><img src=x onerror=alert(1)><script>alert(2)</script>&`;
	const contexts = {
		tpl_calls: { calls: [{ key: '1', track: 1, peer: EVIL, state: EVIL, chmix: EVIL, volume: EVIL, ch: EVIL, inslot: EVIL, contacthide: EVIL }] },
		tpl_idle_tracks: { tracks: [{ track: EVIL, inslot: EVIL }] },
		tpl_accounts: { accounts: [{ user: EVIL, domain: EVIL, aor: EVIL, online: true }] },
		tpl_account_options: { accounts: [{ aor: EVIL, current: true }] },
		tpl_account_add: {},
		tpl_account_edit: { user: EVIL, domain: EVIL, password: EVIL },
		tpl_contacts: { tests: [{ name: EVIL, sip: EVIL }], contacts: [{ name: EVIL, sip: EVIL }] },
		tpl_contact_add: { sip: EVIL },
		tpl_options: { options: [{ key: EVIL, label: EVIL, on: true, next: EVIL }] },
		tpl_dtmf_keyboard: {},
		tpl_changelog: null, // the built-in service texts
	};

	test('texts from outside come out escaped in every template', () => {
		for (const [name, ctx] of Object.entries(contexts)) {
			const html = m.tpl(name, name === 'tpl_changelog' ? { service: m.SERVICE } : ctx);
			assert.ok(!html.includes('<img') && !html.includes('<script'), `${name} holds raw markup`);
			assert.ok(!html.includes(EVIL), `${name} holds the raw text`);
		}
		const card = m.tpl('tpl_calls', contexts.tpl_calls);
		assert.ok(card.includes('&lt;img src&#x3D;x onerror&#x3D;alert(1)&gt;'));
		assert.ok(card.includes('title="&quot;&#x27;&gt;&lt;img'));
	});

	test('the password is never put into a form', () => {
		const html = m.tpl('tpl_account_edit', { user: 'u', domain: 'd', password: 'hunter2' });
		assert.ok(!html.includes('hunter2'));
	});

	test('call card markup the page and its tests rely on', () => {
		const html = m.tpl('tpl_calls', { calls: [{ key: '3', track: 3, peer: `sip:5@${m.SERVICE.sip_domain};x=y`, state: 'Established', ch: 5, chmix: 'Mono L', volume: 1.05, inslot: 4 }] });
		for (const part of ['id="track-title3"', 'id="netstatus3"', 'id="netstatus-info3"', 'id="dropdown3"',
			'id="formControlRange3"', 'value="1.05"', 'Volume (1.05)', 'id="headphonesbar5"', 'data-slot="4"',
			'style="order: 3"', `data-key="5@${m.SERVICE.sip_domain}"`, 'aria-label="Channel mix: Mono L"',
			'Local level (plugin track 3)', `Remote level of 5@${m.SERVICE.sip_domain}`, 'data-stat="jb_overflow"'])
			assert.ok(html.includes(part), part);
	});

	test('a template that writes a value unescaped does not build', () => {
		assert.throws(() => template_precompile('t.hbs', '<p>{{{peer}}}</p>'), /unescaped/);
		assert.throws(() => template_precompile('t.hbs', '<p>{{#each a}}{{& peer}}{{/each}}</p>'), /unescaped/);
		assert.throws(() => template_precompile('t.hbs', '<p>{{nohelper peer}}</p>'));
		assert.doesNotThrow(() => template_precompile('t.hbs', '<p>{{mysip peer}}</p>'));
	});
});

test('the build writes exactly the page, the script and the styles', async () => {
	const out = await mkdtemp(path.join(tmpdir(), 'corvena-page-'));
	try {
		await promisify(execFile)(process.execPath, ['build.mjs', out], { cwd: HERE });
		assert.deepEqual((await readdir(out)).sort(), ['app.css', 'app.js', 'index.html']);
		const html = await readFile(path.join(out, 'index.html'), 'utf8');
		assert.ok(!/@[a-z_]+@/.test(html), 'a mark was left in the page');
		assert.ok(html.includes('<script src="/app.js"></script>'));
		assert.ok(!/<(script|link|img)\b[^>]*(src|href)="(https?:)?\/\//.test(html));
		const css = await readFile(path.join(out, 'app.css'), 'utf8');
		for (const w of [400, 500, 700])
			assert.ok(css.includes(`/fonts/roboto-mono-${w}.woff2`));
	} finally {
		await rm(out, { recursive: true, force: true });
	}
});

describe('a pushed state holding a change', () => {
	const contacts = (...l) => Object.fromEntries(l.map(([name, sip], i) => [String(i), { name, sip }]));
	const accounts = (...l) => Object.fromEntries(l.map(([user, domain], i) => [String(i), { user, domain }]));

	test('texts in the form the server sends them back', () => {
		const cases = [
			['plain', 'plain'], ['cut\u0000here', 'cut'], ['lone\ud800x', 'lonex'], ['repl\ufffd\ufffdx', 'replx'],
			['pair \u{1f600}', 'pair \u{1f600}'], [undefined, ''], [7, '7'],
		];
		for (const [sent, form] of cases)
			assert.equal(m.text_form(sent), form, JSON.stringify(sent));
	});

	test('an added contact or account: one more record of its name than before', () => {
		const ann = m.contact_name({ name: 'x', sip: 'ann@x' });
		const cases = [
			// before, earlier on their way, pushed, held
			[contacts(), 0, contacts(), false],
			[contacts(), 0, contacts(['Ann', 'ann@x']), true],
			[contacts(), 0, contacts(['A name cut', 'ann@x\u0000']), true],
			[contacts(['Ann', 'ann@x']), 0, contacts(['Ann', 'ann@x']), false],
			[contacts(['Ann', 'ann@x']), 0, contacts(['Ann', 'ann@x'], ['Ann', 'ann@x']), true],
			[contacts(), 1, contacts(['Ann', 'ann@x']), false],
			[contacts(), 1, contacts(['Ann', 'ann@x'], ['Ann 2', 'ann@x']), true],
			[contacts(), 0, contacts(['Ann', 'bob@x']), false],
		];
		for (const [before, earlier, pushed, held] of cases)
			assert.equal(m.add_match(before, m.contact_name, ann, earlier)(pushed), held, JSON.stringify([before, earlier, pushed]));
		const acc = m.account_name({ user: 'u', domain: 'd' });
		assert.equal(m.add_match(accounts(), m.account_name, acc)(accounts(['u', 'd'])), true);
		assert.equal(m.add_match(accounts(), m.account_name, acc)(accounts(['u', 'd2'])), false);
	});

	test('an edit: the delete\'s push first, then the added record', () => {
		const name = (u) => m.account_name({ user: u, domain: 'd' });
		const cases = [
			// before, old user, new user, pushes in order, held after each
			[accounts(['u', 'd']), 'u', 'u', [accounts(['u', 'd']), accounts(), accounts(['u', 'd'])], [false, false, true]],
			[accounts(['u', 'd']), 'u', 'v', [accounts(), accounts(['v', 'd'])], [false, true]],
			// a refused edit puts the old record back: never held
			[accounts(['u', 'd']), 'u', 'v', [accounts(), accounts(['u', 'd'])], [false, false]],
			[accounts(['u', 'd'], ['u', 'd']), 'u', 'u', [accounts(['u', 'd']), accounts(['u', 'd'], ['u', 'd'])], [false, true]],
			// the record was gone already: only the add to show
			[accounts(), 'u', 'u', [accounts(['u', 'd'])], [true]],
		];
		for (const [before, from, to, pushes, held] of cases) {
			const match = m.edit_match(before, m.account_name, name(from), name(to));
			assert.deepEqual(pushes.map((p) => match(p)), held, JSON.stringify([before, from, to, pushes]));
		}
	});

	test('control characters in account fields', () => {
		for (const [text, has] of [['new\tuser', true], ['a\u007f', true], ['a\nb', true], ['plain', false], ['\u00a0x', false]])
			assert.equal(m.has_control(text), has, JSON.stringify(text));
	});
});
