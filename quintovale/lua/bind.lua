-- BIND 9: the DNS functions of the agent (QV.dns.configure, QV.dns.update
-- for the zone commands and keys, QV.dns.detect). Files under the root
-- (see qvconf.lua):
--   /etc/bind/named.conf.local             one marked include of ours
--   /etc/bind/named.conf.options           one marked include inside options
--   /etc/bind/quintovale/named.conf        our keys and zones
--   /etc/bind/quintovale/options.conf      the listening addresses
--   /etc/bind/quintovale/keys.conf         TSIG keys and which peer uses which
--   /etc/bind/quintovale/zones/<zone>.conf one zone statement each
--   /etc/bind/quintovale/revision          the configuration revision applied
--   /var/lib/bind/quintovale/<zone>.zone   a primary zone (dynamic: named keeps
--                                          its journal beside it)
--   /var/lib/bind/quintovale/<zone>.sec    a secondary's copy
--   /run/named/named.pid                   whether named runs (none: it is started)
-- Every file is checked with named-checkconf (and a zone with
-- named-checkzone) before named reloads it through rndc with the key under
-- the root; a refused one leaves the last good files in place.
--
-- The host records of a zone change later as dynamic updates signed with
-- the key "Quintovale" (the agent's own client); allow-update names it.

local conf = require("qvconf")

local M = {}

M.lock = "qv-bind"
M.binary = "/usr/sbin/named"

local function etc(p)
    return conf.path("/etc/bind" .. p)
end

local function zoneDir()
    return conf.path("/var/lib/bind/quintovale")
end

local MARK = "// quintovale: written by quintovale, do not change this line"

local ALGORITHMS = { ["hmac-md5"] = true, ["hmac-sha1"] = true, ["hmac-sha256"] = true,
    ["hmac-sha384"] = true, ["hmac-sha512"] = true }

function M.checker()
    return { "/usr/bin/named-checkconf", etc("/named.conf") }
end

local function rndcArgv(args)
    local argv = { "/usr/sbin/rndc", "-k", etc("/rndc.key"), "-s", "127.0.0.1", "-p",
        string.format("%d", conf.port(953)) }
    for _, a in ipairs(args) do
        argv[#argv + 1] = a
    end
    return argv
end

local function rndc(args)
    return conf.check(rndcArgv(args))
end

-- named's PID file where Debian's named.conf.options leaves it.
function M.pidFile()
    return conf.path("/run/named/named.pid")
end

-- named takes the new configuration; a named that does not run is started
-- (conf.start) and reads it then, and a start that fails is the change's
-- failure.
function M.reload()
    local ok, text = rndc({ "reconfig" })
    if not ok then
        if text:find("connection refused", 1, true) and not conf.runningPid(M.pidFile()) then
            return conf.start(M.pidFile(), "named")
        end
        return false, "cannot reload named: " .. text
    end
    return true
end

-- A zone or host name as BIND reads it: labels of letters, digits, '-'
-- and '_', lower case; no quote, blank, slash or line feed can pass.
local function dnsName(value, what, wildcard)
    local ok = type(value) == "string" and #value > 0 and #value <= 253
    if ok then
        local rest = value:gsub("%.$", "")
        if wildcard then
            rest = rest:gsub("^%*%.", "", 1)
            if rest == "*" then
                rest = ""
            end
        end
        ok = rest == "" and wildcard or (rest:match("^[%w_][%w_%-%.]*$") ~= nil and not rest:find("..", 1, true)
            and not rest:find("%.$"))
        for label in rest:gmatch("[^.]+") do
            ok = ok and #label <= 63
        end
    end
    if not ok then
        conf.fail((what or "name") .. " is not a valid DNS name: " .. conf.show(value))
    end
    return (value:gsub("%.$", ""))
end

local function zoneName(value)
    return dnsName(value, "zone"):lower()
end

-- A target name of record data, written as a full name.
local function target(value, what)
    if value == "." or value == "" then
        return "."
    end
    return dnsName(value, what) .. "."
end

local function uint(value, what, max)
    local n = tonumber(value)
    if not n or n < 0 or n > max or n ~= math.floor(n) then
        conf.fail(what .. " is not a number from 0 to " .. string.format("%d", max) .. ": " .. conf.show(value))
    end
    return string.format("%d", n)
end

local function hex(value, what)
    if type(value) ~= "string" or #value == 0 or #value > 4096 or not value:match("^%x+$") or #value % 2 ~= 0 then
        conf.fail(what .. " is not hexadecimal data: " .. conf.show(value))
    end
    return value
end

local function base64(value, what)
    if type(value) ~= "string" or #value == 0 or #value > 8192 or not value:match("^[%w+/]+=*$") then
        conf.fail(what .. " is not Base64 data: " .. conf.show(value))
    end
    return value
end

local function ipAddress(value, what)
    if type(value) ~= "string" or #value > 45 then
        conf.fail(what .. " is not an IP address: " .. conf.show(value))
    end
    local v4 = { value:match("^(%d+)%.(%d+)%.(%d+)%.(%d+)$") }
    if #v4 == 4 then
        for _, o in ipairs(v4) do
            if tonumber(o) > 255 then
                conf.fail(what .. " is not an IP address: " .. conf.show(value))
            end
        end
        return value, 4
    end
    if value:match("^[%x:]+$") and value:find(":", 1, true) then
        return value, 6
    end
    conf.fail(what .. " is not an IP address: " .. conf.show(value))
end

-- TXT text as quoted pieces of at most 255 characters; a piece never ends
-- between a backslash and the character it escapes. Control characters
-- are refused: a line feed would end the record.
local function txt(value)
    if type(value) ~= "string" or #value > 65000 or value:find("%c") then
        conf.fail("TXT text holds a character that is not allowed: " .. conf.show(value))
    end
    local esc = value:gsub("\\", "\\\\"):gsub('"', '\\"')
    local pieces = {}
    local at = 1
    repeat
        local len = math.min(255, #esc - at + 1)
        if at + len <= #esc then
            local i = at
            while i < at + len do
                if esc:sub(i, i) == "\\" then
                    if i == at + len - 1 then
                        len = len - 1
                        break
                    end
                    i = i + 2
                else
                    i = i + 1
                end
            end
        end
        pieces[#pieces + 1] = '"' .. esc:sub(at, at + len - 1) .. '"'
        at = at + len
    until at > #esc
    return table.concat(pieces, " ")
end

local function list(value)
    if value == nil then
        return {}
    end
    if type(value) ~= "table" then
        return { value }
    end
    if value.data ~= nil then
        return { value }
    end
    return value
end

-- NSEC3 parameters: SHA-1, no opt-out flag, named's bound of 150
-- iterations, and a salt of hex digits or "-" for none.
local function nsec3param(value)
    local iterations, salt = (type(value) == "string" and value or ""):match("^1 0 (%d+) (%S+)$")
    local hexSalt = salt and #salt <= 510 and #salt % 2 == 0 and salt:match("^%x+$")
    if not iterations or tonumber(iterations) > 150 or not (salt == "-" or hexSalt) then
        conf.fail("NSEC3 parameters not allowed: " .. conf.show(value))
    end
    return "1 0 " .. tonumber(iterations) .. " " .. salt
end

-- The master-file lines of one host's record set.
local function hostLines(host, set, lines)
    local owner = host == "" and "@" or dnsName(host, "host", true)
    local function add(entry, typ, data)
        local ttl = ""
        if type(entry) == "table" and entry.ttl ~= nil then
            ttl = uint(entry.ttl, "TTL", 2147483647) .. " "
        end
        lines[#lines + 1] = owner .. " " .. ttl .. "IN " .. typ .. " " .. data
    end
    local function dataOf(e)
        return type(e) == "table" and e.data or e
    end
    for _, e in ipairs(list(set.a)) do
        add(e, "A", (ipAddress(dataOf(e), "A record")))
    end
    for _, e in ipairs(list(set.aaaa)) do
        local ip, v = ipAddress(dataOf(e), "AAAA record")
        if v ~= 6 then
            conf.fail("AAAA record is not an IPv6 address: " .. conf.show(ip))
        end
        add(e, "AAAA", ip)
    end
    for _, key in ipairs({ "ns", "ptr" }) do
        for _, e in ipairs(list(set[key])) do
            add(e, key:upper(), target(dataOf(e), key .. " record"))
        end
    end
    if type(set.cname) == "table" then
        add(set.cname, "CNAME", target(set.cname.data, "CNAME record"))
    end
    for _, e in ipairs(list(set.mx)) do
        add(e, "MX", uint(e.prio, "MX priority", 65535) .. " " .. target(e.data, "MX record"))
    end
    for _, e in ipairs(list(set.txt)) do
        add(e, "TXT", txt(dataOf(e)))
    end
    for _, e in ipairs(list(set.srv)) do
        add(e, "SRV", uint(e.prio, "SRV priority", 65535) .. " " .. uint(e.weight, "SRV weight", 65535) .. " "
            .. uint(e.port, "SRV port", 65535) .. " " .. target(e.data, "SRV record"))
    end
    for _, e in ipairs(list(set.tlsa)) do
        add(e, "TLSA", uint(e.usage, "TLSA usage", 255) .. " " .. uint(e.selector, "TLSA selector", 255) .. " "
            .. uint(e.matchtype, "TLSA matching type", 255) .. " " .. hex(e.data, "TLSA data"))
    end
    for _, e in ipairs(list(set.caa)) do
        if type(e.property) ~= "string" or not e.property:match("^%w+$") or #e.property > 15 then
            conf.fail("CAA property is not a tag: " .. conf.show(e.property))
        end
        add(e, "CAA", uint(e.flag, "CAA flag", 255) .. " " .. e.property .. ' "' .. conf.text(e.data, "CAA value") .. '"') -- luacheck: no max line length
    end
    for _, e in ipairs(list(set.sshfp)) do
        add(e, "SSHFP", uint(e.algorithm, "SSHFP algorithm", 255) .. " " .. uint(e.type, "SSHFP type", 255) .. " "
            .. hex(e.data, "SSHFP fingerprint"))
    end
    if set.nsec3param ~= nil then
        -- The chain named builds when it signs the zone: without this
        -- record it would deny names with NSEC, which lists them all.
        if host ~= "" then
            conf.fail("NSEC3 parameters belong to the zone's apex, not to " .. conf.show(host))
        end
        add(set.nsec3param, "NSEC3PARAM", nsec3param(type(set.nsec3param) == "table" and set.nsec3param.data))
    end
end

local function zoneFile(req, zone)
    local email = req.email
    if type(email) ~= "string" or email == "" then
        email = "hostmaster@" .. zone
    end
    local rname
    local lp, dom = email:match("^([^@]+)@(.+)$")
    if lp then
        -- The mailbox is the first label of the SOA's RNAME: a dot in it
        -- is escaped, the other characters a mailbox of the panel may hold
        -- stand as they are in a master file.
        if #lp > 63 or not lp:match("^[%w_%-%+=~&%%%.]+$") or lp:find("..", 1, true) or lp:match("^%.")
            or lp:match("%.$") then
            conf.fail("the zone's e-mail address cannot stand in its SOA record: " .. conf.show(email))
        end
        rname = lp:gsub("%.", "\\.") .. "." .. target(dom, "e-mail domain")
    else
        rname = target(email, "e-mail address")
    end
    local lines = {
        "; Written by quintovale; named keeps this zone's changes in its journal.",
        "$TTL " .. uint(req.rrttl or 3600, "TTL", 2147483647),
        "@ IN SOA " .. target(req.master or ("ns1." .. zone), "primary name server") .. " "
            .. rname .. " ( "
            .. uint(req.serial or 1, "serial", 4294967295) .. " " .. uint(req.refresh or 86400, "refresh", 2147483647) .. " " -- luacheck: no max line length
            .. uint(req.retry or 7200, "retry", 2147483647) .. " " .. uint(req.expire or 3600000, "expire", 2147483647)
            .. " " .. uint(req.minttl or 3600, "minimum TTL", 2147483647) .. " )",
    }
    local rr = req.rr
    if rr ~= nil and type(rr) ~= "table" then
        conf.fail("the zone's records are not a table")
    end
    local hosts = conf.sortedKeys(rr or {})
    for _, host in ipairs(hosts) do
        if type(host) ~= "string" then
            conf.fail("a host name is not a text")
        end
        hostLines(host, rr[host], lines)
    end
    return table.concat(lines, "\n") .. "\n"
end

local function keyName(value, what)
    return dnsName(value, what or "key name")
end

-- The addresses and keys that may transfer a primary zone.
local function transferList(transfer)
    local items = {}
    if type(transfer) == "table" then
        for _, k in ipairs(list(transfer.keys)) do
            items[#items + 1] = 'key "' .. keyName(k) .. '";'
        end
        for _, ip in ipairs(list(transfer.ips)) do
            items[#items + 1] = (ipAddress(ip, "secondary's address")) .. ";"
        end
    end
    if #items == 0 then
        return "none;"
    end
    return table.concat(items, " ")
end

local function zonePath(zone, kind)
    return zoneDir() .. "/" .. zone .. (kind == "master" and ".zone" or ".sec")
end

local function zoneConfPath(zone)
    return etc("/quintovale/zones/" .. zone .. ".conf")
end

local function keyDir(zone)
    return zoneDir() .. "/keys/" .. zone
end

-- The key files of the panel's DNSSEC keys for named's key directory.
-- The private text keeps its "Field: value" lines; the public file is
-- written anew from the key's numbers and its Base64 alone, since named
-- reads it as master-file text.
local function keyFiles(zone, keys)
    local files = {}
    for _, k in ipairs(keys) do
        if type(k) ~= "table" then
            conf.fail("a DNSSEC key is not a table")
        end
        local tag = uint(k.tag, "key tag", 65535)
        local alg = uint(k.algorithm, "key algorithm", 255)
        local flags = uint(k.flags, "key flags", 65535)
        local proto = uint(k.protocol or 3, "key protocol", 255)
        if type(k.private) ~= "string" or #k.private > 16384 then
            conf.fail("the private text of key " .. tag .. " is missing")
        end
        for line in k.private:gmatch("[^\n]+") do
            if not line:match("^[%w%-]+: [%w%+/=%(%)%.%- ]*$") then
                conf.fail("the private text of key " .. tag .. " holds a line that is not allowed: " .. conf.show(line))
            end
        end
        if type(k.public) ~= "string" then
            conf.fail("the public text of key " .. tag .. " is missing")
        end
        local b64 = k.public:match("DNSKEY%s+%d+%s+%d+%s+%d+%s*%(([%w%+/=%s]+)%)")
        for line in k.public:gmatch("[^\n]+") do
            if not b64 and not line:match("^%s*;") then
                b64 = line:match("DNSKEY%s+%d+%s+%d+%s+%d+%s+([%w%+/= ]+)$")
            end
        end
        if not b64 then
            conf.fail("the public text of key " .. tag .. " holds no DNSKEY record")
        end
        b64 = base64((b64:gsub("%s", "")), "the public key of key " .. tag)
        local base = keyDir(zone) .. string.format("/K%s.+%03d+%05d", zone, tonumber(alg), tonumber(tag))
        files[#files + 1] = { path = base .. ".private", content = k.private:gsub("\n?$", "\n"), mode = "0600",
            owner = "bind:bind" }
        files[#files + 1] = { path = base .. ".key", content = zone .. ". IN DNSKEY " .. flags .. " " .. proto .. " "
            .. alg .. " " .. b64 .. "\n", owner = "bind:bind" }
    end
    return files
end

local function signing(req)
    return type(req.dnssec) == "table" and next(req.dnssec) ~= nil
end

local function masterStatement(zone, req)
    local sign = ""
    if signing(req) then
        -- named signs the dynamic zone itself with the keys of its key
        -- directory, and keeps it signed as updates come in.
        sign = "\tkey-directory \"" .. keyDir(zone) .. "\";\n\tauto-dnssec maintain;\n"
    end
    return "zone \"" .. zone .. "\" {\n\ttype primary;\n\tfile \"" .. zonePath(zone, "master") .. "\";\n"
        .. "\tallow-update { key \"Quintovale\"; };\n"
        .. "\tallow-transfer { " .. transferList(req.transfer) .. " };\n"
        .. sign
        .. "\tnotify yes;\n};\n"
end

local function slaveStatement(zone, req)
    local primaries = {}
    for _, ip in ipairs(list(req.masters)) do
        primaries[#primaries + 1] = (ipAddress(ip, "primary's address")) .. " port "
            .. string.format("%d", conf.port(53)) .. ";"
    end
    if #primaries == 0 then
        conf.fail("a secondary zone needs the addresses of its primary")
    end
    return "zone \"" .. zone .. "\" {\n\ttype secondary;\n\tfile \"" .. zonePath(zone, "slave") .. "\";\n"
        .. "\tprimaries { " .. table.concat(primaries, " ") .. " };\n"
        .. "\tallow-transfer { none; };\n};\n"
end

local function indexPath()
    return etc("/quintovale/zones.list")
end

-- The zones of this server, zone -> "master" or "slave".
local function readIndex()
    local index = {}
    for line in (conf.read(indexPath()) or ""):gmatch("[^\n]+") do
        local z, kind = line:match("^(%S+) (%S+)$")
        if z then
            index[z] = kind
        end
    end
    return index
end

local function indexFiles(index)
    local lines, includes = {}, { "// Written by quintovale; changes here are overwritten." }
    for _, z in ipairs(conf.sortedKeys(index)) do
        lines[#lines + 1] = z .. " " .. index[z]
        includes[#includes + 1] = 'include "' .. zoneConfPath(z) .. '";'
    end
    return {
        { path = indexPath(), content = table.concat(lines, "\n") .. (#lines > 0 and "\n" or "") },
        { path = etc("/quintovale/zones.conf"), content = table.concat(includes, "\n") .. "\n" },
    }
end

-- A file with one marked line of ours: the line is added once (inside the
-- block that `after` matches, when given) and replaced later.
local function withMarkedLine(path, line, after)
    local old = conf.read(path) or ""
    local out, placed = {}, false
    for l in (old .. "\n"):gmatch("([^\n]*)\n") do
        if l:find(MARK, 1, true) then
            if not placed then
                out[#out + 1] = line
                placed = true
            end
        else
            out[#out + 1] = l
            if after and not placed and l:match(after) then
                out[#out + 1] = line
                placed = true
            end
        end
    end
    while #out > 0 and out[#out] == "" do
        out[#out] = nil
    end
    if not placed then
        if after then
            conf.fail(path .. " has no block for the line of quintovale")
        end
        out[#out + 1] = line
    end
    return table.concat(out, "\n") .. "\n"
end

local function baseFiles()
    conf.mkdir(etc("/quintovale/zones"))
    conf.mkdir(zoneDir())
    conf.chown(zoneDir(), "bind:bind")
    local files = {
        { path = etc("/named.conf.local"),
          content = withMarkedLine(etc("/named.conf.local"), 'include "' .. etc("/quintovale/named.conf") .. '"; ' .. MARK) }, -- luacheck: no max line length
        { path = etc("/quintovale/named.conf"), content = "// Written by quintovale; changes here are overwritten.\n"
            .. 'include "' .. etc("/quintovale/keys.conf") .. '";\n'
            .. 'include "' .. etc("/quintovale/zones.conf") .. '";\n' },
    }
    for _, p in ipairs({ "/quintovale/keys.conf", "/quintovale/zones.conf", "/quintovale/options.conf" }) do
        if not conf.exists(etc(p)) then
            files[#files + 1] = { path = etc(p), content = "// Written by quintovale.\n" }
        end
    end
    return files
end

local function apply(files, checkers)
    local list2, given = {}, {}
    for _, f in ipairs(files) do
        given[f.path] = true
    end
    -- Each path once: the caller's file replaces a first empty one.
    for _, f in ipairs(baseFiles()) do
        if not given[f.path] then
            list2[#list2 + 1] = f
        end
    end
    for _, f in ipairs(files) do
        list2[#list2 + 1] = f
    end
    return conf.replaceAndReload(M, list2, nil, checkers)
end

-- QV.dns.configure: the addresses named listens on, and the include of
-- our files.
local function configure(req)
    conf.request(req)
    if req.enableDnssecPolicy ~= nil then
        -- named signs with the panel's own keys (auto-dnssec maintain);
        -- detect never reports dnssecPolicy, so a panel that asks is out of
        -- step, and answering true would make it drop the zone-signing keys.
        conf.fail("signing by named's own key policy (dnssec-policy) is not supported by this agent: "
            .. "it signs each zone with the keys the panel sends")
    end
    local addrs = {}
    local seen = {}
    for _, ip in ipairs(list(req.interfaces)) do
        local a, v = ipAddress(ip, "interface")
        if v == 4 and not seen[a] then
            addrs[#addrs + 1] = a .. ";"
            seen[a] = true
        end
    end
    local options = "// Written by quintovale; changes here are overwritten.\n"
    if #addrs > 0 then
        options = options .. "listen-on port " .. string.format("%d", conf.port(53)) .. " { " .. table.concat(addrs, " ") -- luacheck: no max line length
            .. " };\n"
    end
    local files = {
        { path = etc("/named.conf.options"), content = withMarkedLine(etc("/named.conf.options"),
            '\tinclude "' .. etc("/quintovale/options.conf") .. '"; ' .. MARK, "^%s*options%s*{") },
        { path = etc("/quintovale/options.conf"), content = options },
    }
    return conf.configured(M.lock, etc("/quintovale/revision"), req.revision, function()
        return apply(files)
    end)
end

-- updateKeys: every key of this server, and which peer takes which key.
local function updateKeys(req)
    local lines = { "// Written by quintovale; changes here are overwritten." }
    local keys = req.keys
    if keys ~= nil and type(keys) ~= "table" then
        conf.fail("keys is not a table")
    end
    for _, name in ipairs(conf.sortedKeys(keys or {})) do
        local k = keys[name]
        keyName(name)
        if type(k) ~= "table" or not ALGORITHMS[k.algorithm] then
            conf.fail("the key " .. conf.show(name) .. " has no known algorithm")
        end
        lines[#lines + 1] = 'key "' .. name .. '" { algorithm ' .. k.algorithm .. '; secret "'
            .. base64(k.secret, "the secret of " .. name) .. '"; };'
    end
    local servers = req.servers
    if servers ~= nil and type(servers) ~= "table" then
        conf.fail("servers is not a table")
    end
    for _, ip in ipairs(conf.sortedKeys(servers or {})) do
        local name = keyName(servers[ip])
        if not (keys and keys[name]) then
            conf.fail("the peer " .. conf.show(ip) .. " uses the unknown key " .. conf.show(name))
        end
        lines[#lines + 1] = "server " .. (ipAddress(ip, "peer")) .. ' { keys { "' .. name .. '"; }; };'
    end
    return conf.locked(M.lock, function()
        return apply({ { path = etc("/quintovale/keys.conf"), content = table.concat(lines, "\n") .. "\n", mode = "0640", -- luacheck: no max line length
            owner = "root:bind" } })
    end)
end

-- How long an added zone may take to load: named reads a large or signed
-- zone after rndc reconfig has already answered.
M.loadSeconds = 20

-- Waits until named serves the zone: rndc reconfig returns before a new
-- zone is loaded, and a dynamic update sent before then is refused with
-- nothing to send it again. A zone that never loads is the add's failure
-- with what named says of it.
local function awaitLoaded(zone)
    local text = ""
    local tries = math.floor(M.loadSeconds * 10)
    for i = 1, tries do
        local code, out = conf.run(rndcArgv({ "zonestatus", zone }))
        text = out or ""
        -- A loaded zone reports its serial; one still loading or failed
        -- has none (or zonestatus fails outright).
        if code == 0 and text:find("\nserial: %d") then
            return true
        end
        if i < tries then
            QV.exec({ "/bin/sleep", "0.1" })
        end
    end
    -- zonestatus says only "not loaded"; a reload of the zone alone gives
    -- named's own reason (a limit of its options, a file it cannot read),
    -- which the checkers, reading as root without those options, miss.
    local _, again = conf.run(rndcArgv({ "reload", zone }))
    local why = { text ~= "" and text or "no answer from rndc zonestatus" }
    if again and again ~= "" then
        why[#why + 1] = again
    end
    return false, ("named does not serve the zone " .. zone .. " after " .. string.format("%d", M.loadSeconds)
        .. " s: " .. table.concat(why, "; ")):sub(1, 2000)
end

local function addZone(req, update)
    local zone = zoneName(req.zone)
    local kind = req.type == "master" and "master" or "slave"
    if req.type ~= "master" and req.type ~= "slave" then
        conf.fail("the zone type is neither master nor slave: " .. conf.show(req.type))
    end
    return conf.locked(M.lock, function()
        local index = readIndex()
        local statement = kind == "master" and masterStatement(zone, req) or slaveStatement(zone, req)
        local files = {}
        local checkers = {}
        local existing = index[zone]
        if update and not existing then
            conf.fail("the zone " .. zone .. " is not on this server")
        end
        local rewrite = kind == "master" and not update
        if kind == "master" and signing(req) then
            conf.mkdir(keyDir(zone))
            conf.chown(keyDir(zone), "bind:bind")
            conf.chmod(keyDir(zone), "0750")
            local wanted = {}
            for _, f in ipairs(keyFiles(zone, req.dnssec)) do
                files[#files + 1] = f
                wanted[f.path] = true
            end
            -- Keys the panel no longer sends leave the key directory.
            for _, old in ipairs(QV.fs.glob(keyDir(zone) .. "/K*") or {}) do
                if not wanted[old] and (old:match("%.private$") or old:match("%.key$")) then
                    files[#files + 1] = { path = old }
                end
            end
        end
        if rewrite then
            files[#files + 1] = { path = zonePath(zone, "master"), content = zoneFile(req, zone), owner = "bind:bind" }
            checkers[#checkers + 1] = { "/usr/bin/named-checkzone", zone, zonePath(zone, "master"), staged = true }
        end
        files[#files + 1] = { path = zoneConfPath(zone), content = statement }
        index[zone] = kind
        for _, f in ipairs(indexFiles(index)) do
            files[#files + 1] = f
        end
        -- A running dynamic zone is frozen while its file is replaced, and
        -- its journal of the old contents goes with the old file.
        local frozen = rewrite and existing == "master"
        if frozen then
            rndc({ "freeze", zone })
            os.remove(zonePath(zone, "master") .. ".jnl")
        end
        local ok, text = apply(files, checkers)
        if frozen then
            rndc({ "thaw", zone })
        end
        if not ok then
            return false, text
        end
        if existing and existing ~= kind then
            os.remove(zonePath(zone, existing))
        end
        -- Also when the zone was there: an add sent again after one that
        -- named could not load must not pass for served.
        if kind == "master" and not update then
            local loaded, why = awaitLoaded(zone)
            if not loaded then
                return false, why
            end
        end
        if kind == "master" and signing(req) then
            -- The keys take effect at once, not at named's next key check.
            rndc({ "loadkeys", zone })
        end
        return true
    end)
end

local function delZone(req)
    local zone = zoneName(req.zone)
    return conf.locked(M.lock, function()
        local index = readIndex()
        if not index[zone] then
            return true
        end
        local kind = index[zone]
        index[zone] = nil
        local files = { { path = zoneConfPath(zone) } }
        for _, f in ipairs(indexFiles(index)) do
            files[#files + 1] = f
        end
        local ok, text = apply(files)
        if not ok then
            return false, text
        end
        os.remove(zonePath(zone, kind))
        os.remove(zonePath(zone, kind) .. ".jnl")
        return true
    end)
end

-- QV.dns.update: the zone commands and the keys.
local function update(req)
    conf.request(req)
    local cmd = req.cmd
    if cmd == "addZone" then
        return addZone(req, false)
    elseif cmd == "updateZone" then
        return addZone(req, true)
    elseif cmd == "delZone" then
        return delZone(req)
    elseif cmd == "updateKeys" then
        return updateKeys(req)
    end
    conf.fail("unknown DNS command: " .. conf.show(cmd))
end

-- What the agent reports of named (SYSINFO "dnsserver").
local function detect()
    if not QV.fs.is_file(M.binary) then
        return {}
    end
    local found = { type = "bind", config = etc("/named.conf"), features = 1, units = { bind = "named.service" } }
    local code, out = QV.exec({ M.binary, "-v" })
    if code == 0 and out then
        -- The upstream number alone: the panel keeps ten characters, and
        -- Debian adds its package revision and name after it.
        found.binversion = out:match("^BIND ([%d%.]+)")
    end
    found.pkgversion = conf.pkgversion("bind9")
    found.revision = tonumber((conf.read(etc("/quintovale/revision")) or ""):match("^(%d+)")) or 0
    return { found }
end

M.detect = conf.safeDetect(detect)

-- The members of the documents this module reads (see apache_panel.lua's
-- members for the form). The agent's handler copies a configuration's
-- "server" (and "revision", "enableDnssecPolicy" of one carried out) into
-- its answer.
--
-- QV.dns.update is one document for five commands: the zone commands and
-- the keys are read here, a host's change ("updateSubdomain": its key,
-- algorithm, host, TTL and record sets) by the agent's DNS handler, which
-- sends it as a dynamic update. A host change's "data" is a record set as
-- in a zone's "rr", with one more member, "dnskey", which the panel writes
-- only as null: it removes the DNSKEY records an earlier signing left.
local function entries(fields)
    local entry = { data = true, ttl = true }
    for _, f in ipairs(fields or {}) do
        entry[f] = true
    end
    return { ["[]"] = entry }
end
local recordSet = {
    a = entries(), aaaa = entries(), ns = entries(), ptr = entries(), txt = entries(),
    cname = { data = true, ttl = true }, mx = entries({ "prio" }),
    srv = entries({ "prio", "weight", "port" }), tlsa = entries({ "usage", "selector", "matchtype" }),
    caa = entries({ "flag", "property" }), sshfp = entries({ "algorithm", "type" }),
    nsec3param = { data = true },
}
local hostChange = { dnskey = true }
for k, v in pairs(recordSet) do
    hostChange[k] = v
end
M.members = {
    ["QV.dns.configure"] = { server = true, revision = true, interfaces = { ["[]"] = true },
        enableDnssecPolicy = true },
    ["QV.dns.update"] = {
        cmd = true, id = true, zone = true, type = true, masters = { ["[]"] = true },
        transfer = { keys = { ["[]"] = true }, ips = { ["[]"] = true } },
        dnssec = { ["[]"] = { tag = true, flags = true, protocol = true, algorithm = true, private = true,
            public = true } },
        refresh = true, retry = true, expire = true, minttl = true, rrttl = true, email = true, master = true,
        serial = true, rr = { ["*"] = recordSet }, logposMax = true,
        keys = { ["*"] = { secret = true, algorithm = true } }, servers = { ["*"] = true },
        key = true, algorithm = true, host = true, ttl = true, data = hostChange,
    },
}

function M.install(dns)
    dns.configure = function(req) return conf.guard(configure, req) end
    dns.update = function(req) return conf.guard(update, req) end
    dns.detect = M.detect
end

return M
