-- The script OpenDKIM runs for each mail once its header is in
-- (SetupPolicyScript, see opendkim.lua): a client that logged in to
-- Postfix sends only as the addresses its login owns, judged by what a
-- reader sees. Postfix's reject_sender_login_mismatch judges the envelope
-- sender alone, and not the null one; OpenDKIM signs a mail with the null
-- sender for the domain of its From header. So every address of every
-- From, Sender, Resent-From and Resent-Sender field must be one the
-- senders map (postfix.lua, the one record of which login owns which
-- address) gives the login, or the mail is refused before it is signed:
-- Postfix answers "550 5.7.1". A field that cannot be read for sure is
-- refused as well, and so is one where an "@", in quotes and comments
-- too, is followed by a dotted name none of its checked addresses has: no
-- reading of the field, ours or the signer's or a reader's, may find
-- another tenant's domain in a mail we let through. A From field OpenDKIM
-- itself cannot read never reaches the script, and is signed for no one.
-- An "@" or a dot a reader shows is judged as the plain one: in an
-- RFC 2047 encoded word (decoded in the charsets whose bytes the check
-- can read; another charset is a field it cannot read for sure) and in
-- the full-width and small forms of either. Mail no login carried is not
-- judged here: OpenDKIM signs none of it (MacroList auth_type). A mail
-- OpenDKIM takes for a logged-in client's ({auth_type} there) whose login
-- ({auth_authen}) Postfix did not hand over cannot be judged: it is
-- refused, whatever main.cf's milter_mail_macros says.
--
-- OpenDKIM runs the script in Lua 5.3 with its own functions (odkim.*,
-- opendkim-lua(3)) and the message's handle in the global ctx; it also
-- runs it once when it loads its configuration, where odkim's functions
-- answer their own names: every loop below is bounded.

local M = {}

local SCRIPT = [==[
-- Written by quintovale; changes here are overwritten.
local SENDERS = @SENDERS@
local FIELDS = { "From", "Sender", "Resent-From", "Resent-Sender" }
-- More instances of one field than any mail has: refused.
local MAX_INSTANCES = 16

-- The tokens of an address field (RFC 5322 3.4): quoted strings, atoms
-- and specials; comments dropped. nil for anything else (a domain
-- literal, an unclosed quote or comment, a control character).
local function tokens(s)
    local out, i, n = {}, 1, #s
    while i <= n do
        local c = s:sub(i, i)
        if c:match("^[ \t\r\n]$") then
            i = i + 1
        elseif c == '"' then
            local buf, j = {}, i + 1
            while true do
                if j > n then
                    return nil
                end
                local d = s:sub(j, j)
                if d == "\\" then
                    buf[#buf + 1] = s:sub(j + 1, j + 1)
                    j = j + 2
                elseif d == '"' then
                    break
                elseif d == "\r" or d == "\n" then
                    j = j + 1
                else
                    buf[#buf + 1] = d
                    j = j + 1
                end
            end
            out[#out + 1] = { kind = "word", text = table.concat(buf), quoted = true }
            i = j + 1
        elseif c == "(" then
            local depth, j = 1, i + 1
            while depth > 0 do
                if j > n then
                    return nil
                end
                local d = s:sub(j, j)
                if d == "\\" then
                    j = j + 1
                elseif d == "(" then
                    depth = depth + 1
                elseif d == ")" then
                    depth = depth - 1
                end
                j = j + 1
            end
            i = j
        elseif c:match('^[<>@,;:%.]$') then
            out[#out + 1] = { kind = c }
            i = i + 1
        elseif c:match('^[%)%[%]\\%c]$') then
            return nil
        else
            local j = i
            while j <= n and not s:sub(j, j):match('^[ \t\r\n"%(%)<>@,;:%.%[%]\\%c]$') do
                j = j + 1
            end
            out[#out + 1] = { kind = "word", text = s:sub(i, j - 1) }
            i = j
        end
    end
    return out
end

-- Words joined by dots, from t[a] to t[b]; a domain may end in one dot.
local function dotted(t, a, b, quotedOk, trailingDot)
    local parts, wantWord = {}, true
    for k = a, b do
        local tk = t[k]
        if wantWord and tk.kind == "word" and (quotedOk or not tk.quoted) then
            parts[#parts + 1] = tk.text
            wantWord = false
        elseif not wantWord and tk.kind == "." then
            wantWord = true
        else
            return nil
        end
    end
    if #parts == 0 or (wantWord and not trailingDot) then
        return nil
    end
    return table.concat(parts, ".")
end

-- The address of t[a] .. t[b] (local-part "@" domain), in lower case and
-- without a domain's trailing dot.
local function addrSpec(t, a, b)
    local at
    for k = a, b do
        if t[k].kind == "@" then
            if at then
                return nil
            end
            at = k
        end
    end
    if not at or at == a or at == b then
        return nil
    end
    local l = dotted(t, a, at - 1, true, false)
    local d = dotted(t, at + 1, b, false, true)
    if not l or not d or d == "" then
        return nil
    end
    return (l .. "@" .. d):lower()
end

-- One mailbox: an address alone, or a display name and "<" address ">".
local function mailbox(t)
    local open
    for k, tk in ipairs(t) do
        if tk.kind == "<" then
            open = k
            break
        end
    end
    if not open then
        return addrSpec(t, 1, #t)
    end
    for k = 1, open - 1 do
        if t[k].kind ~= "word" and t[k].kind ~= "." then
            return nil
        end
    end
    if t[#t].kind ~= ">" then
        return nil
    end
    for k = open + 1, #t - 1 do
        if t[k].kind == "<" or t[k].kind == ">" or t[k].kind == ":" or t[k].kind == "," then
            return nil
        end
    end
    return addrSpec(t, open + 1, #t - 1)
end

-- The addresses of an address list with groups, or nil.
local function addresses(value)
    local t = tokens(value)
    if not t then
        return nil
    end
    local list, cur, angle, group = {}, {}, false, false
    local function finish()
        if #cur > 0 then
            local a = mailbox(cur)
            if not a then
                return false
            end
            list[#list + 1] = a
            cur = {}
        end
        return true
    end
    for _, tk in ipairs(t) do
        if not angle and tk.kind == "," then
            if not finish() then
                return nil
            end
        elseif not angle and tk.kind == ":" then
            for _, w in ipairs(cur) do
                if w.kind ~= "word" and w.kind ~= "." then
                    return nil
                end
            end
            if group or #cur == 0 then
                return nil
            end
            cur, group = {}, true
        elseif not angle and tk.kind == ";" then
            if not group or not finish() then
                return nil
            end
            group = false
        else
            if tk.kind == "<" then
                angle = true
            elseif tk.kind == ">" then
                if not angle then
                    return nil
                end
                angle = false
            end
            cur[#cur + 1] = tk
        end
    end
    if angle or group or not finish() then
        return nil
    end
    return list
end

-- The forms of "@" and "." a reader may show as those (UTF-8): the
-- full-width and small commercial at, the full-width, small, halfwidth
-- ideographic and ideographic full stops and the one dot leader. Other
-- full-width characters become their ASCII ones.
local LOOKALIKES = {
    ["\239\188\160"] = "@", ["\239\185\171"] = "@",
    ["\239\188\142"] = ".", ["\239\185\146"] = ".", ["\239\189\161"] = ".", ["\227\128\130"] = ".",
    ["\226\128\164"] = ".",
}

local function plainForms(text)
    return (text:gsub("[\226\227\239][\128-\191][\128-\191]", function(c)
        local known = LOOKALIKES[c]
        if known then
            return known
        end
        local b1, b2, b3 = c:byte(1, 3)
        -- U+FF01 .. U+FF5E: EF BC 81 .. EF BD 9E.
        local cp = (b1 - 224) * 4096 + (b2 - 128) * 64 + (b3 - 128)
        if cp >= 0xFF01 and cp <= 0xFF5E then
            return string.char(cp - 0xFEE0)
        end
        return c
    end))
end

local B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"

local function base64(text)
    local bits, n, out = 0, 0, {}
    for c in text:gmatch("[^=]") do
        local v = B64:find(c, 1, true)
        if not v then
            return nil
        end
        bits, n = bits * 64 + (v - 1), n + 6
        if n >= 8 then
            n = n - 8
            out[#out + 1] = string.char(math.floor(bits / 2 ^ n))
            bits = math.floor(bits % 2 ^ n)
        end
    end
    return table.concat(out)
end

-- ISO-2022-JP's two-byte part: the JIS rows of "@", the full stops and
-- the full-width Latin letters and digits, each as ASCII; anything else
-- there, and the halfwidth katakana's ideographic full stop, as what it
-- is not: "?" (or ".").
local function iso2022jp(text)
    local out, i, n, wide, kana = {}, 1, #text, false, false
    while i <= n do
        local c = text:sub(i, i)
        if c == "\27" then
            local seq = text:sub(i + 1, i + 2)
            wide = seq == "$B" or seq == "$@"
            kana = seq == "(I"
            i = i + 3
        elseif wide and i < n then
            local a, b = text:byte(i, i + 1)
            if a == 0x21 and b == 0x77 then
                out[#out + 1] = "@"
            elseif a == 0x21 and (b == 0x25 or b == 0x23) then
                out[#out + 1] = "."
            elseif a == 0x23 then
                out[#out + 1] = string.char(b)
            else
                out[#out + 1] = "?"
            end
            i = i + 2
        else
            out[#out + 1] = kana and (c == "!" and "." or "?") or c
            i = i + 1
        end
    end
    return table.concat(out)
end

-- The field's text with its encoded words decoded (RFC 2047, in quotes
-- and comments too, as some readers decode them there), or nil where one
-- is in a charset the check cannot read or is not what it claims to be.
local function decoded(value)
    local bad = false
    local text = value:gsub("=%?([^?%s]+)%?([^?%s]+)%?([^?%s]*)%?=", function(charset, enc, data)
        charset = charset:lower():gsub("%*.*$", "")
        enc = enc:upper()
        local bytes
        if enc == "Q" then
            if not data:gsub("=%x%x", ""):find("=", 1, true) then
                bytes = data:gsub("_", " "):gsub("=(%x%x)", function(h) return string.char(tonumber(h, 16)) end)
            end
        elseif enc == "B" then
            bytes = base64(data)
        end
        if bytes and charset == "iso-2022-jp" then
            return iso2022jp(bytes)
        elseif bytes and (charset == "utf-8" or charset == "us-ascii" or charset:match("^iso%-8859%-%d+$")
                or charset:match("^windows%-125%d$")) then
            return bytes
        end
        bad = true
        return ""
    end)
    if bad then
        return nil
    end
    return text
end

-- The logins the senders map gives each key asked for, in one pass.
local function ownersOf(keys)
    local f = io.open(SENDERS, "r")
    if not f then
        return nil
    end
    local found = {}
    for line in f:lines() do
        local k, v = line:match("^(%S+)%s+(.*)$")
        if k and keys[k:lower()] then
            local logins = {}
            for login in v:gmatch("[^,%s]+") do
                logins[login:lower()] = true
            end
            found[k:lower()] = logins
        end
    end
    f:close()
    return found
end

-- The keys Postfix asks its senders map for, in its order: the address,
-- the address without a "+" extension (asked also where Postfix splits
-- none: the domain stays the same), its domain's "@domain".
local function keysOf(addr)
    local l, d = addr:match("^(.*)@([^@]*)$")
    local keys = { addr }
    local base = l:match("^([^+]+)%+")
    if base then
        keys[#keys + 1] = base .. "@" .. d
    end
    keys[#keys + 1] = "@" .. d
    return keys
end

local function judge()
    local login = odkim.get_mtasymbol(ctx, "{auth_authen}")
    if type(login) ~= "string" or login == "" then
        if type(odkim.get_mtasymbol(ctx, "{auth_type}")) == "string" then
            odkim.log(ctx, "quintovale: a logged-in client's mail came without its login ({auth_authen}): refused")
            return false
        end
        return true
    end
    login = login:lower()
    local values, all = {}, {}
    for _, name in ipairs(FIELDS) do
        for n = 0, MAX_INSTANCES do
            local v = odkim.get_header(ctx, name, n)
            if type(v) ~= "string" then
                break
            end
            if n == MAX_INSTANCES then
                return false
            end
            local list = addresses(v)
            if not list or #list == 0 then
                return false
            end
            local shown = decoded(v)
            if not shown then
                return false
            end
            values[#values + 1] = v
            values[#values + 1] = plainForms(shown)
            for _, a in ipairs(list) do
                all[#all + 1] = a
            end
        end
    end
    local wanted = {}
    for _, a in ipairs(all) do
        for _, k in ipairs(keysOf(a)) do
            wanted[k] = true
        end
    end
    local owners = ownersOf(wanted)
    if not owners then
        error("cannot read " .. SENDERS)
    end
    local domains = {}
    for _, a in ipairs(all) do
        local owned
        for _, k in ipairs(keysOf(a)) do
            if owners[k] then
                owned = owners[k][login] == true
                break
            end
        end
        if not owned then
            return false
        end
        domains[a:match("@([^@]*)$")] = true
    end
    -- Every "@" of the fields, in quotes and comments too, and as a
    -- reader shows them, names one of those domains; a dotless word after
    -- one ("Support @ Home") names no domain anyone signs for.
    for _, v in ipairs(values) do
        for d in v:gmatch("@%s*([^%s<>()\"',;:@%[%]]*)") do
            if d:find(".", 1, true) and not domains[(d:lower():gsub("%.$", ""))] then
                return false
            end
        end
    end
    return true
end

local ok, allowed = pcall(judge)
if not ok then
    odkim.log(ctx, "quintovale: the sender check failed: " .. tostring(allowed))
    odkim.set_result(ctx, SMFIS_TEMPFAIL)
elseif not allowed then
    odkim.set_result(ctx, SMFIS_REJECT)
end
]==]

-- The script's text, reading the senders map at `sendersPath`.
function M.script(sendersPath)
    return (SCRIPT:gsub("@SENDERS@", function() return string.format("%q", sendersPath) end))
end

return M
