-- Autoresponders: one Sieve script per mailbox that has one, run by
-- Dovecot's LMTP delivery (Pigeonhole, Debian's dovecot-sieve).
-- Files under the root (see qvconf.lua):
--   /etc/dovecot/quintovale/sieve/<address>.sieve   the mailbox's script
--   <maildir>/sieve-bin/                    what Pigeonhole compiles it to
--                                           (no leading dot: Maildir++ would
--                                           take it for a folder)
-- The scripts lie outside the maildirs: a mailbox's owner reaches its
-- maildir over IMAP, never its delivery rules. The customer's subject and
-- text reach the script as Sieve strings only (RFC 5228 quoting), so that
-- no text of theirs can become a command of the script.

local conf = require("qvconf")

local M = {}

M.PLUGIN = "/usr/lib/dovecot/modules/lib90_sieve_plugin.so"
M.COMPILER = "/usr/bin/sievec"

-- Whether Pigeonhole is installed: without it an autoresponder would be
-- stored and never answer.
function M.installed()
    return QV.fs.is_file(M.PLUGIN) and QV.fs.is_file(M.COMPILER)
end

-- How long an answer to one sender holds (vacation's :days): one answer
-- per sender and day, however many mails they send.
M.DAYS = 1

-- A Sieve quoted string (RFC 5228 2.4.2): backslash and double quote are
-- escaped, line breaks are CRLF. The script requires neither "variables"
-- nor "encoded-character", so "${...}" in a text stays text.
function M.quote(text)
    text = text:gsub("\r\n", "\n"):gsub("\n", "\r\n")
    return '"' .. text:gsub('[\\"]', "\\%0") .. '"'
end

-- The characters of a UTF-8 text, nil when it is not UTF-8 (Lua 5.2 has
-- no utf8 library). Overlong forms and surrogates count as invalid.
local function utf8Length(s)
    local n, i, len = 0, 1, #s
    while i <= len do
        local c = s:byte(i)
        local extra, min
        if c < 0x80 then
            extra, min = 0, 0
        elseif c >= 0xC2 and c <= 0xDF then
            extra, min = 1, 0x80
        elseif c >= 0xE0 and c <= 0xEF then
            extra, min = 2, 0x800
        elseif c >= 0xF0 and c <= 0xF4 then
            extra, min = 3, 0x10000
        else
            return nil
        end
        local cp = c % (2 ^ (6 - extra))
        if extra == 0 then
            cp = c
        end
        for k = 1, extra do
            local b = s:byte(i + k)
            if not b or b < 0x80 or b > 0xBF then
                return nil
            end
            cp = cp * 64 + (b - 0x80)
        end
        if cp < min or cp > 0x10FFFF or (cp >= 0xD800 and cp <= 0xDFFF) then
            return nil
        end
        i = i + extra + 1
        n = n + 1
    end
    return n
end

-- A text a customer chose, checked before it reaches the script: valid
-- UTF-8 within its length, no control character but (in a body) the line
-- break and the tab. A subject holds no line break: it becomes a header.
local function text(value, what, maxChars, multiline)
    if type(value) ~= "string" or value == "" then
        conf.fail("the autoresponder has no " .. what)
    end
    local chars = utf8Length(value)
    if not chars then
        conf.fail("the autoresponder's " .. what .. " is not UTF-8")
    end
    if chars > maxChars then
        conf.fail("the autoresponder's " .. what .. " is longer than " .. string.format("%d", maxChars)
            .. " characters")
    end
    local plain = multiline and value:gsub("\r\n", "\n"):gsub("[\n\t]", " ") or value:gsub("\t", " ")
    if plain:find("[%c\127]") then
        conf.fail("the autoresponder's " .. what .. " holds a control character")
    end
    return value
end

-- The longest line of a mail's body (RFC 5322 2.1.1: 998 characters
-- before the line break). Postfix breaks a longer line where it passes the
-- bound, wherever that is; the answer's text is folded before, at a space.
M.MAX_LINE = 998

-- A body text whose every line fits: a longer line is broken at its last
-- space within the bound (the space becomes the break), or, without one,
-- at the bound itself, never inside a UTF-8 sequence.
function M.fold(body)
    local out = {}
    for line in (body:gsub("\r\n", "\n") .. "\n"):gmatch("([^\n]*)\n") do
        while #line > M.MAX_LINE do
            local cut = line:sub(1, M.MAX_LINE + 1):match("^.*() ")
            if cut and cut > 1 then
                out[#out + 1] = line:sub(1, cut - 1)
                line = line:sub(cut + 1)
            else
                cut = M.MAX_LINE + 1
                while cut > 2 and line:byte(cut) >= 0x80 and line:byte(cut) < 0xC0 do
                    cut = cut - 1
                end
                out[#out + 1] = line:sub(1, cut - 1)
                line = line:sub(cut)
            end
        end
        out[#out + 1] = line
    end
    return table.concat(out, "\n")
end

-- The end of the autoresponder as the panel sends it ("2027-01-31
-- 18:00:00", UTC, or RFC 3339 with "T" and "Z"): its date and time.
local function endOf(value)
    if value == nil or value == "" then
        return nil
    end
    if type(value) == "string" then
        local d, t = value:match("^(%d%d%d%d%-%d%d%-%d%d)[ T](%d%d:%d%d:%d%d)")
        local rest = d and value:sub(20)
        if d and (rest == "" or rest == "Z" or rest:match("^%.%d+Z?$") or rest == "+00:00") then
            return d, t
        end
    end
    conf.fail("the autoresponder's end is not a date: " .. conf.show(value))
end

-- The script of a mailbox with an autoresponder. Vacation itself answers
-- a sender once per period and never to an empty return path; the tests
-- before it also keep it from mailing lists, bulk mail, other machines'
-- automatic answers and the mailbox's own addresses, whatever the
-- Pigeonhole version checks.
function M.script(addresses, req)
    local subject = text(req.autosubject, "subject", 128, false)
    local message = text(req.automessage, "text", 4096, true)
    local day, time = endOf(req.autoreplyend)
    local own = {}
    for i, a in ipairs(addresses) do
        own[i] = M.quote(a)
    end
    local ownList = "[" .. table.concat(own, ", ") .. "]"
    local lines = {
        "# Written by quintovale; changes here are overwritten.",
        'require ["vacation", "envelope", "relational", "date"];',
        'if envelope :is "from" "" { stop; }',
        'if anyof (exists ["list-id", "list-unsubscribe", "list-post"],',
        '          header :is "precedence" ["bulk", "list", "junk"],',
        '          header :matches "auto-submitted" "auto-*",',
        '          envelope :matches "from" ["mailer-daemon@*", "owner-*", "*-request@*"],',
        "          address :is \"from\" " .. ownList .. ",",
        "          envelope :is \"from\" " .. ownList .. ") {",
        "    stop;",
        "}",
    }
    if day then
        lines[#lines + 1] = 'if currentdate :zone "+0000" :value "gt" "date" ' .. M.quote(day) .. " { stop; }"
        lines[#lines + 1] = 'if allof (currentdate :zone "+0000" :is "date" ' .. M.quote(day) .. ","
        lines[#lines + 1] = '          currentdate :zone "+0000" :value "ge" "time" ' .. M.quote(time) .. ") { stop; }"
    end
    lines[#lines + 1] = "vacation :days " .. string.format("%d", M.DAYS) .. " :subject " .. M.quote(subject)
        .. " :addresses " .. ownList
    lines[#lines + 1] = "    " .. M.quote(M.fold(message)) .. ";"
    return table.concat(lines, "\n") .. "\n"
end

-- The directory of the scripts and a mailbox's script in it (named by
-- its address, as Dovecot expands the recipient: %Lu).
function M.dir()
    return conf.path("/etc/dovecot/quintovale/sieve")
end

function M.file(address)
    if address:find("/", 1, true) then
        conf.fail("the address " .. address .. " cannot have an autoresponder: it holds a /")
    end
    return M.dir() .. "/" .. address .. ".sieve"
end

-- The plugin's settings for local.conf: nil without Pigeonhole. A
-- mailbox without a script of its own gets no answer.
function M.settings()
    if not M.installed() then
        return nil
    end
    return {
        "protocol lmtp {",
        "  mail_plugins = $mail_plugins sieve",
        "}",
        "plugin {",
        "  sieve = file:" .. M.dir() .. "/%Lu.sieve;bindir=~/sieve-bin",
        "  sieve_before =",
        "  sieve_after =",
        "}",
    }
end

-- Sieve's own compiler, on the staged script: a script it refuses never
-- takes the place of the last good one.
local function checker(path, config)
    return { "/bin/sh", "-c",
        'out=$(mktemp) || exit 1; "$1" -c "$2" "$3" "$out"; rc=$?; rm -f "$out"; exit $rc',
        "sh", M.COMPILER, config, path, staged = true }
end

-- The files of a mailbox's autoresponder: its script when the request
-- switches it on (autoresponder, autosubject, automessage, autoreplyend),
-- else the removal of its script. `address` is the mailbox's, `aliases`
-- its other addresses; `group` reads the scripts (the mail user's).
function M.files(address, aliases, req, group, config)
    local path = M.file(address)
    if req.autoresponder ~= true then
        if conf.exists(path) then
            return { { path = path } }, {}
        end
        return {}, {}
    end
    if not M.installed() then
        conf.fail("the autoresponder needs Dovecot's Sieve plugin (dovecot-sieve), which is not installed")
    end
    local addresses = { address }
    for _, a in ipairs(aliases or {}) do
        addresses[#addresses + 1] = a
    end
    conf.mkdir(M.dir())
    conf.chown(M.dir(), "root:" .. group)
    conf.chmod(M.dir(), "0750")
    return { { path = path, content = M.script(addresses, req), mode = "0640", owner = "root:" .. group } },
        { checker(path, config) }
end

-- A former address's script goes with it.
function M.forget(address)
    if address:find("/", 1, true) then
        return
    end
    local path = M.dir() .. "/" .. address .. ".sieve"
    if conf.exists(path) then
        local ok, why = conf.replace({ { path = path } }, {})
        if not ok then
            conf.fail(why)
        end
    end
end

return M
