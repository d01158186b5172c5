/*
 * Built-in service settings of the page: the service's SIP domain, its test
 * addresses and the product's documentation links. The same values fill the
 * page document at build time (service.json is the one place they live).
 */
import service from '../service.json';

export const SERVICE = Object.freeze({ ...service });

/* The service's SIP domain as a regular expression, followed by a character
 * that cannot continue a host name (or the end), so that a host such as
 * "<domain>.example.org" is not taken for the service. */
const domain_re = SERVICE.sip_domain.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const service_re = new RegExp('sip:(.+@' + domain_re + ')(?![A-Za-z0-9.-])');

/**
 * The user and domain of a SIP address on the service's domain: the part
 * after "sip:" up to and including the last such domain, without the
 * parameters after it; null for any other text.
 */
export function service_match(text) {
	if (typeof text !== 'string')
		return null;
	const m = service_re.exec(text);
	return m ? m[1] : null;
}
