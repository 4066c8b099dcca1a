// The application page's script: loads the translation catalogue of the
// session's language, then draws the shell and the view of the current path.
import { render } from 'preact';
import { html } from './lib/html.js';
import { QV } from './lib/page.js';
import { loadCatalogues, setTimeZone, t } from './lib/i18n.js';
import { route, match } from './lib/router.js';
import { navigation } from './lib/store.js';
import { applyTheme } from './lib/theme.js';
import { keepScrollingReachable } from './lib/scrollable.js';
import { Shell } from './components/Shell.js';
import { Dashboard } from './views/panel/Dashboard.js';
import { Customers, CustomerDetail } from './views/panel/Customers.js';
import { Accounts, AccountDetail } from './views/hosting/Accounts.js';
import { Users } from './views/panel/Users.js';
import { ApiKeys } from './views/panel/ApiKeys.js';
import { Search } from './views/panel/Search.js';
import { Domains, DomainDetail } from './views/hosting/Domains.js';
import { DnsTemplates } from './views/servers/DnsManagement.js';
import { Servers, ServerDetail } from './views/servers/Servers.js';
import { Preferences } from './views/panel/Preferences.js';
import { Files } from './views/hosting/Files.js';
import { lazy } from './lib/lazy.js';
import { Settings } from './views/panel/Settings.js';
import { Templates, TemplateDetail } from './views/hosting/Templates.js';
import { startLive } from './lib/live.js';
import { Frame } from './views/panel/Frame.js';
import { NotFound } from './views/panel/NotFound.js';
import { Webspaces, Webspace, webspaceTab } from './views/hosting/Webspace.js';
import { Reports } from './views/panel/Reports.js';
import { Newsletter } from './views/panel/Newsletter.js';

// xterm.js comes with the terminal, when it is first opened.
const Terminal = lazy(() => import('./views/hosting/Terminal.js'), 'Terminal');
import { Mail, MailboxDetail } from './views/hosting/Mail.js';
import { Databases, DatabaseDetail } from './views/hosting/Databases.js';
import { Certificates, CertificateDetail } from './views/hosting/Certificates.js';
import { PhpTemplates, PhpTemplate } from './views/hosting/Php.js';
import { Backup, BackupJob } from './views/servers/Backup.js';

const VIEWS = [
  ['/', Dashboard],
  ['/customers', Customers],
  ['/customers/:id', CustomerDetail],
  ['/accounts', Accounts],
  ['/accounts/:name', AccountDetail],
  ['/users', Users],
  ['/apikeys', ApiKeys],
  ['/search', Search],
  ['/domains', Domains],
  ['/domains/:domain', DomainDetail],
  ['/dns/templates', DnsTemplates],
  ['/servers', Servers],
  ['/servers/:id', ServerDetail],
  // The address the header's notifications give for a server.
  ['/servers/edit/:id', ServerDetail],
  ['/preferences', Preferences],
  ['/webspace/:name/files', Files],
  ['/webspace/:name/terminal', Terminal],
  ['/webspace', Webspaces],
  ['/webspace/:account', Webspace],
  ['/webspace/:account/subdomains', webspaceTab('subdomains')],
  ['/webspace/:account/apps', webspaceTab('apps')],
  ['/webspace/:account/cron', webspaceTab('cron')],
  ['/webspace/:account/ftp', webspaceTab('ftp')],
  ['/webspace/:account/protect', webspaceTab('protect')],
  ['/webspace/:account/ssh', webspaceTab('ssh')],
  ['/webspace/:account/php', webspaceTab('php')],
  ['/webspace/:account/processes', webspaceTab('processes')],
  ['/webspace/:account/logs', webspaceTab('logs')],
  ['/webspace/:account/sitebuilder', webspaceTab('sitebuilder')],
  ['/mail', Mail],
  ['/mail/:address', MailboxDetail],
  ['/databases', Databases],
  ['/databases/:id', DatabaseDetail],
  ['/certificates', Certificates],
  ['/certificates/:id', CertificateDetail],
  ['/php', PhpTemplates],
  ['/php/:template', PhpTemplate],
  ['/backup', Backup],
  ['/backup/jobs/:kind/:id', BackupJob],
  ['/settings', Settings],
  ['/reports', Reports],
  ['/newsletter', Newsletter],
  ['/templates', Templates],
  ['/templates/:id', TemplateDetail],
];

function menuItem(path) {
  for (const group of navigation.value.nav || [])
    for (const item of group.items || [])
      if (item.link === path) return item;
  return null;
}

function View() {
  const path = route.value.path;
  for (const [pattern, Component] of VIEWS) {
    const params = match(pattern, path);
    if (params) return html`<${Component} key=${route.value.seq} params=${params} />`;
  }
  const item = menuItem(path);
  if (item && item.type === 'iframe') return html`<${Frame} item=${item} />`;
  return html`<${NotFound} />`;
}

function App() {
  return html`<${Shell}><${View} /></${Shell}>`;
}

async function start() {
  applyTheme(QV.colors);
  await loadCatalogues(QV.lang);
  setTimeZone(QV.user && QV.user.timezone);
  document.title = t('app.title');
  render(html`<${App} />`, document.getElementById('app'));
  keepScrollingReachable(document.getElementById('app'));
  startLive();
}

start();
