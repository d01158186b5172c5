/**
 * @file netroam.cpp  Network roaming: when the machine's local address
 * changes, the SIP transports are created anew, the user agents register
 * again and active calls are re-invited over the new address.
 */
#include "corcacert.h"
#include "engine_compat.h"

namespace {

constexpr uint32_t kIntervalS = 60;  // between checks of the local address

/* [engine-thread] */
void netroam_change_handler(void *arg) noexcept
{
	const bool had_tls = uag_tls() != nullptr;
	(void)arg;

	info("netroam: local address changed -- resetting SIP transports\n");

	const int err = uag_reset_transp(true, true);
	if (err)
		warning("netroam: transport reset failed (%m)\n", err);

	/* The SIP TLS context is made with the first local address. When
	 * the engine started without one, the reset has just made it: it
	 * gets the built-in certificate authorities, as at start, before
	 * any TLS connection is opened from it. */
	if (!had_tls && uag_tls())
		(void)corcacert_tls_add(uag_tls());
}

/* [engine-thread] */
int netroam_init() noexcept
{
	net_change(baresip_network(), kIntervalS, netroam_change_handler,
		   nullptr);

	return 0;
}

/* [engine-thread] */
int netroam_close() noexcept
{
	net_change(baresip_network(), 0, nullptr, nullptr);

	return 0;
}

}  // namespace

/* In the static module table only; not exported from the plug-in */
extern "C" __attribute__((visibility("hidden")))
const struct mod_export exports_netroam = {
	.name = "netroam",
	.type = "application",
	.init = netroam_init,
	.close = netroam_close,
};
