/**
 * @file service.h  The built-in settings of the maker's SIP service: the
 * service's SIP domain (an account there, also with the TLS port, is the
 * service account), the maker's web domain (the third name of one), the
 * test addresses the page offers, and the default host that provisioning
 * asks (webapp.conf's cor_provisioning_host replaces it). Their values
 * live in the page's service.json, from which the build makes
 * service_settings.h.
 */
#pragma once

#include "service_settings.h"

namespace service {

/** The service's three domain names, in the order a provisioning reply
 * removes their accounts */
inline constexpr const char *kDomains[] = {kWebDomain, kSipDomain,
					   kSipDomainTls};

}  // namespace service
