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
import { Dashboard } from './views/Dashboard.js';
import { Customers, CustomerDetail } from './views/Customers.js';
import { Accounts, AccountDetail } from './views/Accounts.js';
import { Users } from './views/Users.js';
import { ApiKeys } from './views/ApiKeys.js';
import { Search } from './views/Search.js';
import { Domains, DomainDetail } from './views/Domains.js';
import { DnsTemplates } from './views/DnsManagement.js';
import { Servers, ServerDetail } from './views/Servers.js';
import { Preferences } from './views/Preferences.js';
import { Files } from './views/Files.js';
import { lazy } from './lib/lazy.js';
import { Settings } from './views/Settings.js';
import { Templates, TemplateDetail } from './views/Templates.js';
import { startLive } from './lib/live.js';
import { Frame } from './views/Frame.js';
import { NotBuilt, NotFound } from './views/NotBuilt.js';
import { Webspaces, Webspace, webspaceTab } from './views/Webspace.js';
import { Reports } from './views/Reports.js';

// xterm.js comes with the terminal, when it is first opened.
const Terminal = lazy(() => import('./views/Terminal.js'), 'Terminal');
import { Mail, MailboxDetail } from './views/Mail.js';
import { Databases, DatabaseDetail } from './views/Databases.js';
import { Certificates, CertificateDetail } from './views/Certificates.js';
import { PhpTemplates, PhpTemplate } from './views/Php.js';
import { Backup, BackupJob } from './views/Backup.js';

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
  ['/preferences', Preferences],
  ['/webspace/:name/files', Files],
  ['/webspace/:name/terminal', Terminal],
  ['/webspace', Webspaces],
  ['/webspace/:account', Webspace],
  ['/webspace/:account/subdomains', webspaceTab('subdomains')],
  ['/webspace/:account/cron', webspaceTab('cron')],
  ['/webspace/:account/ftp', webspaceTab('ftp')],
  ['/webspace/:account/protect', webspaceTab('protect')],
  ['/webspace/:account/ssh', webspaceTab('ssh')],
  ['/webspace/:account/php', webspaceTab('php')],
  ['/webspace/:account/processes', webspaceTab('processes')],
  ['/webspace/:account/logs', webspaceTab('logs')],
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
  if (item) return html`<${NotBuilt} title=${t('nav.' + item.title)} />`;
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
