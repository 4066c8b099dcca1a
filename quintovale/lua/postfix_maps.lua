-- The text of the SMTP module's maps (postfix.lua): what a file holds
-- read back into the module's entries, and the text a map's entries make,
-- rendered from this state's last rendering of the same file; and the
-- maps that follow from the others (who may send as which address, the
-- senders the rewriting keeps).

local conf = require("qvconf")

local M = {}

-- Where the module's maps live. Here, not in postfix.lua, because
-- OpenDKIM's sender check reads the senders map too and must not load
-- the SMTP module that loads it.
function M.path(name)
    return conf.path("/etc/postfix/quintovale/" .. name)
end

-- Who owns which address as a sender.
function M.sendersPath()
    return M.path("senders")
end

-- The maps the SMTP module writes (postfix.lua), the senders and locked
-- ones made from the others each time.
M.WRITTEN = { "domains", "mailboxes", "aliases", "forwards", "recipient_bcc", "sender_bcc", "greylist",
    "senders", "locked" }

-- Whose the maps are: every tenant's addresses, forwards and archive
-- addresses, so no web space's shell, cron job or CGI may read them.
-- Postfix's daemons read the hashed ".db" as the postfix user (proxymap,
-- trivial-rewrite and cleanup run as that user, in the chroot too), and
-- cleanup the regexp maps; postmap reads the text as root. The senders
-- map's text is read by OpenDKIM's sender check as well, which runs as
-- the opendkim user: that text is the signer's group's, its ".db"
-- Postfix's.
M.MAP_MODE = "0640"

local function groupOwner(group)
    return QV.sys.group_exists(group) and ("root:" .. group) or "root:root"
end

function M.owner(name)
    if name == "senders" and QV.sys.group_exists("opendkim") then
        return "root:opendkim"
    end
    return groupOwner("postfix")
end

-- The map file's entry for conf.replace, with its hashed form (a
-- companion made by `companion`) Postfix's.
function M.file(name, path, content, companion)
    if companion then
        companion.mode, companion.owner = M.MAP_MODE, groupOwner("postfix")
    end
    return { path = path, content = content, mode = M.MAP_MODE, owner = M.owner(name), companion = companion }
end

-- Maps an earlier version wrote for anyone to read are given their owner
-- and mode (the text and its ".db"), whether or not their text changes:
-- a step of every start of the agent (quintovale.lua).
function M.secure()
    local names = { "srs_keep", "spamfilter" }
    for _, name in ipairs(M.WRITTEN) do
        names[#names + 1] = name
    end
    for _, name in ipairs(names) do
        local path = M.path(name)
        for _, f in ipairs({ { path, M.owner(name) }, { path .. ".db", groupOwner("postfix") } }) do
            if QV.fs.is_file(f[1]) and not QV.fs.is_symlink(f[1]) then
                conf.chown(f[1], f[2])
                conf.chmod(f[1], M.MAP_MODE)
            end
        end
    end
end

-- The domain's catch-all: the local part "*" of the panel. Postfix's key
-- for it in an alias map is "@domain", tried after every table's entry of
-- the full address; the literal "*@domain" would catch nothing.
local CATCHALL_MAPS = { aliases = true, forwards = true }

function M.catchallDomain(addr)
    return addr:match("^%*@(.+)$")
end

-- An entry of a map's file in the form the module keeps: a catch-all
-- under "*@domain", and none for the entries M.entries adds for the
-- mailboxes of a catch-all's domain (nil).
local function keptKey(name, k, v)
    if CATCHALL_MAPS[name] then
        if k:find("^@") then
            return "*" .. k
        elseif k == v then
            return nil
        end
    end
    return k
end

-- What this state last rendered of each map file (by path): the entries
-- as the file holds them, their keys in order and the line of each key.
-- A change renders a map from the one before it, so that one mailbox
-- more costs a few entries' work, not a sort and a parse of every
-- mailbox of the host: with a thousand mailboxes the thousandth one's
-- maps cost the agent a thousand times the first's. The entries are this
-- state's own copy; callers get copies of them, never the tables here.
local rendered = {}
-- The text each rendering last put in place (by path), while the file is
-- known to hold it: a file that still holds that text is read from the
-- rendering instead of parsed. Another worker's state (or a hand) that
-- changes the file changes its text, which is then parsed.
local placed = {}

local MAP_HEADER = "# Written by quintovale; changes here are overwritten."

-- A map's entries from the text of its file at `path`, "key value"
-- lines, in the form keptKey gives them.
function M.read(name, path)
    local text = conf.read(path)
    local map = {}
    if text and placed[path] == text then
        for k, v in pairs(rendered[path].entries) do
            local kept = keptKey(name, k, v)
            if kept then
                map[kept] = v
            end
        end
        return map
    end
    if text then
        for line in text:gmatch("[^\n]+") do
            local k, v = line:match("^([^#%s]%S*)%s+(.+)$")
            k = k and keptKey(name, k, v)
            if k then
                map[k] = v
            end
        end
    end
    return map
end

-- A map's entries as its file holds them. In a domain with a catch-all,
-- every mailbox that no alias or forward entry names also gets an entry
-- of its own address in the forwards map: Postfix rewrites every
-- recipient through the alias maps, again after each rewrite, and without
-- that entry the domain's "@domain" would take the mailbox's mail too.
-- Such an entry (a key that maps to itself, which nothing else writes) is
-- made here only and is left out again when the map is read.
function M.entries(map, name, maps)
    if not CATCHALL_MAPS[name] then
        return map
    end
    local out = {}
    for k, v in pairs(map) do
        local d = M.catchallDomain(k)
        out[d and ("@" .. d) or k] = v
    end
    if name == "forwards" and maps and maps.mailboxes then
        local aliases = maps.aliases or {}
        local catchall = {}
        for _, m in ipairs({ aliases, map }) do
            for k in pairs(m) do
                local d = M.catchallDomain(k)
                if d then
                    catchall[d] = true
                end
            end
        end
        if next(catchall) ~= nil then
            for addr in pairs(maps.mailboxes) do
                if catchall[addr:match("@(.*)$")] and not out[addr] and not aliases[addr] then
                    out[addr] = addr
                end
            end
        end
    end
    return out
end

-- The first place in the sorted keys that is not before k.
local function keyPlace(keys, k)
    local lo, hi = 1, #keys + 1
    while lo < hi do
        local mid = math.floor((lo + hi) / 2)
        if keys[mid] < k then
            lo = mid + 1
        else
            hi = mid
        end
    end
    return lo
end

-- A map file's text: "key value" lines, keys in order, from the entries
-- the file is to hold, made from this state's last rendering of the same
-- file by the entries that differ (the first rendering sorts them all).
function M.render(path, out)
    local r = rendered[path]
    if not r or next(r.entries) == nil then
        r = { entries = {}, keys = conf.sortedKeys(out), lines = {} }
        for i, k in ipairs(r.keys) do
            r.entries[k] = out[k]
            r.lines[i] = k .. " " .. out[k]
        end
        rendered[path] = r
    else
        local entries, keys, lines = r.entries, r.keys, r.lines
        for k, v in pairs(entries) do
            if out[k] ~= v then
                local i = keyPlace(keys, k)
                table.remove(keys, i)
                table.remove(lines, i)
                entries[k] = nil
            end
        end
        for k, v in pairs(out) do
            if entries[k] == nil then
                local i = keyPlace(keys, k)
                table.insert(keys, i, k)
                table.insert(lines, i, k .. " " .. v)
                entries[k] = v
            end
        end
    end
    if #r.lines == 0 then
        return MAP_HEADER .. "\n"
    end
    return MAP_HEADER .. "\n" .. table.concat(r.lines, "\n") .. "\n"
end

-- The text a map file holds now, or nil when there is none (or no hashed
-- form beside it, which postmap must then make).
function M.current(path)
    if not QV.fs.is_file(path .. ".db") then
        return nil
    end
    return conf.read(path)
end

-- The text now in place at `path`, as the last rendering made it (nil
-- when the file is not known to hold it, as while it is being replaced).
function M.place(path, text)
    placed[path] = text
end

-- The hosting contract of a mail domain: its owner in the domains map, or
-- for a domain taken without a mailbox ("OK") the contract of its mailboxes.
function M.domainContract(maps, domain)
    local owner = maps.domains[domain]
    if owner and owner ~= "OK" then
        return owner
    end
    local suffix = "@" .. domain
    for addr, place in pairs(maps.mailboxes) do
        if addr:sub(-#suffix) == suffix then
            return place:match("^([^/]+)/")
        end
    end
    return nil
end

-- Who may send as which address (Postfix's smtpd_sender_login_maps, with
-- reject_sender_login_mismatch): a mailbox as its own address and its
-- aliases; an address that only forwards, and a domain's catch-all (key
-- "@domain"), belongs to its contract, so every mailbox of that contract
-- may use it. An alias that leads to another contract's mailbox gives
-- that mailbox nothing. A sender no entry names is refused to every login.
function M.senderLogins(maps)
    -- Each contract's logins in order, made only when an address that is
    -- no mailbox needs them: a host of mailboxes alone sorts none of them.
    local logins
    local function loginsOf(c)
        if not logins then
            logins = {}
            for addr, place in pairs(maps.mailboxes) do
                local owner = place:match("^([^/]+)/")
                logins[owner] = logins[owner] or {}
                logins[owner][#logins[owner] + 1] = addr
            end
            for owner, names in pairs(logins) do
                table.sort(names)
                logins[owner] = table.concat(names, ", ")
            end
        end
        return logins[c]
    end
    local out, contracts = {}, {}
    -- Once per domain: a domain taken without a mailbox is looked up in
    -- the whole mailbox map.
    local function contractOf(addr)
        local d = addr:match("@(.*)$")
        if contracts[d] == nil then
            contracts[d] = M.domainContract(maps, d) or false
        end
        return contracts[d] or nil
    end
    local function contractOwns(addr)
        local c = contractOf(addr)
        return c and loginsOf(c)
    end
    local function key(addr)
        local d = M.catchallDomain(addr)
        return d and ("@" .. d) or addr
    end
    for _, name in ipairs({ "aliases", "forwards" }) do
        for addr, target in pairs(maps[name]) do
            if not maps.mailboxes[addr] then
                local c = contractOf(addr)
                local place = name == "aliases" and maps.mailboxes[target]
                out[key(addr)] = (place and c and place:match("^([^/]+)/") == c) and target or contractOwns(addr)
            end
        end
    end
    for addr in pairs(maps.mailboxes) do
        out[addr] = addr
    end
    return out
end

-- The server's own mail domains, each sender of them mapped to itself
-- before the sender rewriting is asked: a mailbox's own mail keeps its
-- sender, and with it its DKIM and SPF. A regular expression table, as
-- Postfix asks each table for the whole address before it tries the
-- "@domain" form in any (a hash table's "@domain" would come too late).
-- A domain is letters, digits, hyphens and dots (conf.domain): only the
-- dots need escaping.
function M.srsKeepText(maps)
    local lines = { "# Written by quintovale; changes here are overwritten." }
    for _, d in ipairs(conf.sortedKeys(maps.domains)) do
        lines[#lines + 1] = "/^(.+@" .. d:gsub("%.", "\\.") .. ")$/ ${1}"
    end
    return table.concat(lines, "\n") .. "\n"
end

return M
