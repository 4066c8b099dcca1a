// The web space's cron jobs.
import { html } from '../../../lib/html.js';
import { t } from '../../../lib/i18n.js';
import { ApiError } from '../../../lib/api.js';
import { Collection, whole, rowState } from '../../../components/Collection.js';
import { rest } from './parts.js';

const CRON_TIME = ['min', 'hour', 'day', 'month', 'dow'];
const CRON_KEYS = ['active', ...CRON_TIME, 'cmd', 'email', 'description'];

// The panel refuses a new job with one text for a contract without cron
// jobs and for one whose limit is used up; the latter is said as what it is.
async function created(account, request) {
  const r = await request;
  const limit = Number(account.cronjobs);
  if (r.ok || r.status !== 409 || !(limit > 0)) return r;
  return { ...r, error: new ApiError(409, t('webspace.cron.limitReached', { limit })) };
}

export function Cron({ account, onChanged }) {
  const base = 'webspace/' + encodeURIComponent(account.name) + '/cron';
  const columns = [
    { key: 'active', title: t('webspace.cron.active'), sort: 'active', render: j => (j.active ? t('domains.on') : t('domains.off')) },
    { key: 'time', title: t('webspace.cron.time'), render: j => html`<code>${CRON_TIME.map(k => j[k] ?? '').join(' ')}</code>` },
    { key: 'cmd', title: t('webspace.cron.cmd'), sort: 'command', render: j => html`<code class="qv-cron-cmd">${j.cmd ?? ''}</code>` },
    { key: 'description', title: t('webspace.cron.description'), sort: 'description', render: j => j.description ?? '' },
    { key: 'email', title: t('webspace.cron.email'), render: j => j.email ?? '' },
    { key: 'state', title: t('field.status'), render: rowState },
  ];
  const fields = () => [
    { name: 'active', type: 'checkbox', label: t('webspace.cron.active') },
    ...CRON_TIME.map(k => ({ name: k, label: t('webspace.cron.' + k), maxlength: 50, required: true })),
    { name: 'cmd', label: t('webspace.cron.cmd'), maxlength: 250, required: true },
    { name: 'email', type: 'email', label: t('webspace.cron.email'), maxlength: 200, hint: t('webspace.cron.emailHint') },
    { name: 'description', label: t('webspace.cron.description'), maxlength: 250 },
  ];
  return html`<${Collection} id="cron" title=${t('webspace.tab.cron')} path=${base} api=${rest} paged=${true} columns=${columns}
    delivered=${true}
    rowKey=${j => j.id} rowName=${j => t('webspace.cron.job', { what: j.description || j.cmd || '' })}
    fields=${fields} onChanged=${onChanged} newLabel=${t('webspace.cron.new')}
    initial=${j => (j ? { ...j } : { active: true, min: '0', hour: '*', day: '*', month: '*', dow: '*', cmd: '', email: '', description: '' })}
    create=${v => created(account, rest.post(base, whole(v, CRON_KEYS)))}
    update=${(j, v) => rest.patch(base + '/' + encodeURIComponent(j.id), whole(v, CRON_KEYS))}
    remove=${j => rest.del(base + '/' + encodeURIComponent(j.id))}
    removeTitle=${j => t('webspace.cron.remove', { cmd: j.cmd ?? '' })} />`;
}
