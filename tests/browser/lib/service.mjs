/* The page's built-in service settings (its SIP domain, test addresses,
 * documentation links), as the page's build takes them. */
import { readFileSync } from 'node:fs';

export const SERVICE = JSON.parse(readFileSync(
	new URL('../../../src/modules/webapp/assets/service.json', import.meta.url), 'utf8'));
