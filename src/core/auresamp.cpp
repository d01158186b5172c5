/**
 * @file auresamp.cpp  The "auresamp" module record. This engine converts
 * sample rates and channel counts in its own audio pipeline, switched on
 * by the ausrc_ and auplay_ settings of the configuration; the module
 * named in the configuration therefore has nothing to set up.
 */
#include "engine_compat.h"

namespace {

int auresamp_mod_init() noexcept
{
	return 0;
}

int auresamp_mod_close() noexcept
{
	return 0;
}

}  // namespace

extern "C" const struct mod_export exports_auresamp = {
	.name = "auresamp",
	.type = "filter",
	.init = auresamp_mod_init,
	.close = auresamp_mod_close,
};
