#!/usr/bin/env node
/*
 * Builds the web control page into OUTDIR: index.html, app.js and app.css,
 * and nothing else. Runs offline from this folder, after `npm install`:
 *
 *   node build.mjs OUTDIR
 *
 * - templates/*.hbs are precompiled with Handlebars (tpl_*.hbs become
 *   templates, *.partial.hbs partials); a template that puts a value into
 *   the markup without escaping it ({{{x}}} or {{&x}}) fails the build;
 * - js/ui_main.js and what it imports are bundled and minified by esbuild;
 * - styles/app.scss is compiled by Sass over Bootstrap's own sources and
 *   minified by esbuild;
 * - page/index.html gets the values of service.json for its @name@ marks;
 *   no resource of the page may come from another host.
 */
import { mkdir, readdir, readFile, writeFile } from 'node:fs/promises';
import { gzipSync } from 'node:zlib';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import * as esbuild from 'esbuild';
import * as sass from 'sass';
import Handlebars from 'handlebars';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const TEMPLATE_DIR = path.join(HERE, 'templates');
const KNOWN_HELPERS = { trackno: true, mysip: true, ifeq: true, service: true };
const TARGET = ['es2020'];

class BuildError extends Error {}

function fail(msg) {
	throw new BuildError(msg);
}

/* Refuses every mustache that does not escape its value. */
class EscapeCheck extends Handlebars.Visitor {
	constructor(file) {
		super();
		this.file = file;
	}

	MustacheStatement(node) {
		if (node.escaped === false)
			fail(`${this.file}:${node.loc.start.line}: unescaped expression`);
		return super.MustacheStatement(node);
	}
}

/* One template's source, checked and precompiled. */
export function template_precompile(file, src) {
	new EscapeCheck(file).accept(Handlebars.parse(src));
	return Handlebars.precompile(src, {
		knownHelpers: KNOWN_HELPERS,
		knownHelpersOnly: true,
		strict: false,
	});
}

async function templates_module() {
	const templates = {};
	const partials = {};
	for (const file of (await readdir(TEMPLATE_DIR)).sort()) {
		if (!file.endsWith('.hbs'))
			continue;
		const src = await readFile(path.join(TEMPLATE_DIR, file), 'utf8');
		const spec = template_precompile(file, src);
		if (file.endsWith('.partial.hbs'))
			partials[file.slice(0, -'.partial.hbs'.length)] = spec;
		else
			templates[file.slice(0, -'.hbs'.length)] = spec;
	}
	const obj = (o) => '{' + Object.entries(o).map(([k, v]) => JSON.stringify(k) + ':' + v).join(',') + '}';
	return `export const templates = ${obj(templates)};\nexport const partials = ${obj(partials)};\n`;
}

/* Resolves "corvena:templates" to the precompiled templates. */
export const templates_plugin = {
	name: 'corvena-templates',
	setup(build) {
		build.onResolve({ filter: /^corvena:templates$/ }, () => ({ path: 'templates', namespace: 'corvena' }));
		build.onLoad({ filter: /.*/, namespace: 'corvena' }, async () => ({
			contents: await templates_module(),
			loader: 'js',
			resolveDir: HERE,
			watchFiles: [TEMPLATE_DIR],
		}));
	},
};

async function build_script() {
	const r = await esbuild.build({
		absWorkingDir: HERE,
		entryPoints: ['js/ui_main.js'],
		bundle: true,
		minify: true,
		format: 'iife',
		target: TARGET,
		platform: 'browser',
		charset: 'utf8',
		legalComments: 'eof',
		define: { 'process.env.NODE_ENV': '"production"' },
		plugins: [templates_plugin],
		write: false,
		logLevel: 'warning',
	});
	return r.outputFiles[0].text;
}

async function build_styles() {
	const compiled = sass.compile(path.join(HERE, 'styles', 'app.scss'), {
		loadPaths: [path.join(HERE, 'node_modules')],
		style: 'expanded',
		quietDeps: true,
		silenceDeprecations: ['import', 'global-builtin', 'color-functions', 'if-function'],
	});
	const r = await esbuild.transform(compiled.css, {
		loader: 'css',
		minify: true,
		target: ['chrome100'],
		charset: 'utf8',
		legalComments: 'eof',
	});
	if (/url\(\s*["']?(https?:)?\/\//i.test(r.code))
		fail('app.css loads something from another host');
	return r.code;
}

function escape_html(text) {
	return String(text).replace(/[&<>"']/g, (c) => ({
		'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
	}[c]));
}

async function build_page() {
	const service = JSON.parse(await readFile(path.join(HERE, 'service.json'), 'utf8'));
	let html = await readFile(path.join(HERE, 'page', 'index.html'), 'utf8');
	html = html.replace(/@([a-z_]+)@/g, (mark, name) => {
		if (typeof service[name] !== 'string')
			fail(`page/index.html: no text "${name}" in service.json`);
		return escape_html(service[name]);
	});
	/* resources (scripts, style sheets, images, preloads) come from the
	 * plug-in itself; only links the user follows may point elsewhere */
	const tags = html.match(/<(script|link|img|iframe|source|audio|video)\b[^>]*>/gi) || [];
	for (const tag of tags) {
		if (/\b(src|href)\s*=\s*["']?\s*(https?:)?\/\//i.test(tag))
			fail('page/index.html: resource from another host: ' + tag);
	}
	return html;
}

function size_line(name, text) {
	const raw = Buffer.byteLength(text);
	const gz = gzipSync(Buffer.from(text), { level: 9 }).length;
	return `${name.padEnd(10)} ${String(raw).padStart(8)} bytes, ${String(gz).padStart(7)} gzip`;
}

async function main() {
	const out = process.argv[2];
	if (!out || process.argv.length > 3)
		fail('usage: node build.mjs OUTDIR');
	const [js, css, html] = await Promise.all([build_script(), build_styles(), build_page()]);
	await mkdir(out, { recursive: true });
	await Promise.all([
		writeFile(path.join(out, 'index.html'), html),
		writeFile(path.join(out, 'app.js'), js),
		writeFile(path.join(out, 'app.css'), css),
	]);
	console.log(size_line('index.html', html));
	console.log(size_line('app.js', js));
	console.log(size_line('app.css', css));
}

if (process.argv[1] && import.meta.url === pathToFileURL(path.resolve(process.argv[1])).href) {
	main().catch((err) => {
		console.error('build: ' + (err instanceof BuildError ? err.message : err && err.stack ? err.stack : String(err)));
		process.exit(1);
	});
}
