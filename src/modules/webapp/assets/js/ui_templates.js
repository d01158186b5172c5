/*
 * Templates (precompiled at build time) and their helpers. Every template
 * uses escaping expressions only; the build refuses any other.
 */
import Handlebars from 'handlebars/runtime';
import { templates, partials } from 'corvena:templates';
import { SERVICE, service_match } from './ui_service.js';

/* The track number as shown: the integer value of what was received. */
export function trackno(n) {
	return parseInt(n, 10);
}

/* The service address shown for a SIP address: user and domain for an
 * address on the service's SIP domain, the text unchanged otherwise. */
export function mysip(text) {
	const m = service_match(text);
	if (m !== null)
		return m;
	return text == null ? '' : text;
}

let registered = false;

export function ui_templates_register() {
	if (registered)
		return;
	registered = true;
	Handlebars.registerHelper('trackno', (n) => trackno(n));
	Handlebars.registerHelper('mysip', (text) => mysip(text));
	Handlebars.registerHelper('ifeq', function (a, b, options) {
		// eslint-disable-next-line eqeqeq
		return a == b ? options.fn(this) : options.inverse(this);
	});
	Handlebars.registerHelper('service', (name) => SERVICE[name]);
	for (const [name, spec] of Object.entries(partials))
		Handlebars.registerPartial(name, Handlebars.template(spec));
}

const compiled = {};

/* Renders the named template with the context; returns HTML. */
export function tpl(name, context) {
	ui_templates_register();
	let fn = compiled[name];
	if (!fn) {
		const spec = templates[name];
		if (!spec)
			throw new Error('no template ' + name);
		fn = compiled[name] = Handlebars.template(spec);
	}
	return fn(context || {});
}
