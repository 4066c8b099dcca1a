// The web space of a hosting account: its overview (limits, usage, web
// server, hosts) and one tab per part of it (subdomains and their web modes,
// the applications installed and to install, cron jobs, FTP accounts,
// protected directories, SSH keys, the contract's PHP settings, processes,
// log files), each over its own REST routes. The
// file manager and the terminal are their own views below the same path.
//
// Changes that an agent carries out (cron, FTP, protection, PHP) are stored
// first and sent afterwards: the contract shows "pending" until the agent's
// answer arrives, and the views fetch again when the panel pushes a change.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../lib/html.js';
import { t } from '../../lib/i18n.js';
import { List } from '../../components/List.js';
import { Delivery, deliveryState } from '../../components/Pending.js';
import { changes } from '../../lib/live.js';
import { useWhileWaiting } from '../../lib/objects.js';
import { rest, tabPath, link, mib, failure } from './webspace/parts.js';
import { href, follow } from '../../lib/router.js';
import { listScope, customerOf, actingQuery } from '../../lib/objects.js';
import { Overview } from './webspace/Overview.js';
import { Subdomains } from './webspace/Subdomains.js';
import { Cron } from './webspace/Cron.js';
import { Ftp } from './webspace/Ftp.js';
import { Protect } from './webspace/Protect.js';
import { Ssh } from './webspace/Ssh.js';
import { Php } from './webspace/Php.js';
import { Processes } from './webspace/Processes.js';
import { Logs } from './webspace/Logs.js';
import { Apps } from './webspace/Apps.js';
import { Sitebuilder } from './webspace/Sitebuilder.js';

const TABS = ['overview', 'subdomains', 'apps', 'cron', 'ftp', 'protect', 'ssh', 'php', 'processes', 'logs', 'sitebuilder', 'files', 'terminal'];

// A tab is there where the contract has what it works on: the site
// builder, applications (a limit other than none) and a shell in the
// browser; without them the panel would only refuse.
export function offersTerminal(account) {
  return account.shell === 'webShell';
}

function tabsOf(account) {
  const sb = account.sitebuilder && typeof account.sitebuilder === 'object' ? account.sitebuilder : {};
  const has = {
    sitebuilder: !!sb.software,
    apps: account.apps !== undefined && account.apps !== null && Number(account.apps) !== 0,
    terminal: offersTerminal(account),
  };
  return TABS.filter(k => has[k] !== false);
}

// An administrator's or reseller's list holds its customers' web spaces
// too; one of a customer's opens acting as that customer's main user.
export function Webspaces() {
  const scope = listScope();
  const open = a => {
    const to = tabPath(a.name, 'overview'), query = actingQuery(a);
    return html`<a href=${href(to, query)} onClick=${e => follow(e, to, query)}>${a.name}</a>`;
  };
  const columns = [
    { key: 'name', title: t('field.name'), sort: 'name', render: open },
    ...(scope ? [{ key: 'customer', title: t('field.customer'), render: customerOf }] : []),
    { key: 'webspace', title: t('webspace.limit'), render: a => (a.webspace === undefined ? t('webspace.none') : mib(a.webspace)) },
    { key: 'path', title: t('webspace.path'), render: a => a.path || '' },
    { key: 'pending', title: t('field.status'), render: a => html`<${Delivery} of=${a} />` },
  ];
  return html`<main class="qv-main" id="webspaces">
    <h1>${t('nav.webspace')}</h1>
    <${List} id="webspace-list" path="accounts" params=${scope} columns=${columns} rowKey=${a => a.name} live=${true}
      defaultSort=${{ key: 'name', desc: false }} />
  </main>`;
}

// The page of one web space: its name, whether a change still waits for the
// agent, the tabs, and the chosen tab's body.
export function Webspace({ params, tab }) {
  const name = params.account;
  const current = tab || 'overview';
  const [result, setResult] = useState(null);
  const [reload, setReload] = useState(0);
  // The agent's answer to a change of the contract comes with no push of
  // its own (and may come before the page first asked): while it waits,
  // the contract is asked again now and then.
  const tick = useWhileWaiting(!!(result && result.ok && result.data && result.data.pending));
  useEffect(() => { rest.get('accounts/' + encodeURIComponent(name)).then(setResult); }, [name, reload, changes.value, tick]);
  if (!result) return html`<main class="qv-main" id="webspace" aria-busy="true"></main>`;
  if (!result.ok) return html`<main class="qv-main" id="webspace">${failure(result.error)}</main>`;
  const account = result.data || {};
  const changed = () => setReload(n => n + 1);
  const Body = BODIES[current] || Overview;
  return html`<main class="qv-main" id="webspace" data-name=${account.name} data-tab=${current}
      data-pending=${account.pending ? '1' : '0'} data-delivery=${deliveryState(account)}>
    <h1>${t('webspace.title', { name: account.name })} <${Delivery} of=${account} /></h1>
    <nav class="qv-tabs" id="webspace-tabs" aria-label=${t('webspace.parts')}>
      ${tabsOf(account).map(k => link(tabPath(account.name, k), t('webspace.tab.' + k), {
        'data-tab': k, class: k === current ? 'active' : null, 'aria-current': k === current ? 'page' : null }))}
    </nav>
    <${Body} account=${account} onChanged=${changed} />
  </main>`;
}

export function webspaceTab(tab) {
  return ({ params }) => html`<${Webspace} params=${params} tab=${tab} />`;
}

// The file manager and the terminal are views of their own below the same
// path (/webspace/<name>/files, /webspace/<name>/terminal): the tabs link
// there.
const BODIES = {
  overview: Overview, subdomains: Subdomains, cron: Cron, ftp: Ftp, protect: Protect, ssh: Ssh, php: Php,
  processes: Processes, logs: Logs, apps: Apps, sitebuilder: Sitebuilder,
};
