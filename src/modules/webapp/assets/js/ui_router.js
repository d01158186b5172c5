/*
 * The two views of the page and the hash router between them.
 */
import { ui_on } from './ui_events.js';

export const VIEWS = [
	{ name: 'tracks', title: 'Tracks' },
	{ name: 'settings', title: 'Settings' },
];

const DOC_TITLE = 'Corvena';

/* The view named by the location hash ("tracks" for none), or null. */
export function view_current() {
	const name = location.hash.replace(/^#/, '') || 'tracks';
	return VIEWS.some((v) => v.name === name) ? name : null;
}

function nav_link(name) {
	return document.querySelector('.cor-nav a[href="#' + name + '"]');
}

export function view_show(view, focus) {
	for (const v of VIEWS) {
		const el = document.getElementById('view-' + v.name);
		if (el)
			el.hidden = v.name !== view;
		const link = nav_link(v.name);
		if (link) {
			if (v.name === view)
				link.setAttribute('aria-current', 'page');
			else
				link.removeAttribute('aria-current');
		}
	}
	const shown = VIEWS.find((v) => v.name === view);
	document.title = !shown || view === 'tracks' ? DOC_TITLE : shown.title + ' - ' + DOC_TITLE;
	if (focus) {
		const heading = document.getElementById('view-' + view + '-title');
		if (heading)
			heading.focus();
	}
}

export function router_start() {
	ui_on(window, 'hashchange', null, () => {
		const v = view_current();
		if (v)
			view_show(v, true);
	});
	view_show(view_current() || 'tracks', false);
}
