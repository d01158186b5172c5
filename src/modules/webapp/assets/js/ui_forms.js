/*
 * Forms: their fields as an object, and the check of each field with its
 * message under it.
 */
import { random_id } from './ui_render.js';
import { ui_on } from './ui_events.js';

/* The form's fields as an object of texts; a repeated name gives an array. */
export function ui_form_object(form) {
	const obj = {};
	if (!form)
		return obj;
	for (const [name, value] of new FormData(form)) {
		const v = typeof value === 'string' ? value : value.name;
		if (!Object.prototype.hasOwnProperty.call(obj, name))
			obj[name] = v;
		else if (Array.isArray(obj[name]))
			obj[name].push(v);
		else
			obj[name] = [obj[name], v];
	}
	return obj;
}

export function ui_field_validate(field) {
	if (!field || !field.willValidate || field.type === 'hidden')
		return;
	const valid = field.checkValidity();
	field.classList.toggle('is-valid', valid);
	field.classList.toggle('is-invalid', !valid);
	field.setAttribute('aria-invalid', valid ? 'false' : 'true');

	let fb = field.nextElementSibling;
	if (!fb || !fb.classList.contains('invalid-feedback')) {
		fb = document.createElement('div');
		fb.className = 'invalid-feedback';
		field.after(fb);
	}
	if (!fb.id)
		fb.id = (field.id || random_id('field-')) + '-feedback';
	const described = (field.getAttribute('aria-describedby') || '').split(/\s+/).filter(Boolean);
	if (!described.includes(fb.id))
		field.setAttribute('aria-describedby', described.concat(fb.id).join(' '));
	fb.textContent = valid ? '' : field.validationMessage;
}

export function ui_form_validate(form) {
	if (!form)
		return false;
	if (!form.dataset.validating) {
		form.dataset.validating = 'true';
		ui_on(form, 'input', null, (event) => ui_field_validate(event.target));
	}
	for (const field of form.elements)
		ui_field_validate(field);
	return form.checkValidity();
}
