/**
 * @file auresamp.c  The "auresamp" module record. This engine converts
 * sample rates and channel counts in its own audio pipeline, switched on
 * by the ausrc_ and auplay_ settings of the configuration; the module
 * named in the configuration therefore has nothing to set up.
 */
#include "engine_compat.h"


static int auresamp_mod_init(void)
{
	return 0;
}


static int auresamp_mod_close(void)
{
	return 0;
}


const struct mod_export exports_auresamp = {
	"auresamp",
	"filter",
	auresamp_mod_init,
	auresamp_mod_close
};
