/**
 * @file app_parts.cpp  The parts of the web control application that
 * plug into its frame: accounts with their user agents, calls on tracks
 * with their statistics, and the commands of /ws_baresip and /ws_calls.
 * Each is named here once it exists; until then the frame runs without
 * it (see WebappApp).
 */
#include "webapp_int.h"

const WebappApp webapp_app = {};
