-- The web spaces' host files written again when the way they are written
-- changes (apache.lua's M.WRITER, stamped in each file). Each host change
-- keeps the document it was written from; at every start of the agent
-- (QV.quintovale.updateSysconfig, quintovale.lua) a host file stamped
-- with another writer, or with none, is written again from that document,
-- without waiting for the panel's next change of its web space. Every
-- such file goes in one replace, checked by Apache's own checker before
-- the one reload; a set the checker refuses is tried one file at a time,
-- and a refused file stays as it was. Files under the root (see
-- qvconf.lua):
--   /var/lib/quintovale/hosts/<user>.lua    the last host document of a
--                                           web space (root's alone: it
--                                           holds the hosts' TLS keys)
--
-- A host file of a version that kept no document is mended in place: the
-- lookahead that takes the tenant's identity before the server reads the
-- tenant's .htaccess (apache.lua's identityFirst) goes in after each
-- host's AssignUserID line. It keeps no stamp: the panel's next change of
-- the web space writes it whole.

local conf = require("qvconf")
local apache = require("apache")
local panel = require("apache_panel")

local M = {}

local function stampOf(text)
    local pattern = "\n" .. apache.WRITER_LINE:gsub("%p", "%%%0") .. "(%d+)\n"
    return tonumber(text:match(pattern))
end

-- A host file of an earlier version with the identity lookahead in each
-- host that lacks it, right after the host's identity (AssignUserID), or
-- its name where it has none.
local function mended(text)
    local lines = apache.identityLines()
    local gateLine
    for _, l in ipairs(lines) do
        if l:find("RewriteCond", 1, true) then
            gateLine = l
        end
    end
    local out, block = {}, nil
    local function flush()
        local has, at, named = false, nil, nil
        for i, l in ipairs(block) do
            has = has or l == gateLine
            at = at or (l:match("^%s*AssignUserID%s") and i)
            named = named or (l:match("^%s*ServerName%s") and i)
        end
        at = at or named or 1
        for i, l in ipairs(block) do
            out[#out + 1] = l
            if i == at and not has then
                for _, add in ipairs(lines) do
                    out[#out + 1] = add
                end
            end
        end
        block = nil
    end
    for line in text:gmatch("([^\n]*)\n") do
        if line:match("^<VirtualHost[%s>]") then
            block = { line }
        elseif block then
            block[#block + 1] = line
            if line:match("^</VirtualHost>") then
                flush()
            end
        else
            out[#out + 1] = line
        end
    end
    if block then
        -- An unclosed host is Apache's to refuse; it is left as it is.
        for _, l in ipairs(block) do
            out[#out + 1] = l
        end
    end
    return table.concat(out, "\n") .. "\n"
end

-- The new text of a host file that is not of this writer, or nil.
local function rewritten(user, text)
    local req = panel.kept(user)
    if not req then
        conf.mkdir(conf.path(apache.identityGate))
        local new = mended(text)
        return new ~= text and new or nil
    end
    local _, owner, _, _, _, new = apache.hostRequest(req)
    if owner ~= user then
        conf.fail("the kept host document of " .. user .. " names the web space " .. owner)
    end
    return new ~= text and new or nil
end

local function warn(text)
    QV.log.print(QV.log.WARNING, "the host files of an earlier version: " .. tostring(text):sub(1, 4000))
end

-- Writes every host file of another writer again (a step of every start);
-- true, or false with what stayed as it was.
function M.rewrite()
    local files = {}
    local failed = false
    for _, path in ipairs(QV.fs.glob(conf.path("/etc/apache2/sites-enabled") .. "/qv-*.conf") or {}) do
        local user = path:match("/qv%-([^/]+)%.conf$")
        local text = not QV.fs.is_symlink(path) and conf.read(path) or nil
        if user and text and stampOf(text) ~= apache.WRITER then
            local ok, new = pcall(rewritten, user, text)
            if not ok then
                failed = true
                warn(user .. " stays as it was: " .. tostring(new))
            elseif new then
                files[#files + 1] = { path = path, content = new }
            end
        end
    end
    if #files == 0 then
        return not failed, failed and "a host file of an earlier version stays as it was" or nil
    end
    return conf.locked(apache.lock, function()
        local ok, text, newMpm = apache.replaceWithModules(files, { apache.checker() })
        if not ok then
            -- One refused file must not keep the others' mends from the
            -- server: each goes on its own, a refused one stays.
            failed, newMpm = true, false
            local any = false
            for _, f in ipairs(files) do
                local one, why, mpm = apache.replaceWithModules({ f }, { apache.checker() })
                if one then
                    any, newMpm = true, newMpm or mpm
                else
                    warn(f.path .. " stays as it was: the check fails: " .. tostring(why))
                end
            end
            if not any then
                return false, "Apache's check refuses the host files written again: " .. tostring(text)
            end
        end
        for _, f in ipairs(files) do
            QV.log.print(QV.log.INFO, "written again for this version: " .. f.path)
        end
        local done, why = apache.apply(newMpm)
        if not done then
            return false, why
        end
        return not failed, failed and "a host file of an earlier version stays as it was" or nil
    end)
end

return M
