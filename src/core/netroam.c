/**
 * @file netroam.c  Network roaming: when the machine's local address
 * changes, the SIP transports are created anew, the user agents register
 * again and active calls are re-invited over the new address.
 */
#include "engine_compat.h"
#include "corcacert.h"


enum {
	NETROAM_INTERVAL = 60,  /* s between checks of the local address */
};


static void netroam_change_handler(void *arg)
{
	const bool had_tls = uag_tls() != NULL;
	int err;
	(void)arg;

	info("netroam: local address changed -- resetting SIP transports\n");

	err = uag_reset_transp(true, true);
	if (err)
		warning("netroam: transport reset failed (%m)\n", err);

	/* The SIP TLS context is made with the first local address. When
	 * the engine started without one, the reset has just made it: it
	 * gets the built-in certificate authorities, as at start, before
	 * any TLS connection is opened from it. */
	if (!had_tls && uag_tls())
		(void)corcacert_tls_add(uag_tls());
}


static int netroam_init(void)
{
	net_change(baresip_network(), NETROAM_INTERVAL,
		   netroam_change_handler, NULL);

	return 0;
}


static int netroam_close(void)
{
	net_change(baresip_network(), 0, NULL, NULL);

	return 0;
}


/* In the static module table only; not exported from the plug-in */
__attribute__((visibility("hidden")))
const struct mod_export exports_netroam = {
	"netroam",
	"application",
	netroam_init,
	netroam_close
};
