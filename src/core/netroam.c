/**
 * @file netroam.c  Network roaming: when the machine's local address
 * changes, the SIP transports are created anew, the user agents register
 * again and active calls are re-invited over the new address.
 */
#include "engine_compat.h"


enum {
	NETROAM_INTERVAL = 60,  /* s between checks of the local address */
};


static void netroam_change_handler(void *arg)
{
	int err;
	(void)arg;

	info("netroam: local address changed -- resetting SIP transports\n");

	err = uag_reset_transp(true, true);
	if (err)
		warning("netroam: transport reset failed (%m)\n", err);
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
