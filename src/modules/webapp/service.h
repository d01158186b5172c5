/**
 * @file service.h  The built-in settings of the maker's SIP service, in
 * one place: the service's SIP domain (an account there is the service
 * account), the maker's web domain, the test addresses the page offers,
 * and the default host that provisioning asks (webapp.conf's
 * cor_provisioning_host replaces it).
 */
#pragma once

namespace service {

/** The service's SIP domain: accounts here are service accounts */
inline constexpr char kSipDomain[] = "sip.helvane.com";

/** The same domain with the TLS port, also a service account's domain */
inline constexpr char kSipDomainTls[] = "sip.helvane.com:443";

/** The maker's web domain, the third name of a service account */
inline constexpr char kWebDomain[] = "helvane.com";

/** Test addresses the page offers: an echo and two music sources */
inline constexpr char kEchoAddress[] = "echo@sip.helvane.com";
inline constexpr char kMusicAddress[] = "music@sip.helvane.com";
inline constexpr char kMusic2Address[] = "music2@sip.helvane.com";

/** Where provisioning asks for the service account by default */
inline constexpr char kProvisioningHost[] = "provisioning.helvane.com";

/** The service's three domain names, in the order a provisioning reply
 * removes their accounts */
inline constexpr const char *kDomains[] = {kWebDomain, kSipDomain,
					   kSipDomainTls};

}  // namespace service
