/*
 * The call cards and dialogs of the tracks view as the tests look at them:
 * waits for a card's state or its end, the options menu, the shown
 * dialogs and the control that has the keyboard focus.
 */

/* Waits until the call card of track `key` shows `state`. */
export async function card_state(page, key, state) {
	await page.waitForFunction(([k, s]) => {
		const el = document.querySelector(`#activecalls section[data-track="${k}"] .cor-track-state`);
		return el && el.textContent === s;
	}, [String(key), state]);
}

/* Waits until track `key` has no call card. */
export async function no_card(page, key) {
	await page.waitForFunction((k) => !document.querySelector(`#activecalls section[data-track="${k}"]`), String(key));
}

/* Opens the options menu of the call card of track `key`. */
export async function menu(page, key) {
	await page.click('#dropdown' + key);
	await page.waitForFunction((k) => document.querySelector(`#dropdown${k} + .dropdown-menu`)?.classList.contains('show'), String(key));
}

/* The element that has the focus: its id, its data-focus, its data-key,
 * classes and label, whether it is inside a call card (and whose),
 * inside a dialog, and its text. */
export function focused(page) {
	return page.evaluate(() => {
		const a = document.activeElement;
		return {
			id: a?.id || '',
			focus: a?.getAttribute?.('data-focus') || '',
			key: a?.getAttribute?.('data-key') || '',
			cls: [...(a?.classList || [])],
			label: a?.getAttribute?.('aria-label') || '',
			card: a?.closest?.('#activecalls section[data-track]')?.getAttribute('data-track') || '',
			dialog: a?.closest?.('.modal')?.id || '',
			text: (a?.textContent || '').trim(),
		};
	});
}

/* The dialogs on the page, lowest first: id, title, body text, whether
 * it is inert (behind another) and its stacking order. */
export function dialogs(page) {
	return page.evaluate(() => [...document.querySelectorAll('.modal')].map((d) => ({
		id: d.id,
		title: d.querySelector('.modal-title')?.textContent || '',
		body: d.querySelector('.dialog-body')?.textContent || '',
		inert: d.inert,
		shown: d.classList.contains('show'),
		z: Number(getComputedStyle(d).zIndex),
	})));
}

/* Waits until the top dialog (the one not inert) is shown, has finished
 * its fade and holds the focus; returns its id. */
export async function top_dialog_ready(page) {
	const h = await page.waitForFunction(() => {
		const top = [...document.querySelectorAll('.modal')].filter((d) => !d.inert).at(-1);
		if (!top || !top.classList.contains('show') || getComputedStyle(top).opacity !== '1')
			return null;
		return top.contains(document.activeElement) ? top.id : null;
	});
	return h.jsonValue();
}
