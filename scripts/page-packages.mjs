#!/usr/bin/env node
/*
 * Prints the npm packages whose files end up in the web control page that
 * the plug-in files carry, one name a line, sorted:
 *   - those esbuild bundles into app.js (the same entry, template plug-in
 *     and definitions as build.mjs);
 *   - those Sass reads while compiling app.css;
 *   - those whose files assets.list embeds as they are (the fonts).
 * Packages that are only installed (the build's tools, the parts of a
 * package that the page never imports) are not listed.
 *
 *   node scripts/page-packages.mjs [ASSETS_DIR]
 */
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ASSETS = path.resolve(process.argv[2] || path.join(HERE, '..', 'src', 'modules', 'webapp', 'assets'));

// the page's own tools, from its node_modules
const require = createRequire(path.join(ASSETS, 'package.json'));
const esbuild = require('esbuild');
const sass = require('sass');
const { templates_plugin } = await import(pathToFileURL(path.join(ASSETS, 'build.mjs')).href);

// the package a file below node_modules belongs to ("@scope/name" or "name")
function package_of(file) {
	const parts = file.split(/[\\/]/);
	const i = parts.lastIndexOf('node_modules');
	if (i < 0 || i + 1 >= parts.length)
		return null;
	return parts[i + 1].startsWith('@') ? parts[i + 1] + '/' + parts[i + 2] : parts[i + 1];
}

const packages = new Set();
const add = (file) => {
	const p = package_of(file);
	if (p)
		packages.add(p);
};

const script = await esbuild.build({
	absWorkingDir: ASSETS,
	entryPoints: ['js/ui_main.js'],
	bundle: true,
	format: 'iife',
	platform: 'browser',
	define: { 'process.env.NODE_ENV': '"production"' },
	plugins: [templates_plugin],
	write: false,
	metafile: true,
	logLevel: 'error',
});
// only the inputs that put bytes into the output (a file imported for
// nothing but its types contributes none)
for (const output of Object.values(script.metafile.outputs))
	for (const [file, use] of Object.entries(output.inputs))
		if (use.bytesInOutput > 0)
			add(file);

const styles = sass.compile(path.join(ASSETS, 'styles', 'app.scss'), {
	loadPaths: [path.join(ASSETS, 'node_modules')],
	logger: sass.Logger.silent,
});
for (const url of styles.loadedUrls)
	add(fileURLToPath(url));

const list = await readFile(path.join(ASSETS, 'assets.list'), 'utf8');
for (const line of list.split('\n')) {
	if (/^\s*(#|$)/.test(line))
		continue;
	add(line.trim().split(/\s+/).pop());
}

process.stdout.write([...packages].sort().join('\n') + '\n');
