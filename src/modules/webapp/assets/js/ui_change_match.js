/*
 * When a pushed state holds a change the page sent: matched by what
 * names the record (a contact's address, an account's user and domain),
 * in the form the server stores and sends texts, never by the exact text
 * sent. Pure functions of the states, for the waiting dialogs of
 * ui_changes.js.
 */
import { records } from './ui_ws.js';

/* A text as it comes back from the server, reduced to what survives the
 * way there and back: the server's texts end at a NUL, and what is not
 * well-formed UTF-16 (a lone surrogate) comes back as U+FFFD, possibly
 * several; both are left out on each side. */
export function text_form(v) {
	return String(v ?? '').split('\0')[0].replace(/[\ud800-\udfff\ufffd]/gu, '');
}

/* What names a contact: its address. */
export function contact_name(record) {
	return text_form(record.sip);
}

/* What names an account: its user and domain. */
export function account_name(record) {
	return text_form(record.user) + '\n' + text_form(record.domain);
}

/* How many records of the state `name_of` names `name`. */
export function named_count(state, name_of, name) {
	return records(state).filter(({ record }) => name_of(record) === name).length;
}

/*
 * An addition of a record named `name` (name_of gives a record's name),
 * sent while `before` was the last state the page had and `earlier` other
 * additions of that name were on their way: a pushed state holds it once
 * it has more such records than that.
 */
export function add_match(before, name_of, name, earlier = 0) {
	const want = named_count(before, name_of, name) + earlier;
	return (pushed) => named_count(pushed, name_of, name) > want;
}

/*
 * An edit: the record named `old_name` deleted, then one named `new_name`
 * added, each followed by a push. The edit holds once a push has shown
 * the delete (one record of the old name fewer than in `before`) and a
 * later one an added record of the new name. A record the page had not
 * got any more has no delete to show.
 */
export function edit_match(before, name_of, old_name, new_name) {
	const had = named_count(before, name_of, old_name);
	let after_delete = had > 0 ? null : named_count(before, name_of, new_name);
	return (pushed) => {
		const now = named_count(pushed, name_of, new_name);
		if (after_delete === null) {
			if (named_count(pushed, name_of, old_name) < had)
				after_delete = now;
			return false;
		}
		return now > after_delete;
	};
}
