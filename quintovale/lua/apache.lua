-- Apache 2.4 with PHP-FPM: the web functions of the agent (QV.web.*).
-- Files under the root (see qvconf.lua):
--   /etc/apache2/sites-enabled/qv-<user>.conf       the web space's hosts
--   /etc/apache2/conf-enabled/quintovale.conf       the server-wide TLS set-up
--   /etc/apache2/quintovale/ssl/default.*           the default certificate
--   /etc/apache2/quintovale/passwd/<user>/<hex>     a protected directory's users
--   /run/apache2/apache2.pid                        the server's PID (USR1 reloads)
-- and the web space's PHP-FPM pool (phpfpm.lua).
--
-- The request of QV.web.configureVHost (a table):
--   name       the web space's system user (required; it must exist)
--   group      its group (default: the user's name)
--   home       the web space's directory, absolute (required)
--   php        PHP settings: name -> value, or a list of {name=, value=}
--   vhosts     list of {servername=, aliases={...}, docroot=}; docroot is
--              relative to home (or absolute below it)
--   protected  list of {path=, name=}: directories (relative to home) that
--              ask for a password from the file QV.web.updatePasswd writes

local conf = require("qvconf")
local phpfpm = require("phpfpm")

local M = {}

M.binary = "/usr/sbin/apache2"
M.lock = "qv-web"

local function vhostFile(user)
    return conf.path("/etc/apache2/sites-enabled/qv-" .. user .. ".conf")
end

-- The file of a protected directory's users: named by the directory's
-- path, so that the host configuration and the password update agree on it
-- without sharing anything but the path.
function M.passwdFile(user, path)
    local rel = conf.inside("/", path, "protected path"):gsub("^/", "")
    return conf.path("/etc/apache2/quintovale/passwd/" .. user .. "/" .. QV.util.str2hex(rel == "" and "/" or rel))
end

function M.checker()
    if conf.root() == "/" then
        return { "/usr/sbin/apache2ctl", "configtest" }
    end
    return { M.binary, "-t", "-f", conf.path("/etc/apache2/apache2.conf") }
end

function M.reload()
    return conf.signal(conf.path("/run/apache2/apache2.pid"), 10)
end

local function quoted(value, what)
    return '"' .. conf.text(value, what) .. '"'
end

-- A redirect's destination: an http or https URL that fits between
-- double quotes. The panel's "/*" ending keeps the request's path.
local function redirectTarget(dest)
    local url = conf.text(dest, "redirect destination")
    if not url:match("^https?://[%w%-%.%[%]:]+") or url:find("%s") then
        conf.fail("redirect destination is not an http or https URL: " .. conf.show(dest))
    end
    local keepPath = url:sub(-2) == "/*"
    if keepPath then
        url = url:sub(1, -2)
    end
    return url, keepPath
end

-- The web modes of the panel's hosts (SD_WEBCONFIG numbers).
local MODE_WEBSPACE, MODE_REDIRECT_301, MODE_REDIRECT_302 = 1, 2, 3

-- The panel's document of QV.web.vhostConfig as this module's request:
-- its "vhosts" list one entry per IP group (and certificate) with the
-- hosts under "domains" by full name, each with its mode ("type") and
-- destination ("dest"). A host in a mode this build cannot serve fails
-- the whole request rather than going out half configured.
local function fromPanel(req)
    local out = {
        name = req.user or req.name,
        group = req.group,
        home = req.home or req.path,
        php = req.php,
        protected = req.protected,
        vhosts = {},
    }
    local names = {}
    for _, entry in ipairs(req.vhosts or {}) do
        if type(entry) ~= "table" or type(entry.domains) ~= "table" then
            conf.fail("a virtual host entry is not a table of domains")
        end
        if entry.ssl then
            conf.fail("hosts served over TLS are not part of this build")
        end
        for host, v in pairs(entry.domains) do
            conf.hostname(host, "server name")
            if type(v) ~= "table" then
                conf.fail("the host " .. conf.show(host) .. " is not a table")
            end
            local mode = tonumber(v.type)
            local item = { servername = host }
            if mode == MODE_WEBSPACE then
                item.docroot = v.dest or ""
            elseif mode == MODE_REDIRECT_301 or mode == MODE_REDIRECT_302 then
                item.redirect, item.keepPath = redirectTarget(v.dest)
                item.code = mode == MODE_REDIRECT_301 and 301 or 302
            else
                conf.fail("web mode " .. conf.show(v.type) .. " of " .. host .. " is not part of this build")
            end
            names[#names + 1] = host
            out.vhosts[host] = item
        end
    end
    -- The same order every time: an unchanged web space writes the same file.
    table.sort(names)
    local list = {}
    for _, host in ipairs(names) do
        list[#list + 1] = out.vhosts[host]
    end
    out.vhosts = list
    return out
end

-- The host configuration of a web space; refuses what it cannot quote.
local function hostsText(user, home, vhosts, protected)
    local out = {
        "# Written by quintovale for the web space of " .. user .. "; changes here are overwritten.",
    }
    local handler = "proxy:unix:" .. phpfpm.socket(user) .. "|fcgi://localhost"
    local function add(line)
        out[#out + 1] = line
    end
    if type(vhosts) ~= "table" then
        conf.fail("vhosts is not a list")
    end
    for _, v in ipairs(vhosts) do
        if type(v) ~= "table" then
            conf.fail("a virtual host is not a table")
        end
        add("<VirtualHost *>")
        add("    ServerName " .. conf.hostname(v.servername, "server name"))
        if v.aliases ~= nil then
            if type(v.aliases) ~= "table" then
                conf.fail("aliases is not a list")
            end
            for _, alias in ipairs(v.aliases) do
                add("    ServerAlias " .. conf.hostname(alias, "alias"))
            end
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
        -- another web space's pool.
        add("        AllowOverride AuthConfig Indexes Limit")
        add("        Options SymLinksIfOwnerMatch")
        add("        Require all granted")
        add("    </Directory>")
        add('    <FilesMatch "\\.php$">')
        add("        SetHandler " .. quoted(handler, "socket path"))
        add("    </FilesMatch>")
        for _, p in ipairs(protected or {}) do
            if type(p) ~= "table" then
                conf.fail("a protected directory is not a table")
            end
            local dir = conf.inside(home, p.path, "protected path")
            add("    <Directory " .. quoted(dir, "protected path") .. ">")
            add("        AuthType Basic")
            add("        AuthName " .. quoted(p.name ~= nil and p.name ~= "" and p.name or "Restricted", "realm"))
            add("        AuthUserFile " .. quoted(M.passwdFile(user, p.path), "password file"))
            add("        Require valid-user")
            add("    </Directory>")
        end
        add("</VirtualHost>")
        ::continue::
    end
    return table.concat(out, "\n") .. "\n"
end

local function configureVHost(req)
    if type(req) ~= "table" then
        conf.fail("the request is not a table")
    end
    if req.path ~= nil and req.home == nil then
        req = fromPanel(req)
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
    local files = {
        { path = phpfpm.poolFile(user), content = phpfpm.pool(user, group, home, req.php) },
        { path = vhostFile(user), content = hostsText(user, home, req.vhosts or {}, req.protected) },
    }
    return conf.locked(M.lock, function()
        local ok, text = conf.replace(files, { phpfpm.checker(), M.checker() })
        if not ok then
            return false, text
        end
        -- The pool first: the host must not point at a socket that is not
        -- there yet for longer than the pool's start.
        local okPool, errPool = phpfpm.reload()
        local okWeb, errWeb = M.reload()
        if not okPool then
            return false, errPool
        end
        if not okWeb then
            return false, errWeb
        end
        return true
    end)
end

local function disableVhostConfig(req)
    if type(req) ~= "table" then
        conf.fail("the request is not a table")
    end
    local user = conf.name(req.name, "user")
    local files = { { path = vhostFile(user) }, { path = phpfpm.poolFile(user) } }
    return conf.locked(M.lock, function()
        local ok, text = conf.replace(files, { phpfpm.checker(), M.checker() })
        if not ok then
            return false, text
        end
        local okWeb, errWeb = M.reload()
        local okPool, errPool = phpfpm.reload()
        if not okWeb then
            return false, errWeb
        end
        if not okPool then
            return false, errPool
        end
        return true
    end)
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
    if type(req) ~= "table" then
        conf.fail("the request is not a table")
    end
    local user = conf.name(req.account, "account")
    local file = M.passwdFile(user, req.path)
    local entry = { path = file, mode = "0640", owner = "root:" .. phpfpm.serverUser }
    if req.cmd ~= "delete" then
        entry.content = passwdText(req.users or {})
    end
    -- Apache reads the file on each request: nothing to check or reload.
    return conf.locked(M.lock, conf.replace, { entry }, {})
end

-- The server-wide TLS set-up: the default certificate and the protocols.
-- The request's "ssl_sni" carries the certificate ("cert"), its key
-- ("key") and the chain ("cachain"); "ssl_notls1" drops TLS 1.0 and 1.1,
-- "ssl_strong" keeps to forward-secret AEAD ciphers; "ssl_interfaces" is a
-- list of ports, or of "address:port" texts, that serve TLS with the
-- default certificate.
local function configure(req)
    if type(req) ~= "table" then
        conf.fail("the request is not a table")
    end
    local ssl = conf.path("/etc/apache2/quintovale/ssl/default")
    local files = {}
    local lines = { "# Written by quintovale; changes here are overwritten." }
    local sni = req.ssl_sni
    local interfaces = req.ssl_interfaces
    if type(sni) == "table" and type(sni.cert) == "string" and type(sni.key) == "string" then
        local function pem(text, what)
            if not text:match("^%s*%-%-%-%-%-BEGIN [%u ]+%-%-%-%-%-\r?\n[%w%+/=\r\n]+%-%-%-%-%-END [%u ]+%-%-%-%-%-") then
                conf.fail(what .. " is not PEM")
            end
            return text
        end
        files[#files + 1] = { path = ssl .. ".crt", content = pem(sni.cert, "certificate"), mode = "0644" }
        files[#files + 1] = { path = ssl .. ".key", content = pem(sni.key, "key"), mode = "0600" }
        if type(sni.cachain) == "string" and sni.cachain ~= "" then
            files[#files + 1] = { path = ssl .. ".ca", content = pem(sni.cachain, "chain"), mode = "0644" }
        else
            files[#files + 1] = { path = ssl .. ".ca" }
        end
        lines[#lines + 1] = "<IfModule ssl_module>"
        lines[#lines + 1] = req.ssl_notls1 and "    SSLProtocol all -SSLv3 -TLSv1 -TLSv1.1"
            or "    SSLProtocol all -SSLv3"
        if req.ssl_strong then
            lines[#lines + 1] = "    SSLCipherSuite ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM"
            lines[#lines + 1] = "    SSLHonorCipherOrder on"
        end
        for _, i in ipairs(type(interfaces) == "table" and interfaces or {}) do
            local addr = tostring(i)
            if not (addr:match("^%d+$") or addr:match("^[%d%.]+:%d+$") or addr:match("^%[[%x:]+%]:%d+$")) then
                conf.fail("TLS interface is not an address and port: " .. conf.show(addr))
            end
            if addr:match("^%d+$") then
                addr = "*:" .. addr
            end
            lines[#lines + 1] = "    <VirtualHost " .. addr .. ">"
            lines[#lines + 1] = "        SSLEngine on"
            lines[#lines + 1] = '        SSLCertificateFile "' .. ssl .. '.crt"'
            lines[#lines + 1] = '        SSLCertificateKeyFile "' .. ssl .. '.key"'
            if files[3].content then
                lines[#lines + 1] = '        SSLCACertificateFile "' .. ssl .. '.ca"'
            end
            lines[#lines + 1] = "    </VirtualHost>"
        end
        lines[#lines + 1] = "</IfModule>"
    end
    files[#files + 1] = { path = conf.path("/etc/apache2/conf-enabled/quintovale.conf"),
        content = table.concat(lines, "\n") .. "\n" }
    return conf.locked(M.lock, function()
        local ok, text = conf.replace(files, { M.checker() })
        if not ok then
            return false, text
        end
        return M.reload()
    end)
end

function M.install(web)
    web.configureVHost = function(req) return conf.guard(configureVHost, req) end
    web.vhostConfig = web.configureVHost
    web.disableVhostConfig = function(req) return conf.guard(disableVhostConfig, req) end
    web.updatePasswd = function(req) return conf.guard(updatePasswd, req) end
    web.configure = function(req) return conf.guard(configure, req) end
end

return M
