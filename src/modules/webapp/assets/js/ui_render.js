/*
 * Markup into the page: HTML escaping, ids for made elements, and the
 * render that keeps the keyboard focus on the same control.
 */

export function ui_escape_html(text) {
	const el = document.createElement('div');
	el.textContent = text == null ? '' : String(text);
	return el.innerHTML;
}

/* A fresh id for an element the page makes: prefix and seven letters or
 * digits. */
export function random_id(prefix) {
	let s = '';
	while (s.length < 7)
		s += Math.floor(Math.random() * 36).toString(36);
	return prefix + s;
}

/*
 * Focus across renders. A control is known by its id or else by its
 * `data-focus` text (the record or call it belongs to and its role), never
 * by its position: after a render the focus goes back to the same control
 * of the same record, or, when that is gone, to a neutral place around it
 * (an element marked `data-focus-neutral`: a card, a table), else to the
 * tab pane or the view heading it sat in; never to another record's
 * control.
 */
function focus_identity(el) {
	if (!el || el.nodeType !== 1)
		return null;
	if (el.id)
		return { id: el.id };
	const f = el.getAttribute('data-focus');
	return f ? { focus: f } : null;
}

function focus_find(ident) {
	if (!ident)
		return null;
	if (ident.id)
		return document.getElementById(ident.id);
	for (const el of document.querySelectorAll('[data-focus]')) {
		if (el.getAttribute('data-focus') === ident.focus)
			return el;
	}
	return null;
}

function focus_try(el) {
	if (!el || !el.isConnected || typeof el.focus !== 'function')
		return false;
	el.focus();
	return document.activeElement === el;
}

/* What has the focus inside root, and the neutral places around it; null
 * when the focus is elsewhere. */
export function focus_save(root) {
	const active = document.activeElement;
	if (!root || !active || active === root || active === document.body || !root.contains(active))
		return null;
	const chain = [];
	const own = focus_identity(active);
	if (own)
		chain.push(own);
	for (let a = active.parentElement; a && a !== document.body; a = a.parentElement) {
		if (a.hasAttribute('data-focus-neutral')) {
			const ident = focus_identity(a);
			if (ident)
				chain.push(ident);
		}
	}
	const pane = active.closest('[role="tabpanel"][tabindex]');
	if (pane && pane.id)
		chain.push({ id: pane.id });
	const heading = active.closest('.cor-view')?.querySelector('h2[tabindex]');
	if (heading && heading.id)
		chain.push({ id: heading.id });
	return chain;
}

/* Focuses the first of the saved places that is on the page and can take
 * the focus. */
export function focus_restore(chain) {
	if (!chain)
		return false;
	for (const ident of chain) {
		if (focus_try(focus_find(ident)))
			return true;
	}
	return false;
}

/* Replaces the container's HTML and keeps the keyboard focus on the same
 * control (see above). `before_focus`, when given, runs between the two
 * (to open again a menu that holds the control). */
export function ui_render(container, html, before_focus) {
	if (!container)
		return;
	const saved = focus_save(container);
	container.innerHTML = html;
	if (typeof before_focus === 'function')
		before_focus();
	focus_restore(saved);
}
