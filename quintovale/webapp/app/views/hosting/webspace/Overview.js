// The web space's overview: its limits, usage, web server and hosts.
import { html } from '../../../lib/html.js';
import { t } from '../../../lib/i18n.js';
import { List } from '../../../components/List.js';
import { rest, link, mib, limit, hostName } from './parts.js';
import { Screenshot } from './Screenshot.js';

// The system's reasons a host's file system gives for a quota it does not
// set (the C library's texts of the errors quotactl answers), in the
// person's words.
const QUOTA_REASONS = [
  // ESRCH: the file system has quotas, not switched on.
  ['No such process', 'webspace.unenforcedWhy.off'],
  ['Function not implemented', 'webspace.unenforcedWhy.none'],
  ['Operation not supported', 'webspace.unenforcedWhy.none'],
  ['Inappropriate ioctl for device', 'webspace.unenforcedWhy.none'],
  ['Operation not permitted', 'webspace.unenforcedWhy.denied'],
  ['Permission denied', 'webspace.unenforcedWhy.denied'],
];

// The agent's note on a size limit its server cannot enforce: its own
// lead in the page's words, a known reason too, another system's reason
// quoted as it came.
function unenforced(note) {
  const m = /^the size limit is not enforced on this server: (.*)$/s.exec(note);
  const why = m ? m[1] : note;
  const known = QUOTA_REASONS.find(([text]) => text === (why || '').trim());
  return html`${t('webspace.unenforced')}${known ? html` <span data-reason=${why}>(${t(known[1])})</span>`
    : why ? html` <span lang="en">(${why})</span>` : null}`;
}

export function Overview({ account }) {
  const usage = account.usage || {};
  const hostColumns = [
    { key: 'domain', title: t('field.domain'), sort: 'domain', render: d => link('/domains/' + encodeURIComponent(d.domain || d.name), d.domain || d.name) },
    { key: 'hosts', title: t('webspace.hosts'), render: d => (d.subdomains || []).map(h => hostName(h, d.domain || d.name)).join(', ') },
  ];
  return html`<section class="qv-card" id="webspace-overview" aria-labelledby="webspace-facts-title">
      <h2 id="webspace-facts-title">${t('webspace.tab.overview')}</h2>
      <dl class="qv-facts" id="webspace-facts">
        <dt>${t('webspace.path')}</dt><dd data-fact="path">${account.path || ''}</dd>
        <dt>${t('webspace.limit')}</dt><dd data-fact="webspace">${mib(account.webspace)}${account.webspaceUnlimited
          ? html` <span class="qv-hint" data-fact="unenforced">${unenforced(account.webspaceUnlimited)}</span>` : null}</dd>
        <dt>${t('webspace.used')}</dt><dd data-fact="used">${usage.webspaceUsed !== undefined
          ? t('webspace.usedValue', { used: usage.webspaceUsed, files: usage.webspaceFiles ?? 0 }) : t('webspace.notMeasured')}</dd>
        ${account.webserver ? html`<dt>${t('webspace.webserver')}</dt><dd data-fact="webserver">${account.webserver}</dd>` : null}
        ${account.status && account.status.webspace ? html`<dt>${t('webspace.state')}</dt><dd data-fact="state">${
          t('status.' + account.status.webspace)}</dd>` : null}
        <dt>${t('webspace.tab.cron')}</dt><dd data-fact="cronjobs">${limit(account.cronjobs)}</dd>
        <dt>${t('webspace.tab.ftp')}</dt><dd data-fact="ftpAccounts">${limit(account.ftpAccounts)}</dd>
        <dt>${t('webspace.shell')}</dt><dd data-fact="shell">${account.shell && account.shell !== 'no' ? account.shell : t('plans.none')}</dd>
        <dt>PHP</dt><dd data-fact="php">${account.php && account.php !== 'no' ? account.php : t('accounts.noPhp')}</dd>
        ${account.primaryDomain && account.primaryDomain.name
          ? html`<dt>${t('webspace.primaryDomain')}</dt><dd data-fact="primaryDomain">${account.primaryDomain.name}</dd>` : null}
      </dl>
    </section>
    <${Screenshot} account=${account} />
    <section class="qv-card" aria-labelledby="webspace-hosts-title">
      <h2 id="webspace-hosts-title">${t('webspace.hosts')}</h2>
      <${List} id="webspace-domains" path="domains" api=${rest} params=${{ account: account.name, show: 'subdomains' }}
        columns=${hostColumns} rowKey=${d => d.domain || d.name} defaultSort=${{ key: 'domain', desc: false }} />
    </section>`;
}
