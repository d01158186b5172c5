/*
 * What the page's modules share. Each value has one writer, named beside
 * it; the other modules only read it. Everything else a module keeps is
 * its own (module-level variables).
 */
export const state = {
	/* host and port of the page, for the websockets (ui_main) */
	host: '',
	/* "plugin" or the other variant, from /swvariant (ui_main) */
	variant: undefined,
	/* whether a call is established: leaving the page asks first (ui_calls) */
	call_active: false,
	/* the last contacts object, for the names on the call cards (ui_contacts) */
	contacts: {},
	/* the sockets the page sends on, each written by its own module's init */
	sockets: { baresip: null, calls: null, contacts: null, options: null },
};

/* Shows a few of the values read-only on window (ws_host, swvariant,
 * callactive), for the browser console and the page's browser tests; the
 * page itself never reads them there. */
export function state_publish() {
	Object.defineProperties(window, {
		ws_host: { get: () => state.host, configurable: true },
		swvariant: { get: () => state.variant, configurable: true },
		callactive: { get: () => state.call_active, configurable: true },
	});
}
