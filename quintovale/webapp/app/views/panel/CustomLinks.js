// The caller's own menu sections and their links in the settings view:
// sections listed, added, changed and removed; the links of the section
// chosen, each with the page it opens in the menu's frame and the password
// that signs the address it is opened at. The password is written, never
// read: a change that leaves it empty keeps the stored one. Every change
// redraws the menu, which shows a section once it holds a link.
import { useState } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { t } from '../../lib/i18n.js';
import { rest } from '../../lib/api.js';
import { Collection } from '../../components/Collection.js';
import { refreshNavigation } from '../../lib/store.js';

// The icons a link may carry in the menu, each named in the person's words.
const ICONS = ['mdi-link-variant', 'mdi-lifebuoy', 'mdi-book-open-variant', 'mdi-chart-line', 'mdi-email-outline',
  'mdi-web', 'mdi-cart-outline', 'mdi-account-group-outline'];

const sectionPath = uri => 'customlinks/' + encodeURIComponent(uri);

// Only the list names a section's links (asked with "all"): the link
// table reads those of its section from it.
const withLinks = () => rest.get('customlinks', { show: 'all' });
const sectionsApi = { get: withLinks };
const linksOf = uri => ({
  get: async () => {
    const r = await withLinks();
    if (r.ok) {
      const section = (Array.isArray(r.data) ? r.data : []).find(s => s.uri === uri);
      r.data = section && Array.isArray(section.links) ? section.links : [];
    }
    return r;
  },
});

// Only what was filled in travels: an empty password keeps the stored one.
const filled = v => Object.fromEntries(Object.entries(v).filter(([, x]) => x !== '' && x !== null && x !== undefined));

function Links({ section, onChanged }) {
  const fields = link => [
    { name: 'title', label: t('customLinks.linkTitle'), required: true, maxlength: 50 },
    { name: 'uri', label: t('customLinks.address'), required: true, maxlength: 50, hint: t('customLinks.addressHint') },
    { name: 'url', label: t('customLinks.url'), type: 'url', required: true, hint: t('customLinks.urlHint') },
    { name: 'icon', label: t('customLinks.icon'), type: 'select',
      options: ICONS.map(icon => ({ value: icon, label: t('customLinks.icon.' + icon) })) },
    { name: 'password', label: t('customLinks.password'), type: 'password', required: !link, maxlength: 40,
      hint: link ? t('customLinks.passwordKeep') : t('customLinks.passwordHint') },
    { name: 'sortOrder', label: t('customLinks.sortOrder'), type: 'number', min: 0, required: true },
  ];
  const base = sectionPath(section.uri);
  return html`<div id="customlinks-links" data-section=${section.uri}><${Collection} key=${section.uri}
    id="customlinks-links" title=${t('customLinks.linksOf', { section: section.title })}
    path=${base} api=${linksOf(section.uri)} rowKey=${l => l.uri} rowName=${l => l.title}
    newLabel=${t('customLinks.newLink')} createdText=${t('customLinks.linkCreated')}
    columns=${[
      { key: 'title', title: t('customLinks.linkTitle'), render: l => html`<span>
        <span class=${'mdi ' + (/^mdi-[a-z-]+$/.test(l.icon) ? l.icon : 'mdi-link-variant')} aria-hidden="true"></span> ${l.title}</span>` },
      { key: 'url', title: t('customLinks.url'), render: l => html`<span class="qv-cmdline">${l.url}</span>` },
      { key: 'sortOrder', title: t('customLinks.sortOrder') },
    ]}
    fields=${fields}
    initial=${l => (l ? { title: l.title, uri: l.uri, url: l.url, icon: l.icon, sortOrder: l.sortOrder, password: '' }
      : { icon: ICONS[0], sortOrder: 1, password: '' })}
    create=${v => rest.post(base, filled(v))}
    update=${(l, v) => rest.patch(base + '/' + encodeURIComponent(l.uri), filled(v))}
    remove=${l => rest.del(base + '/' + encodeURIComponent(l.uri))}
    removeTitle=${l => t('customLinks.removeLinkTitle', { name: l.title })}
    onChanged=${() => { refreshNavigation(); onChanged(); }} /></div>`;
}

export function CustomLinks() {
  const [chosen, setChosen] = useState(null);
  const [seq, setSeq] = useState(0);
  const fields = () => [
    { name: 'title', label: t('customLinks.sectionTitle'), required: true, maxlength: 50 },
    { name: 'uri', label: t('customLinks.address'), required: true, maxlength: 50, hint: t('customLinks.addressHint') },
    { name: 'sortOrder', label: t('customLinks.sortOrder'), type: 'number', min: 0, required: true },
  ];
  const changed = () => {
    // A section changed or removed may be the one whose links are shown.
    setChosen(null);
    setSeq(s => s + 1);
    refreshNavigation();
  };
  return html`<div id="customlinks" data-seq=${seq}>
    <${Collection} key=${seq} id="customlinks-sections" title=${t('customLinks.title')}
      path="customlinks" api=${sectionsApi} rowKey=${s => s.uri} rowName=${s => s.title} newLabel=${t('customLinks.newSection')}
      createdText=${t('customLinks.sectionCreated')}
      columns=${[
        { key: 'title', title: t('customLinks.sectionTitle') },
        { key: 'sortOrder', title: t('customLinks.sortOrder') },
        { key: 'links', title: t('customLinks.links'), render: s => html`<button type="button" class="qv-button secondary"
          data-links=${s.uri} aria-pressed=${chosen && chosen.uri === s.uri ? 'true' : 'false'}
          onClick=${() => setChosen(s)}>${t('customLinks.linkCount', { count: (s.links || []).length })}</button>` },
      ]}
      fields=${fields}
      initial=${s => (s ? { title: s.title, uri: s.uri, sortOrder: s.sortOrder } : { sortOrder: 1 })}
      create=${v => rest.post('customlinks', v)}
      update=${(s, v) => rest.patch(sectionPath(s.uri), v)}
      remove=${s => rest.del(sectionPath(s.uri))}
      removeTitle=${s => t('customLinks.removeSectionTitle', { name: s.title })}
      onChanged=${changed} />
    ${chosen ? html`<${Links} section=${chosen} onChanged=${() => setSeq(n => n + 1)} />` : null}
  </div>`;
}
