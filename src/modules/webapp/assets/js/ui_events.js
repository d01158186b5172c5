/*
 * How the page binds events: one listener per event type on an element
 * that stays (a pane, the card list, a dialog's root, the document),
 * which finds the control an event is about with closest() on its class,
 * id or data attribute. Controls rendered later need no binding of their
 * own, and no render leaves a control without its handler or with two.
 */

/*
 * Calls handler(event, el) for each `type` event inside root whose target
 * lies in an element matching selector; el is the nearest such element
 * inside root. With selector null every event is passed on, el being
 * root. root is an element, the document, the window or a selector;
 * nothing is bound when it is missing. With `capture` the listener also hears events that
 * do not bubble (such as mouseleave) of every element inside root; the
 * handler then compares event.target with el.
 */
export function ui_on(root, type, selector, handler, capture = false) {
	const r = typeof root === 'string' ? document.querySelector(root) : root;
	if (!r)
		return;
	r.addEventListener(type, (event) => {
		if (selector === null) {
			handler(event, r);
			return;
		}
		const t = event.target instanceof Element ? event.target : null;
		const el = t ? t.closest(selector) : null;
		if (el && r.contains(el))
			handler(event, el);
	}, capture);
}

/* Enter typed in a field matching selector inside root runs action(event,
 * field) instead of what Enter does there by default. */
export function ui_on_enter(root, selector, action) {
	ui_on(root, 'keypress', selector, (event, field) => {
		if (event.key !== 'Enter')
			return;
		event.preventDefault();
		action(event, field);
	});
}
