/**
 * @file modules.cpp  The engine's static module table: the engine modules
 * built into the plug-in and Corvena's own. Load order comes from the
 * configuration, not from this table. The engine looks the table and
 * the records up by their C names.
 */
#include "core/base/engine_compat.h"

extern "C" {

extern const struct mod_export exports_corlogging;
extern const struct mod_export exports_opus;
extern const struct mod_export exports_g722;
extern const struct mod_export exports_g711;
extern const struct mod_export exports_stun;
extern const struct mod_export exports_turn;
extern const struct mod_export exports_ice;
extern const struct mod_export exports_dtls_srtp;
extern const struct mod_export exports_uuid;
extern const struct mod_export exports_auresamp;
extern const struct mod_export exports_effect;
extern const struct mod_export exports_netroam;
extern const struct mod_export exports_webapp;

extern const struct mod_export *mod_table[];

const struct mod_export *mod_table[] = {
	&exports_corlogging, &exports_opus,
	&exports_g722,       &exports_g711,
	&exports_stun,       &exports_turn,
	&exports_ice,        &exports_dtls_srtp,
	&exports_uuid,       &exports_auresamp,
	&exports_effect,     &exports_netroam,
	&exports_webapp,     nullptr,
};

}  // extern "C"
