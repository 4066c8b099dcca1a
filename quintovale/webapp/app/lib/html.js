// Tagged templates over Preact: every view writes html`<div>${value}</div>`.
// A value in a template is always inserted as text (Preact sets textContent
// or attributes, never innerHTML), which is what keeps a customer's name
// from becoming markup.
import { h } from 'preact';
import htm from 'htm';

export const html = htm.bind(h);
