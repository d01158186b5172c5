/*
 * Which changes of an account record let the server keep its stored
 * password: the page's edit form asks for a new one for any other.
 */

/* The entries of an account record that decide where its password may
 * go: the user, the domain, the transport, the quick mark and the outbound
 * proxies and authentication user. An edit that brings no new password
 * keeps the stored one only while all of them stay as they were; the
 * server refuses it otherwise, and the record is stored without one. */
export const PASSWORD_TARGET_KEYS = [
	'user', 'domain', 'transport', 'quick',
	'outbound', 'outbound1', 'outbound2', 'outbound3', 'outbound4', 'auth_user',
];

export const PASSWORD_NEEDED = 'Enter the password: with a new username or domain the stored password is not kept.';

/* Whether the record with these changes is the same account as far as its
 * password is concerned (an entry that is missing differs from one that
 * is there, even empty). */
export function account_password_kept(record, changes) {
	const changed = { ...record, ...changes };
	const text = (r, k) => (Object.prototype.hasOwnProperty.call(r, k) ? String(r[k]) : null);
	return PASSWORD_TARGET_KEYS.every((k) => text(changed, k) === text(record, k));
}

export const CONTROL_CHARACTER = 'Remove the control character (such as a tab or a line break): an account cannot hold one.';

/* Whether a text holds a control character (below U+0020, or U+007F),
 * which the server refuses in every field of an account. */
export function has_control(text) {
	return /[\u0000-\u001f\u007f]/u.test(String(text ?? ''));
}
