// A hosting contract's services as its two forms (the new contract and the
// contract's page) offer them: each service with its server and its limits,
// from the same property list the plans use. A property is offered when the
// caller may grant its feature (the "features" of /accounts?show=new) or the
// contract already holds it, which may always be lowered.
//
// A service's server is asked for only where the panel needs it: when the
// service is granted (by a limit filled in here or by the chosen plan) and
// the contract has no server for it yet. A contract placed below a reseller
// contract takes that contract's servers, so none is asked for then.
import { t } from '../../lib/i18n.js';
import { FIELDS, PHP, SHELL, defaultOf, read, write, offered } from './Templates.js';

export const SERVICES = [
  { key: 'web', grant: 'webspace', service: 'web', server: 'webserver',
    fields: ['webspace', 'php', 'phpRestricted', 'ftpAccounts', 'shell', 'cronjobs', 'apps', 'cgi', 'ssi', 'tls',
      'tlsManagement', 'minisites', 'backup.count'] },
  { key: 'mail', grant: 'mailaddrs', service: 'mail', server: 'mailserver',
    fields: ['mailaddrs', 'mailboxes', 'mailquota', 'limitPerHour'] },
  { key: 'db', grant: 'databases', service: 'db', server: 'dbserver', fields: ['databases', 'dbExtAccess'] },
  { key: 'dns', fields: ['subdomains', 'dns', 'dynDns', 'extDomains'] },
  { key: 'other', fields: ['users', 'api', 'customers', 'resaleable'] },
];

const KIND = Object.fromEntries(FIELDS.map(([name, kind]) => [name, kind]));

function empty(v) {
  return v === undefined || v === null || v === '';
}

export function serverLabel(s) {
  return (s.hostname && s.hostname !== s.id ? s.hostname + ' (' + s.id + ')' : s.id)
    + (s.connected === false ? ' - ' + t('servers.disconnected') : '');
}

// The servers of `servers` (the form data's list) that run `service`.
export function serversFor(servers, service) {
  return (servers || []).filter(s => (s.services || []).includes(service));
}

// The value a service's granting limit has with what is filled in: the
// field's own, else the plan's (new contracts), else the contract's.
function granted(group, values, base) {
  const own = values[group.grant];
  if (!empty(own)) return Number(own) !== 0;
  const v = base ? read(base, group.grant) : undefined;
  return v !== undefined && v !== null && Number(v) !== 0;
}

// Whether the form asks for the group's server. `contract` is the stored
// contract on its page, null for a new one; `plan` the chosen plan of a new
// one.
export function asksServer(group, { contract, plan, values, servers }) {
  if (!group.server) return false;
  if (!contract && values.resellerAccount) return false;
  if (contract && contract[group.server]) return false;
  if (!serversFor(servers, group.service).length) return false;
  return granted(group, values, contract || plan);
}

// The form's fields, service by service. `fresh` is a new contract, whose
// empty fields follow its plan (or stay 0 without one).
// A contract that holds a service keeps that service's limits on offer,
// so that they may be changed even where the caller could not grant the
// service today.
function offeredNames(features, contract) {
  const names = new Set(offered(features || {}, contract).map(([name]) => name));
  if (contract)
    for (const group of SERVICES)
      if (group.grant && names.has(group.grant) && Number(read(contract, group.grant) || 0) !== 0)
        for (const name of group.fields) if (KIND[name] === 'limit') names.add(name);
  return names;
}

function offeredList(features, contract) {
  const names = offeredNames(features, contract);
  return FIELDS.filter(([name]) => names.has(name));
}

export function contractFields({ features, contract, plan, values, servers, fresh }) {
  const names = offeredNames(features, contract);
  const maxShell = Math.max(SHELL.indexOf((features && features.maxShell) || 'no'), SHELL.indexOf((contract && contract.shell) || 'no'));
  const out = [];
  for (const group of SERVICES) {
    const own = group.fields.filter(name => names.has(name));
    const server = asksServer(group, { contract, plan, values, servers });
    if (!own.length && !server) continue;
    out.push({ name: 'section-' + group.key, type: 'section', label: t('accounts.service.' + group.key) });
    if (server)
      out.push({ name: group.server, label: t('accounts.server.' + group.key), type: 'select', required: true,
        options: [{ value: '', label: t('accounts.chooseServer') }, ...serversFor(servers, group.service).map(s => ({ value: s.id, label: serverLabel(s) }))] });
    for (const name of own) {
      const kind = KIND[name];
      const label = t(name === 'webspace' || name === 'customers' ? 'accounts.field.' + name : 'plans.field.' + name);
      if (kind === 'limit') {
        out.push({ name, label, type: 'number', min: -1, hint: name === 'customers' ? t('accounts.customersHint')
          : fresh && plan ? t('accounts.asPlanHint') : t('plans.limitHint') });
      } else if (kind === 'flag') {
        out.push({ name, label, type: 'checkbox' });
      } else {
        const choices = kind === 'php' ? PHP : SHELL.filter((v, i) => i <= Math.max(maxShell, 0));
        const options = choices.map(v => ({ value: v, label: v === 'no' ? t('plans.none') : v }));
        // A new contract on a plan may leave the choice to the plan.
        if (fresh && plan) options.unshift({ value: '', label: t('accounts.asPlan') });
        out.push({ name, label, type: 'select', options,
          hint: kind === 'shell' ? t('accounts.shellHint') : null });
      }
    }
  }
  return out;
}

// A new contract's starting values: nothing filled in.
export function freshValues(features) {
  const v = {};
  for (const [name, kind] of offered(features || {}, null))
    v[name] = kind === 'flag' ? false : kind === 'limit' ? null : kind === 'php' || kind === 'shell' ? '' : null;
  for (const group of SERVICES) if (group.server) v[group.server] = '';
  return v;
}

// A stored contract's values as its page starts them.
export function storedValues(features, contract) {
  const v = {};
  for (const [name, kind] of offeredList(features, contract)) {
    const stored = read(contract, name);
    v[name] = stored === undefined ? defaultOf(name, kind) : stored;
  }
  for (const group of SERVICES) if (group.server) v[group.server] = '';
  return v;
}

// What a new contract's form sends: what was filled in (a checkbox only
// when ticked, which without a plan is the same), and each asked server.
export function freshBody(features, ctx) {
  const body = {};
  for (const [name, kind] of offered(features || {}, null)) {
    const v = ctx.values[name];
    if (kind === 'flag') { if (v) write(body, name, true); }
    else if (!empty(v)) write(body, name, v);
  }
  for (const group of SERVICES)
    if (asksServer(group, ctx) && ctx.values[group.server]) body[group.server] = ctx.values[group.server];
  return body;
}

// What the contract's page sends: what differs from the stored contract.
export function changedBody(features, ctx, initial) {
  const body = {};
  for (const [name] of offeredList(features, ctx.contract)) {
    const v = ctx.values[name];
    if (v !== null && v !== undefined && v !== initial[name]) write(body, name, v);
  }
  for (const group of SERVICES)
    if (asksServer(group, ctx) && ctx.values[group.server]) body[group.server] = ctx.values[group.server];
  return body;
}
