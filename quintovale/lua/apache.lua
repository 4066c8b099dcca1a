-- Apache 2.4 with PHP-FPM: the web functions of the agent (QV.web.*).
-- Files under the root (see qvconf.lua):
--   /etc/apache2/sites-enabled/qv-<user>.conf       the web space's hosts
--   /etc/apache2/conf-enabled/quintovale.conf       the server-wide TLS set-up
--   /etc/apache2/quintovale/ssl/default.*           the default certificate
--   /etc/apache2/quintovale/ssl/<name>.crt, .key    a web space's certificate
--   /etc/apache2/quintovale/passwd/<user>/<hex>     a protected directory's users
--   /etc/apache2/quintovale/passwd/<user>/users     the web space's logins, as the panel sends them
--   /var/log/apache2/quintovale/<user>/error.log   the web space's error log (sysconfig.lua)
--   /var/log/apache2/quintovale/<user>/access.log  the web space's access log (sysconfig.lua)
--   /etc/apache2/mods-enabled/<module>.load, .conf  links to the modules the files use (as a2enmod)
--   /run/apache2/apache2.pid                        the server's PID (USR1 reloads; no server: started)
-- and the web space's PHP-FPM pool (phpfpm.lua).
--
-- Each web space's hosts are served as the web space's own user and group
-- (mpm-itk's AssignUserID on prefork): the process that reads a tenant's
-- files for a request cannot open another's, whatever link the tenant
-- swaps in between the server's checks and its open(). The homes are then
-- the user's alone (accounts.lua), and the pool's socket and the password
-- files of protected folders belong to the web space's group. What a
-- switch to that MPM costs (no HTTP/2, a process per connection) is the
-- price of the wall; the MPM is switched when the web server is managed
-- (QV.web.configure) or at the first host that needs it, by a full restart,
-- since Apache cannot change its MPM on a graceful one.
--
-- The request of QV.web.configureVHost (a table):
--   name       the web space's system user (required; it must exist)
--   group      its group (default: the user's name)
--   home       the web space's directory, absolute (required)
--   php        PHP settings: name -> value, or a list of {name=, value=};
--              false: the web space has no PHP (no pool, no handler)
--   vhosts     list of {servername=, aliases={...}, docroot=}; docroot is
--              relative to home (or absolute below it), and noPhp=true
--              serves its scripts as nothing; a host may instead
--              have redirect= (with code=, keepPath=) or proxy= (a URL of
--              an allowed host, see apache_panel.lua); a host served
--              over TLS also has tls={file=, crt=, key=, ca=, strong=,
--              notls1=, http2=} and may have hsts= (max-age, seconds);
--              http2 is read and writes nothing (see the TLS lines below)
--   protected  list of {path=, name=[, users=]}: directories (relative to
--              home) that ask for a password from the file
--              QV.web.updatePasswd writes; with users, the web space's one
--              file and only those logins (the panel's "pwprotect")
--   suspended  true: every host answers 503 with M.suspendedText and the
--              web space has no PHP pool, until a request without it
--   cgi, ssi   the web space's CGI programs (.cgi, .pl) run, its .shtml
--              pages are parsed for includes

local conf = require("qvconf")
local panel = require("apache_panel")
local phpfpm = require("phpfpm")
local sysconfig = require("sysconfig")
local tlsfiles = require("tlsfiles")

local M = {}

-- The PID file of the running daemon.
function M.pidFile()
    return conf.path("/run/apache2/apache2.pid")
end

M.binary = "/usr/sbin/apache2"
M.lock = "qv-web"

local function vhostFile(user)
    return conf.path("/etc/apache2/sites-enabled/qv-" .. user .. ".conf")
end
M.vhostFile = vhostFile

-- The version of the way hosts are written, stamped in each host file.
-- Raised with every change of what hostsText writes that matters for
-- safety: each host file of a lower one (or none) is written again at the
-- agent's next start (apache_hosts.lua).
M.WRITER = 2
M.WRITER_LINE = "# quintovale host writer "

-- The group a web space's hosts are served as (their AssignUserID); nil
-- while it has no hosts of this version.
function M.servedGroup(user)
    local text = conf.read(vhostFile(user))
    return text and text:match("\n%s+AssignUserID %S+ (%S+)\n") or nil
end

-- What follows once a web space's hosts are served as its own user (the
-- web space's home closed to the shared group: accounts.lua). The module
-- that owns the step hands it in, so that this one never loads that one,
-- which already asks this one how a web space is served.
local servedSteps = {}

function M.whenServed(step)
    for _, known in ipairs(servedSteps) do
        if known == step then
            return
        end
    end
    servedSteps[#servedSteps + 1] = step
end

-- Whether a web space's hosts are still served as the web server's shared
-- user: a file of an earlier version, without AssignUserID, which the
-- panel's next change of the web space replaces. Until then its home must
-- stay open to that user's group.
function M.servedShared(user)
    local text = conf.read(vhostFile(user))
    return text ~= nil and text:find("<VirtualHost", 1, true) ~= nil and M.servedGroup(user) == nil
end

-- The file of a protected directory's users: named by the directory's
-- path, so that the host configuration and the password update agree on it
-- without sharing anything but the path.
function M.passwdFile(user, path)
    local rel = conf.inside("/", path, "protected path"):gsub("^/", "")
    return conf.path("/etc/apache2/quintovale/passwd/" .. user .. "/" .. QV.util.str2hex(rel == "" and "/" or rel))
end

-- The password file of a whole web space, as the panel sends it: every
-- login of the contract; each protected directory names the logins it lets
-- in. Not a hex name, so it never meets a directory's own file.
function M.usersFile(user)
    return conf.path("/etc/apache2/quintovale/passwd/" .. user .. "/users")
end

-- The folder of a web space's password files. It goes with the web space:
-- a later one of the same name must not find this one's logins in it.
-- The folder is root's own below /etc, so removing it follows nothing a
-- tenant made.
function M.dropPasswords(user)
    local dir = conf.path("/etc/apache2/quintovale/passwd/" .. user)
    if QV.fs.is_dir(dir) then
        local code, _, err = QV.exec({ "/bin/rm", "-rf", "--one-file-system", "--", dir })
        if code ~= 0 then
            conf.fail("cannot remove " .. conf.show(dir) .. ": " .. conf.show(err or ""))
        end
    end
end

-- apache2ctl reads before it runs the server: a root that has one is read
-- the same way (apache2ctl itself would make the host's run directories).
local function underRoot(args)
    local dir = conf.path("/etc/apache2")
    local envvars = dir .. "/envvars"
    local argv = { M.binary, "-d", dir, "-f", dir .. "/apache2.conf" }
    for _, a in ipairs(args) do
        argv[#argv + 1] = a
    end
    if not conf.exists(envvars) then
        return argv
    end
    -- The paths are arguments of the shell, never part of its script.
    local sh = { "/bin/sh", "-c", '. "$1" && shift && exec "$@"', "sh", envvars }
    for _, a in ipairs(argv) do
        sh[#sh + 1] = a
    end
    return sh
end

function M.checker()
    if conf.root() == "/" then
        return { "/usr/sbin/apache2ctl", "configtest" }
    end
    return underRoot({ "-t" })
end

function M.reload()
    return conf.reloadOrStart(M.pidFile(), 10, "apache2")
end

-- A stop and a start: Apache ends at a graceful restart that would change
-- its MPM ("The MPM cannot be changed during restart"), so a new MPM is
-- taken this way. Under systemd the unit restarts; elsewhere the running
-- server is asked to stop (TERM), awaited, and started from its init
-- script (conf.start).
function M.restart()
    local pidFile = conf.path("/run/apache2/apache2.pid")
    if conf.root() == "/" and QV.fs.is_dir("/run/systemd/system") then
        return conf.check({ "/usr/bin/systemctl", "restart", "apache2.service" })
    end
    local pid = conf.runningPid(pidFile)
    if pid then
        local ok, err = conf.signal(pidFile, 15)
        if not ok then
            return false, err
        end
        for _ = 1, 300 do
            if not QV.fs.is_dir("/proc/" .. string.format("%d", pid)) then
                break
            end
            QV.exec({ "/bin/sleep", "0.1" })
        end
        if QV.fs.is_dir("/proc/" .. string.format("%d", pid)) then
            return false, "apache2 did not stop within 30 seconds for its change of MPM"
        end
    end
    return conf.start(pidFile, "apache2")
end

-- Puts a replaced configuration into service: the full restart when the
-- replace enabled another MPM (the third answer of M.replaceWithModules),
-- the graceful reload otherwise.
function M.apply(newMpm)
    if newMpm then
        return M.restart()
    end
    return M.reload()
end

-- The modules the agent's own files need, by the directives they hold;
-- what stands inside <IfModule> is optional and asks for nothing. The
-- handler of a PHP pool is the classic case: without proxy_fcgi Apache
-- accepts the file and hands out the scripts' source.
local moduleUses = {
    { "^SSLEngine%s", "ssl" },
    { "^SSLProxyEngine%s", "ssl" },
    { "^Header%s", "headers" },
    { "^RequestHeader%s", "headers" },
    { '^SetHandler%s+"?proxy:unix:', "proxy_fcgi" },
    { '^SetHandler%s+"?proxy:fcgi:', "proxy_fcgi" },
    { '^ProxyPass%s+%S+%s+"?https?://', "proxy_http" },
    { "^Rewrite%a+%s", "rewrite" },
    { "^AuthType%s+Basic", "auth_basic" },
    { "^AuthUserFile%s", "authn_file" },
    { "^Require%s+user%s", "authz_user" },
    { "^Require%s+valid%-user", "authz_user" },
    { "^Alias%s", "alias" },
    { "^Redirect%s", "alias" },
    { "^RedirectMatch%s", "alias" },
    { "^AssignUserID%s", "mpm_itk" },
    { "^AddHandler%s+cgi%-script%s", "cgi" },
    { "^AddOutputFilter%s+INCLUDES%s", "include" },
}

-- The modules the texts use, in a stable order.
local function modulesUsed(texts)
    local set, list = {}, {}
    for _, text in ipairs(texts) do
        local optional = 0
        for line in text:gmatch("[^\n]+") do
            line = line:gsub("^%s+", "")
            if line:match("^<IfModule[%s>]") then
                optional = optional + 1
            elseif line:match("^</IfModule>") then
                optional = math.max(0, optional - 1)
            elseif optional == 0 then
                for _, use in ipairs(moduleUses) do
                    if line:match(use[1]) and not set[use[2]] then
                        set[use[2]] = true
                        list[#list + 1] = use[2]
                    end
                end
            end
        end
    end
    return list
end

-- A "# Depends:" or "# Conflicts:" line of a module's .load file, read as
-- a2enmod reads it: up to the first line that is neither empty nor a
-- comment.
local function moduleHeader(file, key)
    local names = {}
    local f = io.open(file, "r")
    if not f then
        return names
    end
    for line in f:lines() do
        local value = line:match("^# " .. key .. ":%s+(.-)%s*$")
        if value then
            for n in value:gmatch("%S+") do
                names[#names + 1] = n
            end
            break
        end
        if not line:match("^%s*$") and not line:match("^%s*#") then
            break
        end
    end
    f:close()
    return names
end

-- Takes an enabled module's links out (as a2dismod), noting them in
-- `made.dropped` so that a refused configuration puts them back.
local function disableModule(name, made)
    local enabled = conf.path("/etc/apache2/mods-enabled/")
    for _, suffix in ipairs({ ".load", ".conf" }) do
        local link = enabled .. name .. suffix
        if QV.fs.is_symlink(link) or conf.exists(link) then
            local ok, err = os.remove(link)
            if not ok then
                conf.fail("cannot disable Apache's module " .. name .. ": " .. tostring(err))
            end
            made.dropped[#made.dropped + 1] = { link = link, target = "../mods-available/" .. name .. suffix }
            QV.log.print(QV.log.INFO, "disabled Apache's module " .. name .. suffix)
        end
    end
end

-- Enables a module the way Debian's a2enmod links it: its dependencies
-- first, then mods-enabled/<name>.load (and .conf where there is one) as
-- relative links to ../mods-available. `made` collects the links made
-- (and `made.dropped` the ones taken out), so that a refused configuration
-- takes them back. Apache runs one MPM: the one the files need replaces
-- the enabled one, which a2enmod would refuse as a conflict.
local function enableModule(name, made, depth)
    if type(name) ~= "string" or not name:match("^[%w_]+$") then
        conf.fail("not an Apache module name: " .. conf.show(name))
    end
    if depth > 16 then
        conf.fail("the dependencies of Apache's module " .. name .. " go round")
    end
    local available = conf.path("/etc/apache2/mods-available/")
    local enabled = conf.path("/etc/apache2/mods-enabled/")
    if not conf.exists(available .. name .. ".load") then
        conf.fail("Apache's module " .. name .. " does not exist: no " .. available .. name .. ".load")
    end
    for _, dep in ipairs(moduleHeader(available .. name .. ".load", "Depends")) do
        enableModule(dep, made, depth + 1)
    end
    for _, other in ipairs(moduleHeader(available .. name .. ".load", "Conflicts")) do
        if other ~= name and conf.exists(enabled .. other .. ".load") then
            if not (name:match("^mpm_") and other:match("^mpm_")) then
                conf.fail("Apache's module " .. name .. " conflicts with the enabled module " .. other)
            end
            disableModule(other, made)
            made.mpm = true
        end
    end
    for _, suffix in ipairs({ ".load", ".conf" }) do
        local link = enabled .. name .. suffix
        if conf.exists(available .. name .. suffix) and not conf.exists(link) then
            -- A link whose target is gone is a2enmod's "dangling symlink":
            -- it is made again.
            if QV.fs.is_symlink(link) then
                os.remove(link)
            end
            local ok, text = conf.check({ "/bin/ln", "-s", "../mods-available/" .. name .. suffix, link })
            if not ok then
                conf.fail("cannot enable Apache's module " .. name .. ": " .. text)
            end
            made[#made + 1] = link
            if name:match("^mpm_") then
                made.mpm = true
            end
            QV.log.print(QV.log.INFO, "enabled Apache's module " .. name .. suffix)
        end
    end
end

-- Enables what the texts use, and the modules of `extra`, where the
-- configuration has Debian's layout of modules (a configuration of its own
-- loads them its own way); the links made go to `made` as they are made,
-- so that a failure part way takes back what came before it.
local function enableModules(texts, extra, made)
    if not QV.fs.is_dir(conf.path("/etc/apache2/mods-available")) then
        return made
    end
    conf.mkdir(conf.path("/etc/apache2/mods-enabled"))
    for _, name in ipairs(extra or {}) do
        enableModule(name, made, 0)
    end
    for _, name in ipairs(modulesUsed(texts)) do
        enableModule(name, made, 0)
    end
    return made
end

-- conf.replace with the modules the new files use (and `extra`) enabled
-- first; a refused configuration takes back the links made for it. The
-- third answer tells that the MPM changed, which only a full restart of
-- the server takes.
function M.replaceWithModules(files, checkers, extra)
    local texts = {}
    for _, f in ipairs(files) do
        if f.content and f.path:match("%.conf$") then
            texts[#texts + 1] = f.content
        end
    end
    local made = { dropped = {} }
    local okMods, errMods = pcall(enableModules, texts, extra, made)
    local function takeBack()
        for i = #made, 1, -1 do
            os.remove(made[i])
        end
        for i = #made.dropped, 1, -1 do
            local d = made.dropped[i]
            if not QV.fs.is_symlink(d.link) then
                conf.check({ "/bin/ln", "-s", d.target, d.link })
            end
        end
    end
    if not okMods then
        takeBack()
        error(errMods, 0)
    end
    local ok, text = conf.replace(files, checkers)
    if not ok then
        takeBack()
    end
    return ok, text, ok and made.mpm == true
end

-- A value between double quotes. Apache replaces "${NAME}" with a variable
-- of its own or of its environment wherever it stands in a line, quotes
-- included: a customer's realm, path or target holding it would show the
-- customer the server's settings, so it is refused rather than written.
local function quoted(value, what)
    local text = conf.text(value, what)
    if text:find("${", 1, true) then
        conf.fail((what or "value") .. " holds \"${\", which Apache would replace: " .. conf.show(value))
    end
    return '"' .. text .. '"'
end

-- site's own content.
local challengeDir = "/.well-known/acme-challenge"
M.challengeDir = challengeDir

local pem = conf.pem

M.tlsDir = "/etc/apache2/quintovale/ssl/"

-- Keys are staged and kept there: no one but root looks inside.
local function privateTlsDir()
    local dir = conf.path(M.tlsDir)
    conf.mkdir(dir)
    conf.chmod(dir, "0700")
end

-- Apache's own check does not load certificates, and a pair it cannot
-- load would end the server at its reload: tlsfiles.pairChecker checks it.
local pairChecker = tlsfiles.pairChecker

-- The files of a web space's certificate: the certificate with its chain
-- (what Apache sends) and the key, readable by root alone.
local function certFiles(tls)
    local base = conf.path(M.tlsDir) .. panel.certName(tls.file)
    local chain = ""
    if tls.ca ~= nil and tls.ca ~= "" then
        chain = pem(tls.ca, "chain of " .. tls.file)
        if not chain:find("\n$") then
            chain = "\n" .. chain
        end
    end
    local crt = pem(tls.crt, "certificate " .. tls.file)
    if not crt:find("\n$") then
        crt = crt .. "\n"
    end
    return {
        { path = base .. ".crt", content = crt .. chain, mode = "0644" },
        { path = base .. ".key", content = pem(tls.key, "key of " .. tls.file), mode = "0600" },
    }, pairChecker(base .. ".crt", base .. ".key", "the certificate " .. tls.file), base
end


-- The error and access logs of a web space's sites, outside its own
-- directories (the agent's log view shows them as the web space's "logs").
local function errorLog(user)
    return sysconfig.logDir(user) .. "/error.log"
end

local function accessLog(user)
    return sysconfig.logDir(user) .. "/access.log"
end

-- mpm-itk takes a host's identity once the request's own configuration is
-- merged (its post_perdir_config hook), and the walk that merges it reads
-- every .htaccess on the path first, with the capability to read any file
-- of the host: a tenant's .htaccess linked to another's file or to
-- /etc/shadow was read, and its first line logged. A file lookahead
-- (mod_rewrite's -F, a subrequest) runs a walk of its own first, from the
-- host's translate_name, on an empty folder of root's where no .htaccess
-- is read; the identity is taken there, for good, and the request's walk,
-- its .htaccess, its links and every file after it are opened as the
-- tenant, whatever the tenant swaps in between. The rule changes nothing
-- else; the folder lets the lookahead pass, so that it logs no refusal.
local identityGate = "/etc/apache2/quintovale/identity"

M.identityGate = identityGate

local function identityFirst(add)
    local gate = quoted(conf.path(identityGate), "identity folder")
    add("    RewriteEngine on")
    add("    RewriteCond " .. gate .. " -F")
    add('    RewriteRule "^" "-"')
    add("    <Directory " .. gate .. ">")
    add("        AllowOverride None")
    add("        Options None")
    add("        Require all granted")
    add("    </Directory>")
end

-- Those lines, as a host file holds them.
function M.identityLines()
    local lines = {}
    identityFirst(function(line) lines[#lines + 1] = line end)
    return lines
end

-- What a suspended web space's hosts answer in place of its content.
M.suspendedText = "This web site is suspended."

-- The lines of a host of a suspended web space: every request answers 503
-- with the suspension text, from an empty directory of root's, so that no
-- file, script, redirect or proxy of the web space is reached.
local function suspendedLines(add)
    local root = M.defaultRoot()
    add("    DocumentRoot " .. quoted(root, "default root"))
    add("    <Directory " .. quoted(root, "default root") .. ">")
    add("        Require all granted")
    add("    </Directory>")
    add("    ErrorDocument 503 " .. quoted(M.suspendedText, "suspension text"))
    add("    Redirect 503 /")
    add("</VirtualHost>")
end

-- The Options of a web space's directory: CGI programs run where the
-- contract has CGI; server-side includes are parsed where it has SSI,
-- without their #exec unless it may run programs anyway.
local function optionsLine(features, noScripts)
    local options = { "SymLinksIfOwnerMatch" }
    local cgi = features.cgi and not noScripts
    if cgi then
        options[#options + 1] = "ExecCGI"
    end
    if features.ssi then
        options[#options + 1] = cgi and "Includes" or "IncludesNOEXEC"
    end
    return "        Options " .. table.concat(options, " ")
end

-- The host configuration of a web space; refuses what it cannot quote.
-- Without PHP (withPhp false) no handler names a pool. features: the
-- contract's suspended, cgi and ssi.
local function hostsText(user, group, home, vhosts, protected, withPhp, features)
    features = features or {}
    local out = {
        "# Written by quintovale for the web space of " .. user .. "; changes here are overwritten.",
        M.WRITER_LINE .. M.WRITER,
    }
    local handler = withPhp and ("proxy:unix:" .. phpfpm.socket(user) .. "|fcgi://localhost") or nil
    local function add(line)
        out[#out + 1] = line
    end
    if type(vhosts) ~= "table" then
        conf.fail("vhosts is not a list")
    end
    -- The document roots of the hosts served over TLS, by name.
    local tlsRoots = {}
    for _, v in ipairs(vhosts) do
        if type(v) == "table" and v.tls and v.docroot ~= nil and v.redirect == nil and v.proxy == nil then
            tlsRoots[v.servername] = conf.inside(home, v.docroot, "document root")
        end
    end
    for _, v in ipairs(vhosts) do
        if type(v) ~= "table" then
            conf.fail("a virtual host is not a table")
        end
        -- TLS hosts take the "*:port" form of the default TLS host, so
        -- that Apache chooses among them by the name the client sends.
        add(v.tls and ("<VirtualHost *:" .. conf.port(443) .. ">") or "<VirtualHost *>")
        add("    ServerName " .. conf.hostname(v.servername, "server name"))
        -- Names past qvconf's system-name check are single words Apache
        -- reads as they are.
        add("    AssignUserID " .. user .. " " .. group)
        identityFirst(add)
        add("    ErrorLog " .. quoted(errorLog(user), "error log"))
        add("    CustomLog " .. quoted(accessLog(user), "access log") .. " combined")
        if v.tls then
            local base = conf.path(M.tlsDir) .. panel.certName(v.tls.file)
            add("    SSLEngine on")
            add("    SSLCertificateFile " .. quoted(base .. ".crt", "certificate file"))
            add("    SSLCertificateKeyFile " .. quoted(base .. ".key", "key file"))
            if v.tls.notls1 then
                add("    SSLProtocol all -SSLv3 -TLSv1 -TLSv1.1")
            end
            if v.tls.strong then
                add("    SSLCipherSuite ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM")
                add("    SSLHonorCipherOrder on")
            end
            -- No Protocols line for tls.http2: every host here is served
            -- under its web space's identity on prefork, where mod_http2
            -- serves nothing, and a line offering h2 would claim what the
            -- server does not do. The panel says so beside the switch.
            if v.hsts ~= nil then
                local age = type(v.hsts) == "number" and v.hsts or nil
                if not age or age < 0 or age ~= math.floor(age) then
                    conf.fail("HSTS of " .. v.servername .. " is not a number of seconds: " .. conf.show(v.hsts))
                end
                -- The panel admits any unsigned 64-bit value; past what a
                -- number here holds exactly, the longest it can write.
                age = math.min(age, 2 ^ 53 - 1)
                -- A header Apache cannot send must not pass for sent: the
                -- check fails without the headers module.
                add('    Header always set Strict-Transport-Security "max-age=' .. string.format("%d", age) .. '"')
            end
        end
        if v.aliases ~= nil then
            if type(v.aliases) ~= "table" then
                conf.fail("aliases is not a list")
            end
            for _, alias in ipairs(v.aliases) do
                add("    ServerAlias " .. conf.hostname(alias, "alias"))
            end
        end
        if features.suspended then
            suspendedLines(add)
            goto continue
        end
        if v.proxy ~= nil then
            local target, tls = panel.proxyTarget(v.proxy)
            if tls then
                add("    SSLProxyEngine on")
            end
            add("    ProxyPass \"/\" " .. quoted(target, "proxy target"))
            add("    ProxyPassReverse \"/\" " .. quoted(target, "proxy target"))
            add("</VirtualHost>")
            goto continue
        end
        local challengeRoot = not v.tls and v.redirect ~= nil and tlsRoots[v.servername]
        if challengeRoot then
            -- The plain side of a host that redirects to its TLS side answers
            -- the authority's challenge itself, from the TLS side's document
            -- root: a renewal must not depend on the certificate it renews,
            -- nor on the authority following the redirect.
            local dir = challengeRoot:gsub("/+$", "") .. challengeDir
            add("    Alias " .. quoted(challengeDir .. "/", "challenge path") .. " "
                .. quoted(dir .. "/", "challenge directory"))
            add("    <Directory " .. quoted(dir, "challenge directory") .. ">")
            add("        AllowOverride None")
            add("        Options None")
            add("        Require all granted")
            add("    </Directory>")
            local except = '"^/(?!\\.well-known/acme-challenge/)'
            if v.keepPath then
                add("    RedirectMatch " .. tostring(v.code) .. " " .. except .. '(.*)$" ' ..
                    quoted(v.redirect .. "$1", "redirect destination"))
            else
                add("    RedirectMatch " .. tostring(v.code) .. " " .. except .. '" ' ..
                    quoted(v.redirect, "redirect destination"))
            end
            add("</VirtualHost>")
            goto continue
        end
        if v.redirect ~= nil then
            if v.keepPath then
                add("    Redirect " .. tostring(v.code) .. " / " .. quoted(v.redirect, "redirect destination"))
            else
                add("    RedirectMatch " .. tostring(v.code) .. ' "^" ' .. quoted(v.redirect, "redirect destination"))
            end
            add("</VirtualHost>")
            goto continue
        end
        local docroot = conf.inside(home, v.docroot, "document root")
        add("    DocumentRoot " .. quoted(docroot, "document root"))
        add("    <Directory " .. quoted(home, "home") .. ">")
        -- No FileInfo: a handler set in .htaccess could hand a script to
        -- another web space's pool. No AuthConfig: an AuthUserFile of the
        -- tenant's choice would make the server an oracle on any file it
        -- can read; the panel writes the protected folders itself.
        add("        AllowOverride Indexes Limit")
        add(optionsLine(features, v.noPhp))
        add("        Require all granted")
        add("    </Directory>")
        if features.cgi and not v.noPhp then
            add("    AddHandler cgi-script .cgi .pl")
        else
            -- A program that does not run is not handed out either: its
            -- source may hold what its owner keeps from visitors.
            add('    <FilesMatch "\\.(cgi|pl)$">')
            add("        Require all denied")
            add("    </FilesMatch>")
        end
        if features.ssi then
            add("    AddType text/html .shtml")
            add("    AddOutputFilter INCLUDES .shtml")
        end
        add('    <FilesMatch "\\.php$">')
        if handler and not v.noPhp then
            add("        SetHandler " .. quoted(handler, "socket path"))
        else
            -- Without a handler Apache would hand out the scripts' source,
            -- with whatever passwords they hold.
            add("        Require all denied")
        end
        add("    </FilesMatch>")
        for _, p in ipairs(protected or {}) do
            if type(p) ~= "table" then
                conf.fail("a protected directory is not a table")
            end
            local dir = conf.inside(home, p.path, "protected path")
            add("    <Directory " .. quoted(dir, "protected path") .. ">")
            add("        AuthType Basic")
            add("        AuthName " .. quoted(p.name ~= nil and p.name ~= "" and p.name or "Restricted", "realm"))
            if p.users ~= nil then
                -- The web space's one file; the directory lets in its own
                -- logins only.
                if type(p.users) ~= "table" then
                    conf.fail("the logins of the protected directory " .. conf.show(p.path) .. " are not a list")
                end
                local logins = {}
                for _, login in ipairs(p.users) do
                    if type(login) ~= "string" or not login:match("^[%w_.-]+$") or #login > 40 then
                        conf.fail("login is not allowed: " .. conf.show(login))
                    end
                    logins[#logins + 1] = login
                end
                if #logins == 0 then
                    -- Its last login is gone: it stays shut, not open.
                    add("        Require all denied")
                else
                    add("        AuthUserFile " .. quoted(M.usersFile(user), "password file"))
                    add("        Require user " .. table.concat(logins, " "))
                end
            else
                add("        AuthUserFile " .. quoted(M.passwdFile(user, p.path), "password file"))
                add("        Require valid-user")
            end
            add("    </Directory>")
        end
        add("</VirtualHost>")
        ::continue::
    end
    return table.concat(out, "\n") .. "\n"
end

-- Certificates whose removal waits for the hosts that still name them:
-- one empty file per certificate name, root's own.
local function goneDir()
    return conf.path("/var/lib/quintovale/tls-gone")
end

-- The first enabled file of `pattern` (the web spaces' "qv-*.conf", or
-- every "*.conf" of the sites and configurations) that names a
-- certificate's files, or nil.
local function certNamedBy(base, pattern)
    for _, dir in ipairs({ "/etc/apache2/sites-enabled", "/etc/apache2/conf-enabled" }) do
        for _, file in ipairs(QV.fs.glob(conf.path(dir) .. "/" .. pattern) or {}) do
            local text = conf.read(file) or ""
            if text:find(base .. ".crt", 1, true) or text:find(base .. ".key", 1, true) then
                return file
            end
        end
    end
    return nil
end

-- Whether one of the web spaces' enabled sites still names a certificate's
-- files.
local function certNamed(base)
    return certNamedBy(base, "qv-*.conf") ~= nil
end

-- After a host change: the waiting certificates no site names any more go.
local function sweepGone(keep)
    for _, marker in ipairs(QV.fs.glob(goneDir() .. "/*") or {}) do
        local name = marker:match("([^/]+)$")
        if keep and keep[name] then
            os.remove(marker)
        elseif not certNamed(conf.path(M.tlsDir) .. name) then
            local ok, text = M.removeCert(name)
            if ok then
                os.remove(marker)
            else
                QV.log.print(QV.log.WARNING, "certificate " .. name .. " kept: " .. tostring(text))
            end
        end
    end
end

-- The names the other web spaces' hosts answer to. Apache hands a request
-- to the first host whose name or alias fits it, in the order it reads its
-- files, so a name in two web spaces would serve one customer's host from
-- the other's files.
local function namesOfOthers(user)
    local own = vhostFile(user)
    local taken = {}
    for _, file in ipairs(QV.fs.glob(conf.path("/etc/apache2/sites-enabled") .. "/qv-*.conf") or {}) do
        if file ~= own then
            for line in (conf.read(file) or ""):gmatch("[^\n]+") do
                local host = line:match("^%s+ServerName (%S+)$") or line:match("^%s+ServerAlias (%S+)$")
                if host then
                    taken[host:lower()] = true
                end
            end
        end
    end
    return taken
end

-- Refuses a host name or alias that another web space serves, also where
-- a wildcard ("*.b.test") of one side covers a name of the other.
local function refuseTakenNames(user, vhosts)
    local taken = namesOfOthers(user)
    local function clash(name)
        name = name:lower()
        if taken[name] then
            return true
        end
        -- Apache's "*" also stands for several labels.
        local dot = name:find(".", 1, true)
        while dot do
            if taken["*." .. name:sub(dot + 1)] then
                return true
            end
            dot = name:find(".", dot + 1, true)
        end
        local below = name:match("^%*%.(.+)$")
        if below then
            for other in pairs(taken) do
                if other:sub(-#below - 1) == "." .. below then
                    return true
                end
            end
        end
        return false
    end
    for _, v in ipairs(vhosts) do
        local names = { v.servername }
        for _, alias in ipairs(type(v.aliases) == "table" and v.aliases or {}) do
            names[#names + 1] = alias
        end
        for _, name in ipairs(names) do
            if type(name) == "string" and clash(name) then
                conf.fail("the host " .. conf.show(name) .. " is already served by another web space")
            end
        end
    end
end

-- What tells the other web spaces of the host in a checker's text: their
-- users (the names of their pool and host files), the homes their pools
-- run in and the names their hosts answer to; lower case.
local function marksOfOthers(user)
    local marks = namesOfOthers(user)
    local pools = phpfpm.poolFile(user):match("^(.*)/")
    for _, dir in ipairs({ conf.path("/etc/apache2/sites-enabled"), pools }) do
        for _, file in ipairs(QV.fs.glob(dir .. "/qv-*.conf") or {}) do
            local other = file:match("/qv%-([^/]+)%.conf$")
            if other and other ~= user then
                marks[other:lower()] = true
                if dir == pools then
                    local home = (conf.read(file) or ""):match('\nchdir = "([^"\n]+)"')
                    if home then
                        marks[home:lower()] = true
                    end
                end
            end
        end
    end
    return marks
end

-- Whether a line names a mark as a word of its own (not inside a longer
-- name).
local function namesMark(line, mark)
    local from = 1
    while true do
        local at, to = line:find(mark, from, true)
        if not at then
            return false
        end
        if not line:sub(at - 1, at - 1):match("[%w_]") and not line:sub(to + 1, to + 1):match("[%w_]") then
            return true
        end
        from = at + 1
    end
end

-- A checker's refusal of a web space's change as its owner may read it:
-- the checkers read the whole server, so the lines that name another web
-- space go (a neutral line says so), and the whole text goes to this host's
-- log only.
local function ownRefusal(user, text)
    text = tostring(text or "")
    QV.log.print(QV.log.WARNING, "the web configuration of " .. user .. " was refused: " .. text:sub(1, 4000))
    local marks = marksOfOthers(user)
    local kept, dropped = {}, false
    for line in text:gmatch("[^\n]+") do
        local low = line:lower()
        local other = false
        for mark in pairs(marks) do
            if namesMark(low, mark) then
                other = true
                break
            end
        end
        if other then
            dropped = true
        else
            kept[#kept + 1] = line
        end
    end
    if dropped then
        kept[#kept + 1] = "the check failed on the configuration of another web space of this server; "
            .. "the server's log has the details"
    end
    return table.concat(kept, "\n")
end

-- Takes away files of one web space that a checker reads, then reloads its
-- daemon. Taking files away adds nothing a checker could refuse: a check
-- that fails all the same failed before, on another web space's file (a
-- pool whose home was removed by hand). The files go then too, so that one
-- web space's end never waits on another's, but the daemon is not
-- reloaded, since a reload on a configuration its checker refuses would
-- stop it.
local function dropChecked(user, files, checker, reload)
    local present = {}
    for _, f in ipairs(files) do
        if conf.exists(f.path) or QV.fs.is_symlink(f.path) then
            present[#present + 1] = f
        end
    end
    if #present == 0 then
        return true
    end
    local ok, text = conf.replace(present, { checker })
    if ok then
        return reload()
    end
    if conf.check(checker) then
        return false, ownRefusal(user, text)
    end
    QV.log.print(QV.log.WARNING, "the files of " .. user .. " are removed but not reloaded: the check fails "
        .. "without them as with them: " .. tostring(text):sub(1, 4000))
    return conf.replace(present, {})
end

-- A web space's hosts and its PHP pool leave the server: the hosts first,
-- so that none names the pool's socket once it is gone. Called before the
-- web space's user and home go (accounts.lua): a pool without its home or
-- user fails PHP-FPM's check of every pool of the server.
function M.dropWebSpace(user)
    conf.name(user, "user")
    local answer = { conf.locked(M.lock, function()
        local ok, text = dropChecked(user, { { path = vhostFile(user) },
            { path = panel.keptPath(user) } }, M.checker(), M.reload)
        if not ok then
            return false, text
        end
        return dropChecked(user, { { path = phpfpm.poolFile(user) } }, phpfpm.checker(), phpfpm.reload)
    end) }
    if answer[1] then
        sweepGone()
    end
    return table.unpack(answer)
end

-- The primary group of a system user, as the host's user database has it.
local function groupOf(user)
    local code, out = QV.exec({ "/usr/bin/id", "-gn", "--", user })
    local group = code == 0 and out and out:match("^(%S+)%s*$") or nil
    if not group then
        conf.fail("no group of the system user " .. conf.show(user))
    end
    return conf.name(group, "group")
end

-- The folder of a web space's password files and the files in it: root's,
-- readable by the web space's group alone, whose user the server runs as
-- for its hosts; no other tenant lists its protected paths (the files'
-- names) or reads a line. Files of an earlier version, given to the web
-- server's shared group, are brought over. The folder is root's own below
-- /etc: nothing in it is a tenant's link.
local function passwordsOf(user, group)
    local dir = conf.path("/etc/apache2/quintovale/passwd/" .. user)
    if not QV.fs.is_dir(dir) or QV.fs.is_symlink(dir) then
        return
    end
    for _, argv in ipairs({ { "/bin/chown", "-R", "--no-dereference", "root:" .. group, "--", dir },
        { "/bin/chmod", "0750", "--", dir } }) do
        local ok, text = conf.check(argv)
        if not ok then
            conf.fail("cannot give " .. conf.show(dir) .. " to " .. group .. ": " .. text)
        end
    end
end

-- A web space's host request checked and in the module's form, with its
-- user, group, home, whether it has PHP and the text of its host file;
-- the folders the file names are made.
function M.hostRequest(req)
    conf.request(req)
    if req.path ~= nil and req.home == nil then
        req = panel.fromPanel(req)
    end
    local user = conf.name(req.name, "user")
    local group = conf.name(req.group or user, "group")
    if not QV.sys.user_exists(user) then
        conf.fail("no system user " .. user)
    end
    local home = conf.absolute(req.home, "home")
    if req.protected ~= nil and type(req.protected) ~= "table" then
        conf.fail("protected is not a list")
    end
    -- Apache does not start with a log whose directory is missing. Root's
    -- alone: Apache (as root) writes there and the agent's log view reads
    -- there for the web space, while no other tenant may list or read
    -- what a site logs, whatever mode Apache's umask gives the files.
    conf.mkdir(sysconfig.logDir(user))
    conf.chmod(sysconfig.logDir(user), "0700")
    conf.mkdir(conf.path(identityGate))
    if req.suspended then
        conf.mkdir(M.defaultRoot())
    end
    -- A suspended web space keeps no pool: its PHP workers stop.
    local withPhp = req.php ~= false and not req.suspended
    local text = hostsText(user, group, home, req.vhosts or {}, req.protected, withPhp,
        { suspended = req.suspended == true, cgi = req.cgi == true, ssi = req.ssi == true })
    return req, user, group, home, withPhp, text
end

local function configureVHost(panelReq)
    local req, user, group, home, withPhp, hosts = M.hostRequest(panelReq)
    local pool = { path = phpfpm.poolFile(user) }
    if withPhp then
        phpfpm.sessionDir(user, group, home)
        pool.content = phpfpm.pool(user, group, home, req.php)
    end
    -- The document is kept with the file, which is written again from it
    -- when the way hosts are written changes (apache_hosts.lua).
    local files = {
        pool,
        { path = vhostFile(user), content = hosts },
        panel.keptFile(user, panelReq),
    }
    local checkers = { phpfpm.checker(), M.checker() }
    local certs = {}
    for _, v in ipairs(req.vhosts or {}) do
        if v.tls and not certs[v.tls.file] then
            certs[v.tls.file] = true
            local pair, checker = certFiles(v.tls)
            files[#files + 1] = pair[1]
            files[#files + 1] = pair[2]
            table.insert(checkers, 1, checker)
        end
    end
    local gone = {}
    for _, name in ipairs(type(req.tlsGone) == "table" and req.tlsGone or {}) do
        if not certs[panel.certName(name)] then
            gone[#gone + 1] = name
        end
    end
    if next(certs) then
        privateTlsDir()
    end
    local answer = { conf.locked(M.lock, function()
        refuseTakenNames(user, req.vhosts or {})
        local ok, text, newMpm = M.replaceWithModules(files, checkers)
        if not ok then
            return false, ownRefusal(user, text)
        end
        passwordsOf(user, group)
        -- The pool first: the host must not point at a socket that is not
        -- there yet for longer than the pool's start.
        local okPool, errPool = phpfpm.reload()
        if okPool and withPhp then
            okPool, errPool = phpfpm.socketOwner(user, group)
        end
        local okWeb, errWeb = M.apply(newMpm)
        if not okPool then
            return false, errPool
        end
        if not okWeb then
            return false, errWeb
        end
        return true
    end) }
    -- A certificate still named by another web space's host stays: its
    -- removal fails the check, which costs this web space nothing.
    if answer[1] then
        -- Served as its own user now: a home an earlier version opened to
        -- the web server's group is closed. The hosts are served either
        -- way, so a failure here is logged, not the answer's.
        for _, step in ipairs(servedSteps) do
            local done, why = pcall(step, user)
            if not done then
                QV.log.print(QV.log.WARNING, "QV.web.vhostConfig: the home of " .. user .. " stays as it was: "
                    .. tostring(why))
            end
        end
        for _, name in ipairs(gone) do
            local ok, text = M.removeCert(name)
            if not ok then
                QV.log.print(QV.log.WARNING, "QV.web.vhostConfig: certificate " .. name .. " kept: " .. tostring(text))
            end
        end
        sweepGone(certs)
    end
    return table.unpack(answer)
end

local function disableVhostConfig(req)
    conf.request(req)
    return M.dropWebSpace(conf.name(req.name, "user"))
end

-- A password file for Apache: login ":" hash per line. bcrypt ("$2y$") is
-- what the panel writes; MD5-crypt rows of older data are still read.
local function passwdText(users)
    if type(users) ~= "table" then
        conf.fail("users is not a table")
    end
    local logins = {}
    for login in pairs(users) do
        if type(login) ~= "string" or login == "" or #login > 255 or login:find("[%c:]") then
            conf.fail("login is not allowed: " .. conf.show(login))
        end
        logins[#logins + 1] = login
    end
    table.sort(logins)
    local lines = {}
    for _, login in ipairs(logins) do
        local hash = users[login]
        if type(hash) ~= "string" or not (hash:match("^%$2[aby]%$%d%d%$[%./%w]+$")
                or hash:match("^%$1%$[%./%w]+%$[%./%w]+$") or hash:match("^%$apr1%$[%./%w]+%$[%./%w]+$")) then
            conf.fail("password hash of " .. conf.show(login) .. " is not a supported hash")
        end
        lines[#lines + 1] = login .. ":" .. hash
    end
    return table.concat(lines, "\n") .. (#lines > 0 and "\n" or "")
end

local function updatePasswd(req)
    conf.request(req)
    local user, file
    if type(req.account) == "number" then
        -- The panel's form: the contract's number, its system user as
        -- "name" and every login of the web space.
        user = conf.name(req.name, "name")
        file = M.usersFile(user)
    else
        user = conf.name(req.account, "account")
        file = M.passwdFile(user, req.path)
    end
    local group = M.servedGroup(user) or groupOf(user)
    local entry = { path = file, mode = "0640", owner = "root:" .. group }
    if req.cmd ~= "delete" then
        entry.content = passwdText(req.users or {})
    end
    -- Apache reads the file on each request: nothing to check or reload.
    return conf.locked(M.lock, function()
        local ok, text = conf.replace({ entry }, {})
        if not ok then
            return false, text
        end
        passwordsOf(user, group)
        return true
    end)
end

-- The web server's own configuration (QV.web.configure): the addresses it
-- listens on, the TLS protocol set-up and the default host, which answers
-- names no web space has: 404 over HTTP, and over TLS the panel's default
-- certificate for SNI. The request:
--   interfaces      list of "address:port" ("[v6]:port") for HTTP
--   ssl_interfaces  the same for HTTPS
--   ssl_sni         {interfaces=, cert=, key=, cachain=}: the default
--                   certificate (PEM) and where it is offered
--   ssl_notls1      TLS 1.0 and 1.1 off; ssl_strong: forward-secret AEAD only
-- The listeners go to ports.conf (Debian's own is replaced, since a
-- "Listen 80" beside "Listen 192.0.2.1:80" cannot be bound), the rest to
-- conf-enabled/quintovale.conf, which comes before the web spaces' hosts:
-- its wildcard hosts are the default ones of every address.
local function endpoint(value, what)
    if type(value) ~= "string" then
        conf.fail(what .. " is not an address and port: " .. conf.show(value))
    end
    local addr, port = value:match("^(%d+%.%d+%.%d+%.%d+):(%d+)$")
    if addr then
        for octet in addr:gmatch("%d+") do
            if tonumber(octet) > 255 then
                addr = nil
            end
        end
    else
        addr, port = value:match("^(%[[%x:]+%]):(%d+)$")
    end
    port = tonumber(port)
    if not addr or not port or port < 1 or port > 65535 then
        conf.fail(what .. " is not an address and port: " .. conf.show(value))
    end
    return addr, conf.port(port)
end

-- The host's own addresses: a listener on any other cannot be bound, and
-- Apache would end at its reload instead of refusing the file.
local function localAddresses()
    local code, out = QV.exec({ "/usr/sbin/ip", "-o", "addr", "show" })
    if code ~= 0 or not out then
        return nil
    end
    local set = {}
    for addr in out:gmatch("inet6? ([%x%.:]+)/") do
        set[addr] = true
    end
    return set
end

local function list(value, what)
    if value == nil then
        return {}
    end
    if type(value) ~= "table" then
        conf.fail(what .. " is not a list")
    end
    return value
end

function M.defaultRoot()
    return conf.path("/var/www/quintovale-default")
end

local function configure(req)
    conf.request(req)
    local ssl = conf.path("/etc/apache2/quintovale/ssl/default")
    local listen = { "# Written by quintovale; changes here are overwritten." }
    local seen = {}
    local plainPorts, tlsPorts, portList = {}, {}, {}
    local own = localAddresses()
    local function add(value, what, tls)
        local addr, port = endpoint(value, what)
        if own and not own[(addr:gsub("^%[(.*)%]$", "%1"))] then
            conf.fail(what .. " " .. addr .. " is not an address of this host")
        end
        local key = addr .. ":" .. port
        if seen[key] then
            return
        end
        seen[key] = true
        listen[#listen + 1] = "Listen " .. key .. (tls and " https" or "")
        local ports = tls and tlsPorts or plainPorts
        if not ports[port] then
            ports[port] = true
            portList[#portList + 1] = { port = port, tls = tls }
        end
    end
    for _, i in ipairs(list(req.interfaces, "interfaces")) do
        add(i, "interface", false)
    end
    local sni = req.ssl_sni
    if sni ~= nil and type(sni) ~= "table" then
        conf.fail("ssl_sni is not a table")
    end
    local tlsList = {}
    for _, i in ipairs(list(req.ssl_interfaces, "ssl_interfaces")) do
        tlsList[#tlsList + 1] = i
    end
    for _, i in ipairs(sni and list(sni.interfaces, "ssl_sni interfaces") or {}) do
        tlsList[#tlsList + 1] = i
    end
    local files = {}
    local haveCert = sni ~= nil and sni.cert ~= nil and sni.key ~= nil
    if haveCert then
        privateTlsDir()
        files[#files + 1] = { path = ssl .. ".crt", content = pem(sni.cert, "certificate"), mode = "0644" }
        files[#files + 1] = { path = ssl .. ".key", content = pem(sni.key, "key"), mode = "0600" }
        if type(sni.cachain) == "string" and sni.cachain ~= "" then
            files[#files + 1] = { path = ssl .. ".ca", content = pem(sni.cachain, "chain"), mode = "0644" }
        else
            files[#files + 1] = { path = ssl .. ".ca" }
        end
        for _, i in ipairs(tlsList) do
            add(i, "TLS interface", true)
        end
    elseif #tlsList > 0 then
        -- TLS without a certificate could not start: those addresses wait
        -- for the panel's next push, which brings one.
        QV.log.print(QV.log.WARNING, "QV.web.configure: TLS addresses without a default certificate are left out")
    end
    local root = M.defaultRoot()
    conf.mkdir(root)
    local lines = {
        "# Written by quintovale; changes here are overwritten.",
        "# The default hosts: names no web space has.",
    }
    -- Plain hosts of web spaces are written "<VirtualHost *>", and Apache
    -- picks among the hosts of the most specific address form only: the
    -- default plain host takes the same form, first of its kind.
    local function host(port, tls)
        lines[#lines + 1] = tls and ("<VirtualHost *:" .. port .. ">") or "<VirtualHost *>"
        lines[#lines + 1] = "    ServerName default.invalid"
        lines[#lines + 1] = '    DocumentRoot "' .. conf.text(root, "default root") .. '"'
        lines[#lines + 1] = '    <Directory "' .. root .. '">'
        lines[#lines + 1] = "        Require all denied"
        lines[#lines + 1] = "    </Directory>"
        lines[#lines + 1] = "    <IfModule alias_module>"
        lines[#lines + 1] = "        Redirect 404 /"
        lines[#lines + 1] = "    </IfModule>"
        if tls then
            lines[#lines + 1] = "    SSLEngine on"
            lines[#lines + 1] = '    SSLCertificateFile "' .. ssl .. '.crt"'
            lines[#lines + 1] = '    SSLCertificateKeyFile "' .. ssl .. '.key"'
            if files[3] and files[3].content then
                lines[#lines + 1] = '    SSLCACertificateFile "' .. ssl .. '.ca"'
            end
        end
        lines[#lines + 1] = "</VirtualHost>"
    end
    for _, p in ipairs(portList) do
        if not p.tls then
            host(p.port, false)
            break
        end
    end
    if haveCert then
        lines[#lines + 1] = "<IfModule ssl_module>"
        lines[#lines + 1] = req.ssl_notls1 and "    SSLProtocol all -SSLv3 -TLSv1 -TLSv1.1"
            or "    SSLProtocol all -SSLv3"
        if req.ssl_strong then
            lines[#lines + 1] = "    SSLCipherSuite ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM"
            lines[#lines + 1] = "    SSLHonorCipherOrder on"
        end
        lines[#lines + 1] = "</IfModule>"
        for _, p in ipairs(portList) do
            if p.tls then
                host(p.port, true)
            end
        end
    end
    files[#files + 1] = { path = conf.path("/etc/apache2/ports.conf"), content = table.concat(listen, "\n") .. "\n" }
    -- Debian's own default sites ("<VirtualHost *:80>", "*:443") would be
    -- more specific than the web spaces' hosts and hide them all: they give
    -- way to the default hosts here (a failed check brings them back).
    for _, site in ipairs({ "000-default.conf", "default-ssl.conf" }) do
        local enabled = conf.path("/etc/apache2/sites-enabled/" .. site)
        if conf.exists(enabled) or QV.fs.is_symlink(enabled) then
            files[#files + 1] = { path = enabled }
        end
    end
    files[#files + 1] = { path = conf.path("/etc/apache2/conf-enabled/quintovale.conf"),
        content = table.concat(lines, "\n") .. "\n" }
    local checkers = { M.checker() }
    if haveCert then
        table.insert(checkers, 1, pairChecker(ssl .. ".crt", ssl .. ".key", "the default certificate"))
    end
    return conf.locked(M.lock, function()
        -- The MPM of the web spaces' own users, taken before their first
        -- host, which would otherwise restart the server for it.
        local ok, text, newMpm = M.replaceWithModules(files, checkers, { "mpm_itk" })
        if not ok then
            return false, text
        end
        return M.apply(newMpm)
    end)
end

-- A deployed certificate's files (<name>.crt, .key, .ca under the TLS
-- directory). The panel deletes a certificate and rebuilds the hosts that
-- used it at the same time, in no fixed order here: while one of this
-- agent's sites still names the files, their removal waits for the host
-- change that drops them. Any other configuration that uses them keeps
-- them: the check fails and the files come back.
local function deleteTls(filename)
    local name = panel.certName(filename)
    local base = conf.path(M.tlsDir) .. name
    local files = {}
    for _, ext in ipairs({ ".crt", ".key", ".ca" }) do
        if conf.exists(base .. ext) then
            files[#files + 1] = { path = base .. ext }
        end
    end
    if #files == 0 then
        return true
    end
    return conf.locked(M.lock, function()
        if certNamed(base) then
            conf.mkdir(goneDir())
            conf.chmod(goneDir(), "0700")
            local f, err = io.open(goneDir() .. "/" .. name, "w")
            if not f then
                return false, "cannot note " .. name .. " for removal: " .. tostring(err)
            end
            f:close()
            return true
        end
        -- A file of the host's administrator that names it keeps it, said
        -- without taking the files away for the checker to tell: a
        -- graceful restart still under way from a host change before
        -- would read the configuration without them, and Apache ends at
        -- such a reading.
        local other = certNamedBy(base, "*.conf")
        if other then
            return false, "certificate " .. name .. " is still named by " .. other
        end
        local ok, text = conf.replace(files, { M.checker() })
        if not ok then
            return false, text
        end
        return M.reload()
    end)
end

function M.removeCert(filename)
    return conf.guard(deleteTls, filename)
end

-- What the agent reports of Apache (SYSINFO "webserver").
local function detect()
    if not QV.fs.is_file(M.binary) then
        return {}
    end
    local found = { type = "apache", config = conf.path("/etc/apache2"), htdocs_path = "htdocs",
        units = { apache = "apache2.service" } }
    local code, out = QV.exec({ M.binary, "-v" })
    if code == 0 and out then
        found.binversion = out:match("Apache/([%d%.]+)")
    end
    found.pkgversion = conf.pkgversion("apache2")
    local cfg = conf.path("/etc/apache2/apache2.conf")
    if conf.exists(cfg) then
        -- Debian's configuration needs the variables apache2ctl sets.
        local argv = conf.root() == "/" and { "/usr/sbin/apache2ctl", "-M" }
            or underRoot({ "-t", "-D", "DUMP_MODULES" })
        local mcode, mods = QV.exec(argv)
        if mcode == 0 and mods then
            found.modules = {}
            for name in mods:gmatch("%s([%w_]+)_module %(") do
                found.modules[#found.modules + 1] = name
            end
        end
    end
    return { found }
end

-- The PHP runtimes (SYSINFO "webruntimes").
local function getPHP()
    return phpfpm.runtimes()
end

-- What of the panel's documents this module reads itself (the host
-- document is apache_panel.lua's); see apache_panel.lua for the form. The
-- web space's logins come whole ("users": login -> hash).
M.members = {
    ["QV.web.updatePasswd"] = { account = true, cmd = true, name = true, users = true },
    ["QV.web.disableVhostConfig"] = { name = true },
    -- The agent's handler copies "server" and "revision" into its answer.
    ["QV.web.configure"] = {
        server = true, revision = true, interfaces = true, ssl_interfaces = true, ssl_notls1 = true,
        ssl_strong = true, ssl_sni = { interfaces = true, cert = true, key = true, cachain = true },
    },
}

function M.install(web)
    web.configureVHost = function(req) return conf.guard(configureVHost, req) end
    web.vhostConfig = web.configureVHost
    web.disableVhostConfig = function(req) return conf.guard(disableVhostConfig, req) end
    web.updatePasswd = function(req) return conf.guard(updatePasswd, req) end
    web.configure = function(req) return conf.guard(configure, req) end
    web.deleteTls = function(filename) return conf.guard(deleteTls, filename) end
    web.detect = conf.safeDetect(detect)
    web.getPHP = function() local ok, found = pcall(getPHP) return ok and found or {} end
end

return M
