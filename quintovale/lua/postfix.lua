-- Postfix: the SMTP functions of the agent (QV.smtp.*).
-- Files under the root (see qvconf.lua):
--   /etc/postfix/main.cf                  the block between the quintovale markers
--   /etc/postfix/master.cf                the block of the submission and implicit-TLS ports
--   /etc/postfix/quintovale/domains       mail domains delivered here -> hosting contract
--   /etc/postfix/quintovale/mailboxes     addresses with a mailbox -> contract/folder/
--   /etc/postfix/quintovale/aliases       a mailbox's aliases -> the mailbox's address
--   /etc/postfix/quintovale/forwards      forwarding addresses -> targets
--   /etc/postfix/quintovale/senders       sender addresses -> the mailbox logins that may send as them
--   /etc/postfix/quintovale/srs_keep      the server's mail domains, whose senders SRS leaves alone (regexp)
--   /etc/postfix/quintovale/locked        the addresses and domains of locked contracts -> refusal
--   /etc/postfix/quintovale/locked_contracts   the contracts whose mail is locked, one a line
--   /etc/postfix/quintovale/recipient_bcc, sender_bcc   archiving copies
--   /etc/postfix/quintovale/header_checks hiding the submitting client's address
--   /etc/postfix/quintovale/greylist      addresses whose mail postgrey greylists
--   /etc/postfix/quintovale/ssl/smtpd.crt, .key          the server's certificate
--   /etc/postfix/quintovale/revision      the configuration revision last applied
--   /var/spool/postfix/pid/master.pid     whether Postfix runs (it is then reloaded, else started)
-- The maps are hashed with postmap beside their text; mailbox changes that
-- wait for the module's lock together are written in one go (setMailbox).
-- Mail for a mailbox goes over LMTP to Dovecot (dovecot.lua), which keeps
-- the maildir and its quota; SMTP AUTH asks Dovecot too. The sending
-- limits are qvpolicyd's, asked over its policy socket.
--
-- The mailbox request (QV.smtp.addMailbox, editMailbox, deleteMailbox; the
-- first argument is nil): name, domain, old_addr, contract, id, mailbox,
-- aliases, forwards, bccIn, bccOut, autoresponder (see the agent's mailbox
-- commands). Every name that reaches a map is checked first: a space, a
-- line feed or a map's separator in it would add an entry of its own.

local conf = require("qvconf")
local tlsfiles = require("tlsfiles")
local maptext = require("postfix_maps")

local M = {}

M.binary = "/usr/sbin/postfix"
-- Asks the resolver whether it validates (see validatingResolver).
M.DIG = "/usr/bin/dig"
M.lock = "qv-postfix"

local MARK_BEGIN = "# BEGIN quintovale: written by quintovale; changes up to the END line are overwritten."
local MARK_END = "# END quintovale"

local function dir()
    return conf.path("/etc/postfix")
end

local mapPath = maptext.path

local MAPS = { "domains", "mailboxes", "aliases", "forwards", "recipient_bcc", "sender_bcc", "greylist" }
-- The maps written, the senders map made from the others each time.
local WRITTEN = maptext.WRITTEN

-- The restriction class a greylisted address's entry names (see configure).
local GREYLIST = "quintovale_greylist"

function M.queueDir()
    return conf.path("/var/spool/postfix")
end

-- The sockets Postfix talks to, in its queue directory's private part.
-- Postfix names them relative to the queue directory: its daemons run
-- there, and those that Debian's master.cf runs chrooted see nothing else
-- (an absolute path would be looked up inside the jail). Dovecot and
-- qvpolicyd, which make the sockets, take the whole path.
M.AUTH_SOCKET = "private/auth"
M.LMTP_SOCKET = "private/dovecot-lmtp"
M.POLICY_SOCKET = "private/qvpolicyd"

function M.authSocket()
    return M.queueDir() .. "/" .. M.AUTH_SOCKET
end

function M.lmtpSocket()
    return M.queueDir() .. "/" .. M.LMTP_SOCKET
end

function M.policySocket()
    return M.queueDir() .. "/" .. M.POLICY_SOCKET
end

function M.checker()
    return { M.binary, "-c", dir(), "check" }
end

-- A running Postfix rereads its files; one that is not running is started
-- (conf.start; Debian's systemd unit of the default instance is
-- postfix@-, its init script postfix), and a start that fails is the
-- change's failure.
function M.reload()
    local pidFile = M.queueDir() .. "/pid/master.pid"
    if not conf.runningPid(pidFile) then
        return conf.start(pidFile, "postfix", "postfix@-.service")
    end
    local ok, text = conf.check({ M.binary, "-c", dir(), "reload" })
    if not ok then
        -- The PID file of a stopped Postfix stays behind, and its number
        -- may have gone to another process.
        if text:find("not running", 1, true) then
            return conf.start(pidFile, "postfix", "postfix@-.service")
        end
        return false, "cannot reload Postfix: " .. text
    end
    return true
end

local domainContract = maptext.domainContract

-- The contracts whose mail is locked (QV.smtp.editlock), as a set.
local function lockedContractsFile()
    return mapPath("locked_contracts")
end

local function lockedContracts()
    return conf.nameSet(lockedContractsFile())
end

-- What smtpd refuses at RCPT for a locked contract: its mailboxes'
-- addresses and its domains (which hold its aliases, forwards and
-- catch-all), in the access map's own form: a domain key covers the
-- whole domain, an address key that address.
local LOCKED_REPLY = "550 5.2.1 this mailbox is locked"

local function lockedMap(maps)
    local locked, out = lockedContracts(), {}
    if next(locked) == nil then
        return out
    end
    for addr, place in pairs(maps.mailboxes) do
        if locked[place:match("^([^/]+)/")] then
            out[addr] = LOCKED_REPLY
        end
    end
    for d in pairs(maps.domains) do
        if locked[domainContract(maps, d)] then
            out[d] = LOCKED_REPLY
        end
    end
    return out
end

-- Debian's own first main.cf. A Postfix installed with "No configuration"
-- has no main.cf at all (the package's note says to start from this file),
-- and one an administrator emptied holds nothing of theirs: either way the
-- package's defaults are the base the module's block is added to.
M.DEBIAN_MAIN_CF = "/usr/share/postfix/main.cf.debian"

-- main.cf as it is, or that base where it is missing or blank.
local function currentMainCf()
    local text = conf.read(dir() .. "/main.cf")
    if text == nil or not text:find("%S") then
        return conf.read(M.DEBIAN_MAIN_CF) or "", text == nil
    end
    return text, false
end

-- postmap and postfix read main.cf before anything else and stop when it
-- is missing: before its first map the module puts the base in place, so
-- that taking over a Postfix without one does not fail on the maps. The
-- configuration replaced next still goes through the checker.
local function ensureMainCf()
    local text, missing = currentMainCf()
    if not missing then
        return
    end
    conf.mkdir(dir())
    local ok, err = conf.replace({ { path = dir() .. "/main.cf", content = text, mode = "0644" } })
    if not ok then
        conf.fail(err)
    end
end

-- One postmap run hashes every map a change rewrote (a mailbox changes
-- its map and the sender logins' at least).
local function postmapAll(staged)
    local argv = { "/usr/sbin/postmap", "-c", dir() }
    for _, path in ipairs(staged) do
        argv[#argv + 1] = "hash:" .. path
    end
    return argv
end

-- Writes the maps that changed, each with its hashed form made by
-- postmap from the new text: the set takes its places only when postmap
-- took every map, and a refused map leaves every old one in place. A map
-- whose text is the same as the one in place is left alone (a mailbox
-- changes one or two of the six). The senders map follows the whole set
-- (all).
local function writeMaps(maps, all)
    all = all or maps
    maps = setmetatable({ senders = maptext.senderLogins(all), locked = lockedMap(all) }, { __index = maps })
    local files = {}
    local keep = maptext.srsKeepText(all)
    if conf.read(mapPath("srs_keep")) ~= keep then
        files[1] = maptext.file("srs_keep", mapPath("srs_keep"), keep)
    end
    local texts = {}
    for _, name in ipairs(WRITTEN) do
        local map = maps[name]
        local path = mapPath(name)
        if map then
            local text = maptext.render(path, maptext.entries(map, name, all))
            texts[path] = text
            if maptext.current(path) ~= text then
                -- Not known to hold it until the replace put it there.
                maptext.place(path, nil)
                files[#files + 1] = maptext.file(name, path, text, { suffix = ".db",
                    refusal = "postmap refused the map " .. name, batch = postmapAll,
                    command = function(staged) return { "/usr/sbin/postmap", "-c", dir(), "hash:" .. staged } end })
            else
                maptext.place(path, text)
            end
        end
    end
    if #files == 0 then
        return
    end
    ensureMainCf()
    local ok, text = conf.replace(files)
    if not ok then
        conf.fail(text)
    end
    for path, t in pairs(texts) do
        maptext.place(path, t)
    end
end

-- The block of main.cf this module owns, from the last configuration (or
-- the defaults before the first one).
local function block(settings)
    local lines = { MARK_BEGIN }
    for _, kv in ipairs(settings) do
        lines[#lines + 1] = kv[1] .. " = " .. kv[2]
    end
    lines[#lines + 1] = MARK_END
    return table.concat(lines, "\n") .. "\n"
end

-- main.cf with the module's block in place of the old one; the settings
-- the block holds are taken out of the rest of the file, so that no older
-- line of the administrator's overrides them unseen.
local function mainCf(settings)
    local old = currentMainCf()
    local own = {}
    for _, kv in ipairs(settings) do
        own[kv[1]] = true
    end
    local out = {}
    local inBlock, skipping = false, false
    for line in (old .. "\n"):gmatch("([^\n]*)\n") do
        if line == MARK_BEGIN then
            inBlock = true
        elseif inBlock then
            if line == MARK_END then
                inBlock = false
            end
        else
            local key = line:match("^([%w_]+)%s*=")
            if key then
                skipping = own[key] == true
            elseif not line:match("^%s") then
                skipping = false
            end
            -- Continuation lines belong to the setting above them.
            if not skipping then
                out[#out + 1] = line
            end
        end
    end
    while #out > 0 and out[#out] == "" do
        out[#out] = nil
    end
    return table.concat(out, "\n") .. (#out > 0 and "\n\n" or "") .. block(settings)
end

local function boolOf(value, what)
    if value == nil then
        return false
    end
    if type(value) ~= "boolean" then
        conf.fail(what .. " is not true or false: " .. conf.show(value))
    end
    return value
end

local function list(value, what)
    if value == nil then
        return {}
    end
    if type(value) ~= "table" then
        conf.fail(what .. " is not a list")
    end
    for k in pairs(value) do
        if type(k) ~= "number" then
            conf.fail(what .. " is not a list")
        end
    end
    return value
end

local function ipAddress(value, what)
    if type(value) == "string" then
        local a, b, c, d = value:match("^(%d+)%.(%d+)%.(%d+)%.(%d+)$")
        if a and tonumber(a) <= 255 and tonumber(b) <= 255 and tonumber(c) <= 255 and tonumber(d) <= 255 then
            return value
        end
        if value:match("^[%x:]+$") and value:find(":", 1, true) and #value <= 39 then
            return value
        end
    end
    conf.fail(what .. " is not an IP address: " .. conf.show(value))
end

local function tlsBase()
    return conf.path("/etc/postfix/quintovale/ssl/smtpd")
end

local function tlsFiles(req)
    return tlsfiles.filesAt(tlsBase(), req)
end

-- What the maps and the mail road need, whatever the configuration. A
-- login is offered on port 25 only once the server has TLS (tls), and
-- then over TLS only: before, a password would cross in the clear. With
-- logins, a logged-in client sends only as the addresses the senders map
-- gives its login, and a client that did not log in may not use an
-- address that map gives an owner; without them Postfix ignores the rule
-- (and says so for every mail), so it is left out.
local function baseSettings(tls)
    local sender = tls and { "smtpd_sender_restrictions", "reject_sender_login_mismatch" } or nil
    local settings = {
        { "virtual_mailbox_domains", "hash:" .. mapPath("domains") },
        { "virtual_mailbox_maps", "hash:" .. mapPath("mailboxes") },
        { "virtual_alias_maps", "hash:" .. mapPath("forwards") .. ", hash:" .. mapPath("aliases") },
        { "recipient_bcc_maps", "hash:" .. mapPath("recipient_bcc") },
        { "sender_bcc_maps", "hash:" .. mapPath("sender_bcc") },
        { "virtual_transport", "lmtp:unix:" .. M.LMTP_SOCKET },
        { "smtpd_sasl_auth_enable", tls and "yes" or "no" },
        { "smtpd_sasl_type", "dovecot" },
        { "smtpd_sasl_path", M.AUTH_SOCKET },
        { "smtpd_sender_login_maps", "hash:" .. mapPath("senders") },
        -- Relaying is for logged-in senders only.
        { "smtpd_relay_restrictions", "permit_sasl_authenticated, reject_unauth_destination" },
    }
    settings[#settings + 1] = sender
    -- Under a private root (a test's or a developer's) the queue and the
    -- data stay below it as well: the module names its sockets below the
    -- root's queue directory, and a main.cf that names neither would send
    -- Postfix to the host's own.
    if conf.root() ~= "/" then
        settings[#settings + 1] = { "queue_directory", M.queueDir() }
        settings[#settings + 1] = { "data_directory", conf.path("/var/lib/postfix") }
    end
    return settings
end

local function settingsFile()
    return conf.path("/etc/postfix/quintovale/settings")
end

-- The settings of the last configuration, kept so that a mailbox command
-- rewrites the same block.
local function savedSettings()
    local text = conf.read(settingsFile())
    if not text then
        return baseSettings()
    end
    local out = {}
    for line in text:gmatch("[^\n]+") do
        local k, v = line:match("^([%w_]+) = (.*)$")
        if k then
            out[#out + 1] = { k, v }
        end
    end
    return out
end

local function settingsText(settings)
    local lines = {}
    for _, kv in ipairs(settings) do
        lines[#lines + 1] = kv[1] .. " = " .. kv[2]
    end
    return table.concat(lines, "\n") .. "\n"
end

-- Replaces main.cf (and the other files), checks with postfix check and
-- reloads; a refused check keeps the old files.
local function apply(settings, extra, checkers)
    local files = {
        { path = dir() .. "/main.cf", content = mainCf(settings) },
        { path = settingsFile(), content = settingsText(settings) },
    }
    return conf.replaceAndReload(M, files, extra, checkers)
end

-- The recipient check of the locked contracts, asked before anything
-- else may permit the mail.
local function lockCheck()
    return "check_recipient_access hash:" .. mapPath("locked")
end

-- The settings with that check in front of the recipient restrictions:
-- a configuration written before it was there gets it with the first lock.
local function withLockCheck(settings)
    for i, kv in ipairs(settings) do
        if kv[1] == "smtpd_recipient_restrictions" then
            if not kv[2]:find(lockCheck(), 1, true) then
                settings[i] = { kv[1], lockCheck() .. ", " .. kv[2] }
            end
            return settings
        end
    end
    settings[#settings + 1] = { "smtpd_recipient_restrictions", lockCheck() .. ", permit" }
    return settings
end

local function ensureBlock()
    local text = conf.read(dir() .. "/main.cf") or ""
    if not text:find(MARK_BEGIN, 1, true) then
        local ok, err = apply(savedSettings())
        if not ok then
            conf.fail(err)
        end
    end
end

-- The hosting contract's system name and the mailbox's folder number: the
-- maildir's place below /var/mail.
function M.contract(value)
    if type(value) ~= "string" or #value > 64 or not value:match("^[%w_][%w_.-]*$") or value:find("..", 1, true) then
        conf.fail("contract is not a valid name: " .. conf.show(value))
    end
    return value
end

function M.folder(value)
    if type(value) == "number" and value >= 0 and value == math.floor(value) then
        value = string.format("%d", value)
    end
    if type(value) ~= "string" or not value:match("^%d+$") or #value > 10 then
        conf.fail("mailbox folder is not a number: " .. conf.show(value))
    end
    return value
end

-- The checked fields of a mailbox request.
function M.mailboxRequest(req)
    conf.request(req)
    local r = {}
    r.domain = conf.domain(req.domain, "domain")
    r.localpart = conf.localpart(req.name, "mailbox name")
    r.address = r.localpart .. "@" .. r.domain
    r.contract = M.contract(req.contract)
    r.folder = M.folder(req.id)
    if req.old_addr ~= nil and req.old_addr ~= "" then
        r.old = conf.address(req.old_addr, "former address")
    end
    r.mailbox = boolOf(req.mailbox, "mailbox")
    -- A parked address (its host name went) keeps its mail and leaves the
    -- mail configuration: no delivery, no login, no alias or forward.
    if boolOf(req.parking, "parking") then
        r.mailbox = false
        r.aliases, r.forwards = {}, {}
        return r
    end
    if r.mailbox and r.localpart == "*" then
        -- The catch-all only forwards: a maildir for "*" would be no one's.
        conf.fail("the catch-all address of " .. r.domain .. " can only forward")
    end
    r.aliases = {}
    for _, a in ipairs(list(req.aliases, "aliases")) do
        local full
        if type(a) == "string" and a:find("@", 1, true) then
            full = conf.address(a, "alias")
            -- An alias lives in the mailbox's own domain: another domain
            -- may be another customer's.
            if full:match("@(.*)$") ~= r.domain then
                conf.fail("the alias " .. conf.show(a) .. " is not in the domain " .. r.domain)
            end
        else
            full = conf.localpart(a, "alias") .. "@" .. r.domain
        end
        if full ~= r.address then
            r.aliases[#r.aliases + 1] = full
        end
    end
    r.forwards = {}
    local seen = {}
    for _, f in ipairs(list(req.forwards, "forwards")) do
        if type(f) == "string" then
            f = f:gsub("^srs=", "")
        end
        local target = conf.address(f, "forward")
        if target ~= r.address and not seen[target] then
            seen[target] = true
            r.forwards[#r.forwards + 1] = target
        end
    end
    if req.bccIn ~= nil and req.bccIn ~= "" then
        r.bccIn = conf.address(req.bccIn, "inbound archive address")
    end
    if req.bccOut ~= nil and req.bccOut ~= "" then
        r.bccOut = conf.address(req.bccOut, "outbound archive address")
    end
    -- The autoresponder is Dovecot's (sieve.lua), run as it delivers.
    r.greylist = boolOf(req.greylist, "greylist")
    r.spam = require("mailfilter").spamLine(r.address, req.spamfilter)
    return r
end

local function splitTargets(value)
    local out = {}
    for t in (value or ""):gmatch("[^,%s]+") do
        out[#out + 1] = t
    end
    return out
end

-- A forward loop: an address whose forwards lead back to it through other
-- alias or forward entries. Postfix would bounce every mail of such a ring.
local function loopFrom(maps, start)
    local function targets(addr)
        return splitTargets(maps.forwards[addr] or maps.aliases[addr])
    end
    local seen = {}
    local function walk(addr)
        for _, t in ipairs(targets(addr)) do
            if t ~= addr then
                if t == start then
                    return true
                end
                if (maps.forwards[t] or maps.aliases[t]) and not seen[t] then
                    seen[t] = true
                    if walk(t) then
                        return true
                    end
                end
            end
        end
        return false
    end
    return walk(start)
end

local function loadMaps()
    local maps = {}
    for _, name in ipairs(MAPS) do
        maps[name] = maptext.read(name, mapPath(name))
    end
    return maps
end

-- Takes out every entry of an address (and the aliases that lead to it).
local function forget(maps, addr)
    maps.mailboxes[addr] = nil
    maps.aliases[addr] = nil
    maps.forwards[addr] = nil
    maps.recipient_bcc[addr] = nil
    maps.sender_bcc[addr] = nil
    maps.greylist[addr] = nil
    for k, v in pairs(maps.aliases) do
        if v == addr then
            maps.aliases[k] = nil
        end
    end
end

local function domainInUse(maps, domain)
    local suffix = "@" .. domain
    for _, name in ipairs({ "mailboxes", "aliases", "forwards" }) do
        for k in pairs(maps[name]) do
            if k:sub(-#suffix) == suffix then
                return true
            end
        end
    end
    return false
end

-- The hosting contract a mail domain belongs to here, nil when none does
-- ("OK" for a domain the server takes mail for without a mailbox yet).
function M.domainOwner(domain)
    return maptext.read("domains", mapPath("domains"))[domain]
end

-- Runs fn(maps) under the lock; withDomainMaps once the request's domain is free or of
-- its own hosting contract.
local function withMaps(fn)
    return conf.locked(M.lock, function()
        return fn(loadMaps())
    end)
end

local function withDomainMaps(r, fn)
    return withMaps(function(maps)
        local owner = maps.domains[r.domain]
        if owner and owner ~= "OK" and owner ~= r.contract then
            conf.fail("the domain " .. r.domain .. " belongs to another hosting contract")
        end
        return fn(maps)
    end)
end

-- Postfix's address resolver (trivial-rewrite) keeps the mail domains it
-- read for as long as its clients stay connected, which on a busy server is
-- a minute or more, and notices no rebuilt map: mail to a domain that just
-- came would be refused as relaying, mail to one that just went still
-- taken. A change of the domains a mailbox brings or takes along therefore
-- reloads a running Postfix; a stopped one reads the maps when it starts.
local function domainsChanged()
    local pidFile = M.queueDir() .. "/pid/master.pid"
    if not conf.runningPid(pidFile) then
        return true
    end
    local ok, text = conf.check({ M.binary, "-c", dir(), "reload" })
    if not ok and not text:find("not running", 1, true) then
        return false, "cannot reload Postfix: " .. text
    end
    return true
end

-- Whether each domain of the request's address, and of the address it
-- had before, is in the domains map now.
local function presence(maps, r)
    local out = { [r.domain] = maps.domains[r.domain] ~= nil }
    local old = r.old and r.old:match("@(.*)$")
    if old then
        out[old] = maps.domains[old] ~= nil
    end
    return out
end

local function samePresence(maps, before)
    for d, present in pairs(before) do
        if (maps.domains[d] ~= nil) ~= present then
            return false
        end
    end
    return true
end

-- A change of the maps that can be taken back: each entry set through it
-- is noted with the value it had, so that a mailbox of a batch that is
-- refused half-way leaves the maps as the ones before it left them.
local function undoable(maps)
    local undo = {}
    local view = {}
    for _, name in ipairs(MAPS) do
        local map = maps[name]
        view[name] = setmetatable({}, {
            __index = map,
            __newindex = function(_, k, v)
                undo[#undo + 1] = { map, k, map[k] }
                map[k] = v
            end,
            __pairs = function() return next, map, nil end })
    end
    return view, function()
        for i = #undo, 1, -1 do
            local u = undo[i]
            u[1][u[2]] = u[3]
        end
    end
end

-- One mailbox's entries put into the maps (which fails with the reason
-- when the address or a domain is another's).
local function putMailbox(maps, r)
    local owner = maps.domains[r.domain]
    if owner and owner ~= "OK" and owner ~= r.contract then
        conf.fail("the domain " .. r.domain .. " belongs to another hosting contract")
    end
    local place = maps.mailboxes[r.address]
    if place and place ~= r.contract .. "/" .. r.folder .. "/" then
        conf.fail("the address " .. r.address .. " belongs to another mailbox")
    end
    forget(maps, r.address)
    if r.old then
        local oldDomain = r.old:match("@(.*)$")
        if maps.domains[oldDomain] and maps.domains[oldDomain] ~= r.contract and maps.domains[oldDomain] ~= "OK" then -- luacheck: no max line length
            conf.fail("the former address " .. r.old .. " belongs to another hosting contract")
        end
        forget(maps, r.old)
        if not domainInUse(maps, oldDomain) and oldDomain ~= r.domain then
            maps.domains[oldDomain] = nil
        end
    end
    if r.mailbox then
        maps.mailboxes[r.address] = r.contract .. "/" .. r.folder .. "/"
    end
    for _, a in ipairs(r.aliases) do
        if maps.mailboxes[a] or maps.aliases[a] or maps.forwards[a] then
            conf.fail("the alias " .. a .. " is already an address of its own")
        end
        maps.aliases[a] = r.address
    end
    if #r.forwards > 0 then
        local targets = {}
        if r.mailbox then
            targets[1] = r.address
        end
        for _, t in ipairs(r.forwards) do
            targets[#targets + 1] = t
        end
        maps.forwards[r.address] = table.concat(targets, ", ")
        if loopFrom(maps, r.address) then
            conf.fail("the forwards of " .. r.address .. " lead back to it")
        end
    end
    if r.mailbox or #r.forwards > 0 then
        maps.domains[r.domain] = r.contract
    elseif not domainInUse(maps, r.domain) then
        maps.domains[r.domain] = nil
    end
    if r.bccIn then
        maps.recipient_bcc[r.address] = r.bccIn
    end
    if r.bccOut then
        maps.sender_bcc[r.address] = r.bccOut
    end
    -- Postfix looks up a recipient's access entry by its address, its
    -- domain and its local part, never "@domain": a catch-all cannot be
    -- greylisted alone without greylisting its domain's mailboxes too.
    if r.greylist and r.localpart ~= "*" then
        maps.greylist[r.address] = GREYLIST
    end
end

local function failureText(err)
    if type(err) == "table" and err.qvconf then
        return err.qvconf
    end
    return tostring(err)
end

-- The mailboxes of a batch (each {r=, id=}) put into the maps and the
-- maps written once for all of them; each gets its answer (ok, text). A
-- mailbox that is refused leaves the others theirs; when the maps of a
-- batch cannot be written, each mailbox is tried alone, so that one
-- mailbox's fault is no other's.
local function setMailboxes(batch)
    local maps = loadMaps()
    local taken, domains = {}, {}
    for _, item in ipairs(batch) do
        for d, present in pairs(presence(maps, item.r)) do
            if domains[d] == nil then
                domains[d] = present
            end
        end
        local view, undo = undoable(maps)
        local ok, err = pcall(putMailbox, view, item.r)
        if ok then
            taken[#taken + 1] = item
        else
            undo()
            item.answer = { false, failureText(err) }
        end
    end
    if #taken == 0 then
        return
    end
    local written, err = pcall(function()
        ensureBlock()
        writeMaps(maps)
    end)
    if not written then
        if #taken == 1 then
            taken[1].answer = { false, failureText(err) }
        else
            for _, item in ipairs(taken) do
                setMailboxes({ item })
            end
        end
        return
    end
    local spam = {}
    for _, item in ipairs(taken) do
        local r = item.r
        spam[r.address] = r.spam or false
        if r.old and r.old ~= r.address and spam[r.old] == nil then
            spam[r.old] = false
        end
    end
    local filtered, ferr = pcall(require("mailfilter").setSpam, spam)
    -- Postfix's daemons notice a rebuilt indexed map of addresses
    -- themselves and restart before their next client: a reload per
    -- mailbox would only cost time. The resolver's domains do not.
    local answer = { true }
    if not filtered then
        answer = { false, failureText(ferr) }
    elseif not samePresence(maps, domains) then
        answer = { domainsChanged() }
    end
    for _, item in ipairs(taken) do
        item.answer = answer
    end
end

-- Mailbox changes that wait for the module's lock at the same time are
-- put into the maps together: the worker that holds the lock takes every
-- change waiting then (its own among them), writes the maps and runs
-- postmap once for all, and leaves each other worker its answer, which
-- that worker finds when it holds the lock in turn. A thousand mailboxes
-- made in a row thus cost a postmap run per batch, not per mailbox, while
-- each answer still comes only once its mailbox is in the maps.
local WAITING_LOCK = "qv-postfix-waiting"
local waitingId = 0
-- Alive as long as the state, whose address names its changes.
local stateMark = {}

-- The shared lists of the waiting changes and their answers, which the
-- main script makes (the modules fill in what it made).
local function shared()
    return QVS.postfix
end

-- A copy of a value of the shared store as a plain table.
local function plain(value)
    if type(value) ~= "table" and type(value) ~= "userdata" then
        return value
    end
    local out = {}
    for k, v in pairs(value) do
        out[k] = plain(v)
    end
    return out
end

local function setMailbox(_, req)
    local r = M.mailboxRequest(req)
    waitingId = waitingId + 1
    local id = tostring(stateMark):match("0x(%x+)") .. "-" .. waitingId
    conf.locked(WAITING_LOCK, function()
        shared().waiting[id] = r
    end)
    return conf.locked(M.lock, function()
        local batch = {}
        local mine = conf.locked(WAITING_LOCK, function()
            local answer = shared().answers[id]
            if answer ~= nil then
                -- Copied before it goes: a view of a removed table is empty.
                answer = plain(answer)
                shared().answers[id] = nil
                return answer
            end
            local waiting = shared().waiting
            local ids = {}
            for k in pairs(waiting) do
                ids[#ids + 1] = k
            end
            for _, k in ipairs(ids) do
                batch[#batch + 1] = { id = k, r = k == id and r or plain(waiting[k]) }
                waiting[k] = nil
            end
            return nil
        end)
        if mine then
            return mine[1], mine[2]
        end
        -- Its own change is in the batch unless a worker that took it
        -- failed before it left the answer.
        local own
        for _, item in ipairs(batch) do
            if item.id == id then
                own = item
            end
        end
        if not own then
            own = { id = id, r = r }
            batch[#batch + 1] = own
        end
        local done, err = pcall(setMailboxes, batch)
        for _, item in ipairs(batch) do
            if not done then
                item.answer = { false, failureText(err) }
            end
            item.answer = item.answer or { false, "the mailbox was not handled" }
        end
        conf.locked(WAITING_LOCK, function()
            local answers = shared().answers
            for _, item in ipairs(batch) do
                if item ~= own then
                    answers[item.id] = item.answer
                end
            end
        end)
        return own.answer[1], own.answer[2]
    end)
end

local function deleteMailbox(_, req)
    local r = M.mailboxRequest(req)
    return withDomainMaps(r, function(maps)
        local before = presence(maps, r)
        forget(maps, r.address)
        if r.old then
            forget(maps, r.old)
        end
        for _, a in ipairs(r.aliases) do
            if maps.aliases[a] == r.address then
                maps.aliases[a] = nil
            end
        end
        if not domainInUse(maps, r.domain) and maps.domains[r.domain] == r.contract then
            maps.domains[r.domain] = nil
        end
        writeMaps(maps)
        local spam = { [r.address] = false }
        if r.old then
            spam[r.old] = false
        end
        require("mailfilter").setSpam(spam)
        if not samePresence(maps, before) then
            return domainsChanged()
        end
        return true
    end)
end

-- The complete alias and forward map of the server's mail domains: domain
-- -> local part -> targets. Each named domain's entries are replaced.
local function fixAliases(req)
    conf.request(req)
    return withMaps(function(maps)
        local domains = {}
        for domain, members in pairs(req) do
            if domain ~= "server" then
                local d = conf.domain(domain, "domain")
                if type(members) ~= "table" then
                    conf.fail("the aliases of " .. d .. " are not a table")
                end
                domains[d] = members
            end
        end
        -- The map does not tell a mailbox's alias from an address that
        -- forwards to one target: an entry keeps the kind it had, a new one
        -- with one target and no mailbox of its own counts as an alias.
        local wasForward = {}
        for d in pairs(domains) do
            local suffix = "@" .. d
            for _, name in ipairs({ "aliases", "forwards" }) do
                for k in pairs(maps[name]) do
                    if k:sub(-#suffix) == suffix then
                        wasForward[k] = name == "forwards" or nil
                        maps[name][k] = nil
                    end
                end
            end
        end
        for d, members in pairs(domains) do
            for lp, targets in pairs(members) do
                local addr = conf.localpart(lp, "alias") .. "@" .. d
                local out, seen = {}, {}
                for _, t in ipairs(list(targets, "targets of " .. addr)) do
                    if type(t) == "string" then
                        t = t:gsub("^srs=", "")
                    end
                    t = conf.address(t, "target of " .. addr)
                    if not seen[t] then
                        seen[t] = true
                        out[#out + 1] = t
                    end
                end
                -- An entry that names only the address itself changes nothing.
                if #out > 0 and not (#out == 1 and out[1] == addr) then
                    local kind = (#out > 1 or maps.mailboxes[addr] or wasForward[addr]) and "forwards" or "aliases"
                    maps[kind][addr] = table.concat(out, ", ")
                end
            end
        end
        for _, name in ipairs({ "aliases", "forwards" }) do
            for addr in pairs(maps[name]) do
                if loopFrom(maps, addr) then
                    conf.fail("the forwards of " .. addr .. " lead back to it")
                end
            end
        end
        ensureBlock()
        writeMaps({ aliases = maps.aliases, forwards = maps.forwards }, maps)
        return M.reload()
    end)
end

-- Mail domains of subdomains whose mail this server takes (addNoExt) or
-- no longer takes (delNoExt).
local function updateDomain(req)
    conf.request(req)
    return withMaps(function(maps)
        for _, d in ipairs(list(req.addNoExt, "addNoExt")) do
            d = conf.domain(d, "domain")
            maps.domains[d] = maps.domains[d] or "OK"
        end
        for _, d in ipairs(list(req.delNoExt, "delNoExt")) do
            maps.domains[conf.domain(d, "domain")] = nil
        end
        ensureBlock()
        writeMaps({ domains = maps.domains }, maps)
        return M.reload()
    end)
end

-- A contract's mail lock (QV.smtp.editlock): subscription, the contract's
-- name as its mailboxes carry it, and locked, true or false. A locked
-- contract's mailboxes take no mail (refused at RCPT) and their logins,
-- which Dovecot checks for Postfix's SMTP AUTH too, are refused there
-- (dovecot.lua); mailboxes and mail stay as they are.
local function editlock(req)
    conf.request(req)
    local contract = M.contract(req.subscription)
    if type(req.locked) ~= "boolean" then
        conf.fail("locked is not true or false: " .. conf.show(req.locked))
    end
    return withMaps(function(maps)
        conf.setName(lockedContractsFile(), contract, req.locked)
        local settings = savedSettings()
        local before = settingsText(settings)
        settings = withLockCheck(settings)
        writeMaps(maps)
        local text = conf.read(dir() .. "/main.cf") or ""
        if settingsText(settings) ~= before or not text:find(MARK_BEGIN, 1, true) then
            return apply(settings)
        end
        return M.reload()
    end)
end

local function revisionFile()
    return conf.path("/etc/postfix/quintovale/revision")
end

local MASTER_BEGIN = "# BEGIN quintovale: the mail clients' ports; changes up to the END line are overwritten."
-- The block's heading before it also named the submission port; a file
-- written then still ends with such a block, which is replaced alike.
local MASTER_BEGIN_OLD = "# BEGIN quintovale: the implicit-TLS port; changes up to the END line are overwritten."

-- What the agent answers while the server has no certificate: the mail
-- clients' port would take passwords in the clear.
function M.noSubmission()
    return "submission (port " .. string.format("%d", conf.port(587))
        .. ") is not offered: the SMTP service has no TLS certificate"
end

-- The SMTP client's own override of the protocols it connects with: main.cf's
-- inet_protocols also decides what the server listens on, so only the
-- client's entry may leave IPv6 out.
local CLIENT_IPV4 = "  -o inet_protocols=ipv4"

-- The submission service (port 587) as Debian's master.cf has it, but
-- for logged-in clients only: TLS before anything else, passwords only
-- over it, and only a client that logged in may send at all. The
-- recipient restrictions stay main.cf's, so the sending limit's policy
-- check counts these mails as it counts those of the other ports. It runs
-- chrooted as Debian's smtpd does; its sockets are named relative to the
-- queue directory.
local function submissionEntry()
    return string.format("%d", conf.port(587)) .. " inet n - y - - smtpd\n"
        .. "  -o syslog_name=postfix/submission\n"
        .. "  -o smtpd_tls_security_level=encrypt\n"
        .. "  -o smtpd_sasl_auth_enable=yes\n"
        .. "  -o smtpd_tls_auth_only=yes\n"
        .. "  -o smtpd_reject_unlisted_recipient=no\n"
        .. "  -o smtpd_client_restrictions=permit_sasl_authenticated,reject\n"
        .. "  -o milter_macro_daemon_name=ORIGINATING\n"
end

-- master.cf with the module's block (the submission service when the
-- server has TLS, the SMTPS service when it is on as well, or nothing),
-- and the SMTP client limited to IPv4 when outbound IPv6 is off.
local function masterCf(submission, smtps, clientIpv4Only)
    local old = conf.read(dir() .. "/master.cf") or ""
    local out = {}
    local inBlock, inClient = false, false
    for line in (old .. "\n"):gmatch("([^\n]*)\n") do
        if line == MASTER_BEGIN or line == MASTER_BEGIN_OLD then
            inBlock = true
        elseif inBlock then
            if line == MARK_END then
                inBlock = false
            end
        elseif inClient and line:match("^%s") then
            if line ~= CLIENT_IPV4 then
                out[#out + 1] = line
            end
        else
            out[#out + 1] = line
            inClient = line:match("^smtp%s+unix%s") ~= nil
            if inClient and clientIpv4Only then
                out[#out + 1] = CLIENT_IPV4
            end
        end
    end
    while #out > 0 and out[#out] == "" do
        out[#out] = nil
    end
    local text = table.concat(out, "\n") .. "\n"
    if submission or smtps then
        text = text .. MASTER_BEGIN .. "\n"
        if submission then
            text = text .. submissionEntry()
        end
        if smtps then
            -- "wrappermode" in one word: Postfix takes an unknown -o name
            -- without a word and would serve plain SMTP on the port.
            text = text .. string.format("%d", conf.port(465)) .. " inet n - n - - smtpd\n"
                .. "  -o smtpd_tls_wrappermode=yes\n"
                .. "  -o smtpd_sasl_auth_enable=yes\n"
        end
        text = text .. MARK_END .. "\n"
    end
    return text
end

-- The restriction class that asks qvpolicyd.
local SENDING_LIMIT = "quintovale_sending_limit"

-- The addresses the server listens on and sends from, and the largest
-- message it takes.
local function networkSettings(req, set)
    local ips = req.ips
    if ips == nil or ips == 0 then
        set("inet_interfaces", "all")
        set("inet_protocols", "all")
    elseif ips == 1 or ips == 2 then
        set("inet_interfaces", "all")
        set("inet_protocols", ips == 1 and "ipv4" or "ipv6")
    elseif type(ips) == "table" then
        local out = {}
        for _, ip in ipairs(list(ips, "ips")) do
            out[#out + 1] = ipAddress(ip, "inbound address")
        end
        if #out == 0 then
            conf.fail("no inbound address")
        end
        set("inet_interfaces", table.concat(out, ", "))
        set("inet_protocols", "all")
    else
        conf.fail("ips is neither a list nor a mode: " .. conf.show(ips))
    end
    if req.out_ipv4 ~= nil then
        set("smtp_bind_address", ipAddress(req.out_ipv4, "outbound IPv4 address"))
    end
    if req.out_ipv6 ~= nil and req.out_ipv6 ~= "" then
        set("smtp_bind_address6", ipAddress(req.out_ipv6, "outbound IPv6 address"))
    end
    local size = tonumber(req.msgsize or 25)
    if not size or size < 1 or size > 2048 or size ~= math.floor(size) then
        conf.fail("the message size is not a number of megabytes: " .. conf.show(req.msgsize))
    end
    set("message_size_limit", string.format("%d", size * 1024 * 1024))
end

-- What smtpd asks of a recipient: the allow and block lists, the sending
-- limit and greylisting; a locked contract's addresses first of all.
local function restrictionSettings(req, set)
    local restrictions = {}
    for _, zone in ipairs(list(req.dnswl, "dnswl")) do
        restrictions[#restrictions + 1] = "permit_dnswl_client " .. conf.domain(zone, "allow-list zone")
    end
    for _, zone in ipairs(list(req.dnsbl, "dnsbl")) do
        restrictions[#restrictions + 1] = "reject_rbl_client " .. conf.domain(zone, "block-list zone")
    end
    if boolOf(req.limit, "limit") then
        -- Each recipient of a logged-in sender is counted by qvpolicyd,
        -- which answers the limit's refusal itself. Only submissions are
        -- asked about (check_sasl_access looks nothing up for a client
        -- that did not log in), so that inbound mail never waits for the
        -- service; while it cannot be reached its answer is the one it
        -- gives a mailbox without a rule, never Postfix's own 451.
        set(SENDING_LIMIT, "check_policy_service unix:" .. M.POLICY_SOCKET)
        set("smtpd_policy_service_default_action", "DUNNO")
        table.insert(restrictions, 1, "check_sasl_access static:" .. SENDING_LIMIT)
    end
    local classes = {}
    if boolOf(req.limit, "limit") then
        classes[#classes + 1] = SENDING_LIMIT
    end
    if boolOf(req.greylist, "greylist") then
        -- Only the addresses whose mailbox has greylisting on are sent to
        -- postgrey (the greylist map names them); relaying was decided
        -- before, so no one's mail but a local mailbox's is deferred.
        classes[#classes + 1] = GREYLIST
        set(GREYLIST, "check_policy_service " .. require("mailfilter").postgreyService(M.queueDir()))
        restrictions[#restrictions + 1] = "check_recipient_access hash:" .. mapPath("greylist")
    end
    if #classes > 0 then
        set("smtpd_restriction_classes", table.concat(classes, ", "))
    end
    -- A locked contract's addresses are refused before anything else.
    table.insert(restrictions, 1, lockCheck())
    restrictions[#restrictions + 1] = "permit"
    set("smtpd_recipient_restrictions", table.concat(restrictions, ", "))
end

-- The mail filters in their order, and a signer an older agent set up
-- brought up to this version.
local function milterSettings(req, set)
    local milters = {}
    if boolOf(req.antivirus, "antivirus") then
        -- First, so that a mail the scanner refuses is never signed.
        milters[#milters + 1] = require("mailfilter").clamavMilter(M.queueDir())
    end
    if boolOf(req.spamfilter, "spamfilter") then
        milters[#milters + 1] = require("mailfilter").spamMilter(M.queueDir())
    end
    if boolOf(req.dkim, "dkim") then
        -- OpenDKIM signs what the domains' keys cover, for mail that
        -- arrives by SMTP and for what is submitted locally alike; mail
        -- goes on unsigned while the signer is away, never refused.
        milters[#milters + 1] = require("opendkim").milter(M.queueDir())
    end
    -- A signer an older agent configured gets the sender check, whether
    -- the switch is on or not: the report asks for this configuration
    -- until it has it.
    if not require("opendkim").current() then
        local ok, why = require("opendkim").refresh()
        if not ok then
            conf.fail(why)
        end
    end
    if #milters > 0 then
        set("smtpd_milters", table.concat(milters, ", "))
        set("non_smtpd_milters", table.concat(milters, ", "))
        set("milter_default_action", "accept")
        set("milter_mail_macros", require("opendkim").mailMacros(currentMainCf()))
    end
end

-- The server's certificate and how it is offered; true when SMTPS is on.
local function tlsSettings(req, set, extra, checkers, dane)
    local smtps = false
    if boolOf(req.ssl, "ssl") then
        local files, checker = tlsFiles(req)
        for _, f in ipairs(files) do
            extra[#extra + 1] = f
        end
        checkers[#checkers + 1] = checker
        local mode = tonumber(req.sslmode or 1) or 1
        local base = tlsBase()
        set("smtpd_tls_cert_file", base .. ".crt")
        set("smtpd_tls_key_file", base .. ".key")
        set("smtpd_tls_security_level", QV.bits.band(mode, 4) ~= 0 and "encrypt" or "may")
        set("smtpd_tls_auth_only", "yes")
        -- Sending at the DANE level already takes TLS wherever it is offered.
        if not dane then
            set("smtp_tls_security_level", "may")
        end
        if QV.bits.band(mode, 8) ~= 0 then
            set("smtpd_tls_protocols", ">=TLSv1.2")
            set("smtpd_tls_mandatory_protocols", ">=TLSv1.2")
            set("smtpd_tls_ciphers", "high")
            set("smtpd_tls_mandatory_ciphers", "high")
        end
        smtps = QV.bits.band(mode, 2) ~= 0
    end
    return smtps
end

-- The server's whole configuration (QV.smtp.configure).
local function configure(req)
    conf.request(req)
    local settings = baseSettings(boolOf(req.ssl, "ssl"))
    local function set(k, v)
        settings[#settings + 1] = { k, v }
    end
    local hostname
    if req.hostname ~= nil and req.hostname ~= "" then
        hostname = conf.domain(req.hostname, "host name")
        set("myhostname", hostname)
    end
    local dane = boolOf(req.dane, "dane")
    if dane then
        -- Without a resolver that validates, Postfix finds no TLSA record
        -- it may trust and sends as before: DANE on would be a switch that
        -- does nothing, so it is refused with the reason instead.
        local ok, why = M.validatingResolver(hostname)
        if not ok then
            conf.fail("DANE needs a validating DNS resolver: " .. why)
        end
        set("smtp_dns_support_level", "dnssec")
        set("smtp_tls_security_level", "dane")
    end
    local srs = boolOf(req.srs, "srs")
    if srs then
        if not hostname then
            conf.fail("SRS needs the server's host name: forwarded mail is sent as an address of it")
        end
        -- The rewritten senders are addresses of the host name: their
        -- bounces come back to it and are taken, then turned back into
        -- the first sender's address by the reverse table.
        for i, kv in ipairs(settings) do
            if kv[1] == "virtual_mailbox_domains" then
                settings[i] = { kv[1], kv[2] .. ", " .. hostname }
            end
        end
        local srsd = require("postsrsd")
        set("sender_canonical_maps", "regexp:" .. mapPath("srs_keep") .. ", " .. srsd.forwardMap())
        set("sender_canonical_classes", "envelope_sender")
        set("recipient_canonical_maps", srsd.reverseMap())
        set("recipient_canonical_classes", "envelope_recipient, header_recipient")
    end
    networkSettings(req, set)
    -- Archiving copies only while the server offers them: a mailbox's
    -- archive address stays in its map, unused, until it is offered again.
    for _, bcc in ipairs({ { "bccIn", "recipient_bcc_maps" }, { "bccOut", "sender_bcc_maps" } }) do
        if not boolOf(req[bcc[1]], bcc[1]) then
            for i, kv in ipairs(settings) do
                if kv[1] == bcc[2] then
                    table.remove(settings, i)
                    break
                end
            end
        end
    end
    if boolOf(req.subaddr, "subaddr") then
        set("recipient_delimiter", "+")
    end
    local extra, checkers = {}, {}
    if boolOf(req.hideIp, "hideIp") then
        local checks = mapPath("header_checks")
        extra[#extra + 1] = { path = checks, content =
            "# Written by quintovale: the submitting client's address stays out of the mail.\n"
                .. "/^Received:.*with ESMTPSA/ IGNORE\n" }
        set("header_checks", "regexp:" .. checks)
        set("smtpd_sasl_authenticated_header", "no")
    end
    restrictionSettings(req, set)
    milterSettings(req, set)
    local smtps = tlsSettings(req, set, extra, checkers, dane)
    -- The mail clients' port follows the certificate, not the SMTPS
    -- switch: the clients are told of port 587 whenever the server has TLS.
    local submission = boolOf(req.ssl, "ssl")
    extra[#extra + 1] = { path = dir() .. "/master.cf", content = masterCf(submission, smtps, req.out_ipv6 == "") }
    local ok, text = conf.configured(M.lock, revisionFile(), req.revision, function()
        -- Every map main.cf names exists, empty before the first mailbox:
        -- a missing one makes cleanup defer each mail, also ones that no
        -- map concerns.
        writeMaps(loadMaps())
        if srs then
            require("postsrsd").ensure(hostname, dir())
        end
        return apply(settings, extra, checkers)
    end)
    if ok and not submission then
        return true, M.noSubmission()
    end
    return ok, text
end

-- The first name server of the resolver configuration Postfix reads, as
-- the C library takes it (none listed: the local host).
local function resolverAddress()
    local text = conf.read(conf.path("/etc/resolv.conf")) or ""
    for line in text:gmatch("[^\n]+") do
        local address = line:match("^%s*nameserver%s+(%S+)")
        if address then
            return ipAddress(address, "the name server of resolv.conf")
        end
    end
    return "127.0.0.1"
end

-- Whether the resolver answers with validated data (the AD flag) for the
-- mail host's own name or, failing that, the root zone: Postfix trusts a
-- TLSA record only on that flag. True, or false and why not.
function M.validatingResolver(hostname)
    if not QV.fs.is_file(M.DIG) then
        return false, "dig is not installed to ask it"
    end
    local address = resolverAddress()
    local names = { "." }
    if hostname then
        table.insert(names, 1, hostname)
    end
    for _, name in ipairs(names) do
        -- Port 53: resolv.conf names no other, so Postfix asks no other.
        local code, out = QV.exec({ M.DIG, "+dnssec", "+adflag", "+time=2", "+tries=1", "-p", "53",
            "@" .. address, name, "SOA" })
        local flags = code == 0 and out and out:match(";; flags:([^;]*);")
        if flags and (" " .. flags .. " "):find(" ad ", 1, true) then
            return true
        end
    end
    return false, "the name server " .. address .. " gives no validated answers"
end

-- What the agent reports of Postfix (SYSINFO "smtpserver").
local function detect()
    if not QV.fs.is_file(M.binary) then
        return {}
    end
    local found = { type = "postfix", config = dir(), dane = false,
        units = { postfix = "postfix.service", qvlogparse = "qvlogparse.service", qvpolicyd = "qvpolicyd.service" } }
    local code, out = QV.exec({ "/usr/sbin/postconf", "-d", "-h", "mail_version" })
    if code == 0 and out then
        found.binversion = out:match("^(%S+)")
        -- The DANE client came with Postfix 2.11.
        local major, minor = (found.binversion or ""):match("^(%d+)%.(%d+)")
        found.dane = major ~= nil and (tonumber(major) > 2 or (tonumber(major) == 2 and tonumber(minor) >= 11))
    end
    found.pkgversion = conf.pkgversion("postfix")
    -- The DKIM signer the panel may switch on for this server.
    local dkim = require("opendkim").version()
    if dkim then
        found.dkim = dkim
        found.units.dkim = "opendkim.service"
    end
    local filters = require("mailfilter").detect()
    found.clamav = filters.clamav
    found.postgrey = filters.postgrey
    found.spamassassin = filters.spamassassin
    if found.spamassassin then
        found.units.spamassassin = "spamd.service"
        found.units.qvsam = "qvsam.service"
    end
    if found.clamav then
        found.units.clamav = "clamav-daemon.service"
        found.units["clamav-milter"] = "clamav-milter.service"
    end
    if found.postgrey then
        found.units.postgrey = "postgrey.service"
    end
    -- The sender rewriting the panel may switch on.
    local srs = require("postsrsd").version()
    if srs then
        found.srs = srs
        found.units.srs = "postsrsd.service"
    end
    found.revision = tonumber((conf.read(revisionFile()) or ""):match("^(%d+)")) or 0
    -- A configuration an older agent wrote lets a mailbox send as any
    -- address: reported as none, the panel sends the whole one again.
    if not (conf.read(settingsFile()) or ""):find("\nsmtpd_sender_login_maps = ", 1, true) then
        found.revision = 0
    end
    -- So does a signer without this version's sender check: the
    -- configuration sent again writes it.
    if dkim and not require("opendkim").current() then
        found.revision = 0
    end
    return { found }
end

M.detect = conf.safeDetect(detect)

-- What of the panel's documents this module reads (see apache_panel.lua's
-- members for the form). A mailbox's password, quota and autoresponder are
-- Dovecot's (dovecot.lua); the agent's handler names the side it calls in
-- "server" and copies "server" and "revision" of a configuration into its
-- answer. A mailbox document names its whole set of aliases and forwards:
-- those it no longer names go with it.
local function mailboxMembers(extra)
    local out = {
        name = true, domain = true, contract = true, id = true, old_addr = true, mailbox = true, aliases = true,
        forwards = true, bccIn = true, bccOut = true, greylist = true,
        spamfilter = { warn = true, reject = true, subjprefix = true, blacklist = true, whitelist = true },
    }
    for k, v in pairs(extra) do
        out[k] = v
    end
    return out
end
M.members = {
    ["QV.mail.add"] = mailboxMembers({}),
    -- A parked address is changed, never made.
    ["QV.mail.edit"] = mailboxMembers({ parking = true }),
    ["QV.mail.delete"] = { name = true, domain = true, contract = true, id = true, old_addr = true, aliases = true },
    ["QV.mail.editlock"] = { subscription = true, locked = true },
    ["QV.mail.updateDomain"] = { addNoExt = true, delNoExt = true },
    ["QV.smtp.configure"] = {
        server = true, revision = true, hostname = true, ssl = true, ssl_key = true, ssl_crt = true, ssl_ca = true,
        sslmode = true, ips = true, out_ipv4 = true, out_ipv6 = true, hideIp = true, msgsize = true,
        antivirus = true, spamfilter = true, greylist = true, dnsbl = true, dnswl = true, dkim = true, srs = true,
        dane = true, limit = true, subaddr = true, bccIn = true, bccOut = true,
    },
    ["QV.smtp.updateSSL"] = { ssl_key = true, ssl_crt = true, ssl_ca = true },
    -- Domain -> local part -> its targets.
    ["QV.smtp.fixAliases"] = { ["*"] = { ["*"] = true } },
}

function M.install(smtp)
    smtp.addMailbox = function(...) return conf.guard(setMailbox, ...) end
    smtp.editMailbox = smtp.addMailbox
    smtp.deleteMailbox = function(...) return conf.guard(deleteMailbox, ...) end
    smtp.fixAliases = function(req) return conf.guard(fixAliases, req) end
    smtp.updateDomain = function(req) return conf.guard(updateDomain, req) end
    smtp.configure = function(req) return conf.guard(configure, req) end
    smtp.editlock = function(req) return conf.guard(editlock, req) end
    smtp.updateSSL = function(req) return conf.guard(conf.updateTls, M, tlsFiles, req) end
    smtp.detect = M.detect
end

return M
