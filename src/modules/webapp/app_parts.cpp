/**
 * @file app_parts.cpp  The parts of the web control application that
 * plug into its frame: accounts with their user agents, calls on tracks
 * with their statistics, and the commands of /ws_baresip and /ws_calls.
 * Each is named here once it exists; until then the frame runs without
 * it (see WebappApp).
 */
#include "webapp_calls.h"
#include "webapp_int.h"

const WebappApp webapp_app = {
	.account_init = webapp_account_init,
	.account_close = webapp_account_close,
	.accounts_get = webapp_accounts_get,
	.sessions_init = webapp_sessions_init,
	.sessions_close = webapp_sessions_close,
	.baresip_handler = webapp_ws_baresip_handler,
	.calls_handler = webapp_ws_calls_handler,
	.event_handler = webapp_ua_event_handler,
};
