-- The panel's document of QV.web.vhostConfig (hosts by IP group with their
-- web modes, "pwprotect", "phpini") as the request apache.lua configures:
-- every value the panel hands on is checked here before it can reach a
-- line of Apache's configuration.

local conf = require("qvconf")
local phpfpm = require("phpfpm")

local M = {}

-- The panel's "pwprotect" (path -> {title=, users={...}}) as the list of
-- protected directories, in path order. The panel's paths lie below the
-- web space's directory whether or not they begin with "/".
local function protectedFromPanel(map)
    if map == nil then
        return nil
    end
    if type(map) ~= "table" then
        conf.fail("pwprotect is not a table")
    end
    local paths = {}
    for path in pairs(map) do
        if type(path) ~= "string" then
            conf.fail("a protected path is not a text: " .. conf.show(path))
        end
        paths[#paths + 1] = path
    end
    table.sort(paths)
    local list = {}
    for _, path in ipairs(paths) do
        local v = map[path]
        if type(v) ~= "table" or type(v.users) ~= "table" then
            conf.fail("the protected directory " .. conf.show(path) .. " has no list of users")
        end
        list[#list + 1] = { path = path:gsub("^/+", ""), name = v.title, users = v.users }
    end
    return list
end

-- Apache run on the configuration under a private root with `args`.
-- Debian's configuration takes its paths and user from envvars, which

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

-- Only a token file in a web space's challenge directory: an order proves
-- nothing with any other file, and any other file could be served as the

-- A certificate's file name as the panel hands it: one plain name inside
-- the TLS directory; "default" is the server's own.
function M.certName(filename)
    if type(filename) ~= "string" or #filename > 255 or not filename:match("^[%w_%-][%w_%-%.]*$")
            or filename:find("..", 1, true) or filename == "default" then
        conf.fail("certificate file name is not allowed: " .. conf.show(filename))
    end
    return filename
end


-- The web modes of the panel's hosts (SD_WEBCONFIG numbers).
local MODE_WEBSPACE, MODE_REDIRECT_301, MODE_REDIRECT_302, MODE_PROXY = 1, 2, 3, 4
local MODE_APP, MODE_BUILDER, MODE_MINISITE = 5, 7, 8

-- The hosts a web space's reverse proxy may reach: the server's own
-- choice (QV.quintovale.proxy_hosts, a list, or QV_LUA_PROXY_HOSTS,
-- comma-separated), each "host" (any port) or "host:port". Without it no
-- host is allowed: a customer's proxy would otherwise reach the services
-- of the server's own loopback and network.
local function proxyAllowed(host, port)
    local list = QV.quintovale.proxy_hosts
    if type(list) ~= "table" then
        list = {}
        for entry in (os.getenv("QV_LUA_PROXY_HOSTS") or ""):gmatch("[^,%s]+") do
            list[#list + 1] = entry
        end
    end
    host = host:lower()
    for _, entry in ipairs(list) do
        if type(entry) == "string" and (entry:lower() == host or entry:lower() == host .. ":" .. port) then
            return true
        end
    end
    return false
end

-- A reverse proxy's target: an http or https URL without user or
-- anything Apache could read as more than one word, to an allowed host.
function M.proxyTarget(dest)
    local url = conf.text(dest, "proxy target")
    local scheme, host, port, path = url:match("^(https?)://([%w%-%.]+)(:?%d*)(.*)$")
    if not scheme then
        scheme, host, port, path = url:match("^(https?)://(%[[%x:]+%])(:?%d*)(.*)$")
    end
    if not scheme or url:find("%s") or (path ~= "" and path:sub(1, 1) ~= "/") then
        conf.fail("proxy target is not an http or https URL: " .. conf.show(dest))
    end
    port = port ~= "" and tonumber(port:sub(2)) or (scheme == "https" and 443 or 80)
    if not port or port < 1 or port > 65535 then
        conf.fail("proxy target is not an http or https URL: " .. conf.show(dest))
    end
    if not proxyAllowed(host, port) then
        conf.fail("proxy target " .. host .. ":" .. port .. " is not an allowed host of this server")
    end
    if path == "" or path:sub(-1) ~= "/" then
        path = path .. "/"
    end
    return scheme .. "://" .. host .. ":" .. port .. path, scheme == "https"
end

-- An installed application's document root below the web space: the
-- panel's destination is the installation's name, with "/" and the
-- installer's document root after it when it named one.
local function appRoot(dest, host)
    if type(dest) ~= "string" or dest == "" then
        conf.fail("the host " .. host .. " names no installed application")
    end
    local name = dest:match("^([^/]+)")
    if not name or name == "." or name == ".." then
        conf.fail("the application of " .. host .. " is not allowed: " .. conf.show(dest))
    end
    return "apps/" .. dest
end

-- The PHP runtimes of this server by code, as getPHP reports them.
local function runtimes()
    local set = {}
    for _, r in ipairs(phpfpm.runtimes()) do
        set[r.code] = true
    end
    return set
end

-- The panel's document of QV.web.vhostConfig as this module's request:
-- its "vhosts" list one entry per IP group (and certificate) with the
-- hosts under "domains" by full name, each with its mode ("type") and
-- destination ("dest"). A host in a mode this agent cannot serve fails
-- the whole request rather than going out half configured.
function M.fromPanel(req)
    if req.cmd ~= nil and req.cmd ~= "update" then
        conf.fail("not a web space's configuration: cmd " .. conf.show(req.cmd))
    end
    local out = {
        name = req.user or req.name,
        group = req.group,
        home = req.home or req.path,
        php = req.php or phpfpm.fromPanel(req.phpini),
        protected = req.protected or protectedFromPanel(req.pwprotect),
        -- Suspended by its provider: the hosts answer that, nothing of the
        -- web space is served and its PHP pool stops.
        suspended = req.suspended == true,
        cgi = req.hasCGI == true,
        ssi = req.hasSSI == true,
        vhosts = {},
    }
    -- The contract's PHP code; 0 is a contract without PHP.
    if req.hasPHP ~= nil and tonumber(req.hasPHP) == 0 then
        out.php = false
    end
    local names = {}
    local known
    for _, entry in ipairs(req.vhosts or {}) do
        if type(entry) ~= "table" or type(entry.domains) ~= "table" then
            conf.fail("a virtual host entry is not a table of domains")
        end
        -- The hosts of another web server of the host (a reverse proxy in
        -- front of this one) are its own; this one serves the back end.
        if entry.server ~= nil and entry.server ~= "apache" then
            goto nextEntry
        end
        local tls
        if entry.ssl then
            tls = { file = M.certName(entry.ssl_filename), crt = entry.ssl_crt, key = entry.ssl_key,
                ca = entry.ssl_ca, strong = entry.ssl_strong == true, notls1 = entry.ssl_notls1 == true,
                http2 = entry.http2 == true }
        end
        for host, v in pairs(entry.domains) do
            conf.hostname(host, "server name")
            if type(v) ~= "table" then
                conf.fail("the host " .. conf.show(host) .. " is not a table")
            end
            local mode = tonumber(v.type)
            local item = { servername = host, tls = tls, hsts = tls and v.hsts or nil }
            -- A host's runtime is one this server runs: another version's
            -- scripts must not be handed to it as if they were its own.
            known = known or (v.php ~= nil and runtimes())
            if v.php ~= nil and not known[v.php] then
                conf.fail("the PHP runtime " .. conf.show(v.php) .. " of " .. host .. " is not on this server")
            end
            if mode == MODE_WEBSPACE then
                item.docroot = v.dest or ""
            elseif mode == MODE_REDIRECT_301 or mode == MODE_REDIRECT_302 then
                item.redirect, item.keepPath = redirectTarget(v.dest)
                item.code = mode == MODE_REDIRECT_301 and 301 or 302
            elseif mode == MODE_PROXY then
                item.proxy = v.dest
            elseif mode == MODE_APP then
                item.docroot = appRoot(v.dest, host)
            elseif mode == MODE_MINISITE then
                -- The panel gives a minisite no PHP runtime: its pages are
                -- served as files, and a script among them is not run.
                item.docroot = v.dest or ""
                item.noPhp = true
            elseif mode == MODE_BUILDER then
                -- A site-builder site is served from the directory its
                -- builder publishes to; without one the host would show
                -- the whole web space.
                if type(v.dest) ~= "string" or v.dest == "" then
                    conf.fail("the site-builder site of " .. host .. " has no directory")
                end
                item.docroot = v.dest
            else
                conf.fail("web mode " .. conf.show(v.type) .. " of " .. host .. " is not supported by this agent: "
                    .. "it serves web space, redirect, proxy, application, site-builder and minisite hosts")
            end
            -- A host has its plain and its TLS side.
            local key = (tls and "1 " or "0 ") .. host
            if out.vhosts[key] then
                conf.fail("the host " .. host .. " comes twice")
            end
            names[#names + 1] = key
            out.vhosts[key] = item
        end
        ::nextEntry::
    end
    -- The same order every time: an unchanged web space writes the same file.
    table.sort(names)
    local list = {}
    for _, key in ipairs(names) do
        list[#list + 1] = out.vhosts[key]
    end
    out.vhosts = list
    -- Certificates no host of the customer uses any more.
    out.tlsGone = req.ssl_del
    return out
end

-- The last host document of each web space, kept beside its host file
-- so that the file can be written again when the way hosts are written
-- changes (apache_hosts.lua): /var/lib/quintovale/hosts/<user>.lua,
-- root's alone, since it holds the hosts' TLS keys.
local function keptDir()
    return conf.path("/var/lib/quintovale/hosts")
end

function M.keptPath(user)
    return keptDir() .. "/" .. conf.name(user, "user") .. ".lua"
end

-- A document as a Lua value's text: strings, numbers, booleans and tables
-- of them (a JSON null is left out, as the module reads it: nil).
local function serialised(value, depth)
    local t = type(value)
    if t == "string" then
        return string.format("%q", value)
    elseif t == "boolean" then
        return tostring(value)
    elseif t == "number" then
        if value ~= value or value == math.huge or value == -math.huge then
            conf.fail("the host document holds a number that is none: " .. tostring(value))
        end
        if value == math.floor(value) and math.abs(value) < 2 ^ 53 then
            return string.format("%d", value)
        end
        return string.format("%.17g", value)
    elseif t == "table" then
        if depth >= 32 then
            conf.fail("the host document is nested too deep to be kept")
        end
        local parts = {}
        for k, item in pairs(value) do
            local v = serialised(item, depth + 1)
            if v and (type(k) == "string" or type(k) == "number") then
                parts[#parts + 1] = "[" .. serialised(k, depth + 1) .. "]=" .. v
            end
        end
        return "{" .. table.concat(parts, ",") .. "}"
    end
    return nil
end

-- The kept document's entry for the replace that writes the host file.
function M.keptFile(user, req)
    return { path = M.keptPath(user), content = "return " .. serialised(req, 0) .. "\n", mode = "0600" }
end

-- The kept document of a web space, or nil where none was kept. Read as
-- data: a chunk of text run with no functions to call.
function M.kept(user)
    local path = M.keptPath(user)
    local text = conf.read(path)
    if not text then
        return nil
    end
    local chunk = load(text, "=" .. path, "t", {})
    local ok, req = false, nil
    if chunk then
        ok, req = pcall(chunk)
    end
    if not ok or type(req) ~= "table" then
        conf.fail("the kept host document " .. path .. " cannot be read")
    end
    return req
end

-- What of the panel's documents this module reads, held by a test to what
-- the panel writes: true is a member read whole; a table names the members
-- of an object, "[]" those of a list's items and "*" those of the values
-- of a map whose keys are names (hosts, paths, variables).
M.members = {
    ["QV.web.vhostConfig"] = {
        -- The agent's handler copies "name" and "updatestatus" into its answer.
        cmd = true, updatestatus = true, name = true, user = true, path = true, group = true,
        suspended = true, hasPHP = true, hasCGI = true, hasSSI = true,
        vhosts = {
            ["[]"] = {
                server = true, ssl = true, http2 = true, ssl_strong = true, ssl_notls1 = true,
                ssl_filename = true, ssl_key = true, ssl_crt = true, ssl_ca = true,
                domains = { ["*"] = { type = true, dest = true, php = true, hsts = true } },
            },
        },
        pwprotect = { ["*"] = { title = true, users = true } },
        phpini = phpfpm.members.phpini,
        ssl_del = true,
    },
}

return M
