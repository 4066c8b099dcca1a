-- The logins of a web space: its system user (QV.web.addAccount,
-- updateAccount, deleteAccount), made with Debian's own tools, and its
-- virtual FTP accounts (QV.ftp.add, update, del), kept in the FTP server's
-- user file.
--
-- Files under the root (see qvconf.lua):
--   /var/www/<user>                    the web space, the system user's home
--   /etc/quintovale/ftpd.passwd        the virtual FTP accounts, one line each
--                                      in the passwd form the FTP server reads
--                                      ("name:hash:uid:gid::home:shell"), and
--                                      the system user's own once it has a
--                                      password
-- The accounts themselves live in the host's user database (/etc/passwd),
-- whatever the root: a user's home there is the web space under the root.
--
-- A web space is closed to the others, whose PHP, cron jobs, shells and
-- web server processes run as their own users on the same host: the home
-- and everything the layout makes belong to the user and its group (0750,
-- 0700), which is also what the web server runs as for the web space's
-- hosts (apache.lua). A web space whose hosts are still written the way of
-- an earlier version, served as the web server's shared user, keeps that
-- group on its home, document root and tmp until its next host change
-- closes them (M.install hands M.closeHome to apache.lua's whenServed,
-- which QV.web.configureVHost runs).
--
-- Every name reaches useradd and friends only after qvconf's system-name
-- check, and every command is an argument list (no shell); a password
-- travels on a pipe, never in an argument.

local conf = require("qvconf")

local M = {}

M.lock = "qv-accounts"
M.webBase = "/var/www"
M.ftpUsers = "/etc/quintovale/ftpd.passwd"
-- The group Debian's Apache runs as where a host does not name its own.
M.webGroup = "www-data"
-- The directories of a web space, in the order they are made: the
-- relative path, its mode, and whether the web server enters it (its
-- group is the one the web space's hosts are served as, otherwise the
-- user's own).
M.layout = {
    { "htdocs", "0750", true },
    { "logs", "0750", false },
    { "tmp", "0700", true },
    { "tmp/sessions", "0700", false },
}
M.shells = {
    sh = "/bin/bash",
    scponly = "/usr/bin/scponly",
    nologin = "/usr/sbin/nologin",
}

-- The names the agent never creates, changes or removes, even when the
-- handler lets them through.
local reserved = { root = true, wheel = true, ["www-data"] = true, nobody = true, nogroup = true }

local function accountName(value, what)
    conf.name(value, what)
    if value:find("..", 1, true) or reserved[value] then
        conf.fail((what or "name") .. " is not allowed: " .. conf.show(value))
    end
    return value
end

local function base()
    return conf.path(M.webBase)
end

-- The web space of a user: a directory right below the web base.
function M.home(name)
    return base() .. "/" .. name
end

local function isOurs(home)
    return type(home) == "string" and home:match("^(.*)/[^/]+$") == base()
end

-- The user database's tools refuse at once while another program holds
-- its lock (an administrator's useradd, a package's postinst), and userdel
-- while a process still runs as the user (a PHP worker of the pool just
-- reloaded away): they are tried again for a few seconds.
local function run(argv)
    local code, out, err
    for _ = 1, 50 do
        code, out, err = QV.exec(argv)
        local text = (err or "") .. (out or "")
        if code == 0 or not (text:find("lock", 1, true) or text:find("currently used by process", 1, true)) then
            break
        end
        QV.exec({ "/bin/sleep", "0.1" })
    end
    if code ~= 0 then
        local text = ((err or "") .. (out or "")):gsub("%s+$", "")
        conf.fail(argv[1] .. " failed: " .. (text ~= "" and text or ("exit code " .. tostring(code))))
    end
    return out
end

-- A document of another command (a "cmd" other than the one its command
-- carries) is refused rather than read as this one.
local function command(req, cmd)
    if req.cmd ~= nil and req.cmd ~= cmd then
        conf.fail("not a request to " .. cmd .. ": cmd " .. conf.show(req.cmd))
    end
end

-- The shell program for the panel's shell mode; scponly falls back to no
-- login where the host lacks it.
local function shellOf(mode)
    if mode == nil then
        return M.shells.nologin
    end
    if type(mode) ~= "string" or not M.shells[mode] then
        conf.fail("unknown shell: " .. conf.show(mode))
    end
    local path = M.shells[mode]
    if not QV.fs.is_file(path) then
        return M.shells.nologin
    end
    return path
end

-- Feeds "user:password" to chpasswd on its standard input.
local function setPassword(name, password)
    if type(password) ~= "string" or password == "" then
        conf.fail("the password is not a text")
    end
    if password:find("%c") then
        conf.fail("the password holds a control character")
    end
    local p, err = QV.popen({ "/usr/sbin/chpasswd" })
    if not p then
        conf.fail("cannot run chpasswd: " .. tostring(err))
    end
    p:write(name .. ":" .. password .. "\n")
    p:close()
    local errors = {}
    while true do
        local line = p:readErr()
        if not line then
            break
        end
        if #errors < 4 then
            errors[#errors + 1] = line
        end
    end
    while p:read() do
    end
    local code = p:wait()
    if code ~= 0 then
        conf.fail("chpasswd failed for " .. name .. ": " .. table.concat(errors, " "))
    end
end

-- The group quota of the web space, where the host's file system has one;
-- a host without quotas serves the web space without a limit, and says
-- so: the answer is false once the limit is set, or why it is not
-- enforced, for the panel to show beside the web space's size (nil: no
-- limit asked).
local function setQuota(group, home, quota)
    if quota == nil then
        return nil
    end
    local kb = tonumber(quota)
    if not kb or kb < 0 or kb ~= math.floor(kb) then
        conf.fail("quota is not a number of KiB: " .. conf.show(quota))
    end
    local ok, err = QV.fs.setGroupQuota(group, home, math.floor(kb))
    if ok then
        return false
    end
    QV.log.print(QV.log.WARNING, "quota of " .. group .. " not set: " .. tostring(err))
    return "the size limit is not enforced on this server: " .. tostring(err):sub(1, 160)
end

-- A directory of a web space with its owner and mode, made or closed by
-- descriptor (QV.fs.makeOwnedDir): the user owns the home and may have
-- swapped any entry of it for a link at any moment; no step follows one,
-- and a planted link fails the call. An existing directory of an earlier
-- version, made 0755, is closed as well.
local function ownDir(path, mode, user, group)
    local ok, err = QV.fs.makeOwnedDir(path, mode, user, group)
    if not ok then
        conf.fail("cannot prepare " .. path .. ": " .. tostring(err))
    end
end

-- The home and its directories (M.layout), made or brought back to their
-- modes; called on every add and update, so that a web space made open
-- by an earlier version is closed the next time it is touched. QV.fs works
-- only in an account's home (a user of uid 1000 or above): a user below
-- is no web space here.
local function makeHome(name, group, home)
    conf.mkdir(base())
    local uid = QV.sys.user_exists(name)
    if not uid or tonumber(uid) < 1000 then
        conf.fail("user " .. name .. " has no uid of an account")
    end
    local served = require("apache").servedShared(name) and M.webGroup or group
    ownDir(home, "0750", name, served)
    for _, entry in ipairs(M.layout) do
        ownDir(home .. "/" .. entry[1], entry[2], name, entry[3] and served or group)
    end
end

-- After a change of the web space's hosts: its home brought to the modes
-- and groups of the layout, closed to the web server's shared group once
-- its hosts are served as its own user. A user that is no web space of
-- this host (a home elsewhere) is left alone.
function M.closeHome(name)
    accountName(name, "user")
    return conf.locked(M.lock, function()
        local home = QV.sys.user_getHome(name)
        local uid = QV.sys.user_exists(name)
        if uid and tonumber(uid) >= 1000 and isOurs(home) and QV.fs.is_dir(home) then
            makeHome(name, name, home)
        end
        return true
    end)
end

-- The web space's own FTP login (defined with the FTP user file below).
local keepFtpLogin, dropFtpLogin

local function addAccount(name, quota, shell, password, lac)
    accountName(name, "user")
    if lac ~= nil and type(lac) ~= "table" then
        conf.fail("lac is not a table")
    end
    local home = M.home(name)
    local program = shellOf(shell)
    return conf.locked(M.lock, function()
        if QV.sys.user_exists(name) then
            -- A repeated add (its answer was lost) finds its own user; any
            -- other user of that name is not a web space and stays as it is.
            local known = QV.sys.user_getHome(name)
            if known ~= home then
                conf.fail("user " .. name .. " exists and is no web space of this host")
            end
            run({ "/usr/sbin/usermod", "-s", program, name })
        else
            if QV.sys.group_exists(name) then
                conf.fail("group " .. name .. " exists without its user")
            end
            run({ "/usr/sbin/useradd", "--user-group", "--no-create-home", "--home-dir", home, "--shell", program,
                "--comment", "web space", name })
        end
        makeHome(name, name, home)
        if password ~= nil then
            setPassword(name, password)
            keepFtpLogin(name, password)
        end
        local unlimited = setQuota(name, home, quota)
        -- Once the host's cron access list is managed, a new web space
        -- joins it, or its jobs would not run.
        require("sysconfig").allowCron(name, true)
        if unlimited == nil then
            return true, home
        end
        return true, home, unlimited
    end)
end

local function updateAccount(name, req)
    accountName(name, "user")
    conf.request(req)
    command(req, "update")
    return conf.locked(M.lock, function()
        local home = QV.sys.user_getHome(name)
        if not QV.sys.user_exists(name) or not isOurs(home) then
            conf.fail("no web space user " .. name)
        end
        makeHome(name, name, home)
        if req.shell ~= nil then
            run({ "/usr/sbin/usermod", "-s", shellOf(req.shell), name })
        end
        if req.password ~= nil then
            setPassword(name, req.password)
            keepFtpLogin(name, req.password)
        end
        local unlimited = setQuota(name, home, req.quota)
        if unlimited == nil then
            return true
        end
        return true, nil, unlimited
    end)
end

-- Removes the user, its group and its web space; a user that is already
-- gone is removed. The web space's hosts and PHP pool go first, whatever
-- the panel sent before: a pool left without its home or user fails the
-- web server's check for every other web space of the host.
local function deleteAccount(name, req)
    accountName(name, "user")
    if type(req) == "table" then
        command(req, "delete")
    end
    return conf.locked(M.lock, function()
        local exists = QV.sys.user_exists(name)
        local home = exists and QV.sys.user_getHome(name)
        if exists and not isOurs(home) then
            conf.fail("user " .. name .. " is no web space of this host")
        end
        local dropped, why = require("apache").dropWebSpace(name)
        if not dropped then
            conf.fail(why or ("the web configuration of " .. name .. " cannot be removed"))
        end
        local cronGone, cronWhy = require("cron").drop(name)
        if not cronGone then
            conf.fail(cronWhy or ("the crontab of " .. name .. " cannot be removed"))
        end
        if exists then
            run({ "/usr/sbin/userdel", name })
            if QV.fs.is_dir(home) then
                run({ "/bin/rm", "-rf", "--one-file-system", "--", home })
            end
        end
        if QV.sys.group_exists(name) then
            run({ "/usr/sbin/groupdel", name })
        end
        dropFtpLogin(name)
        require("sysconfig").allowCron(name, false)
        require("apache").dropPasswords(name)
        return true
    end)
end

-- The FTP server's user file: name -> its line.
local function readFtpUsers()
    local list, order = {}, {}
    local f = io.open(conf.path(M.ftpUsers), "r")
    if f then
        for line in f:lines() do
            local name = line:match("^([^:]+):")
            if name and not list[name] then
                order[#order + 1] = name
            end
            if name then
                list[name] = line
            end
        end
        f:close()
    end
    return list, order
end

local function writeFtpUsers(list, order)
    local lines = {}
    for _, name in ipairs(order) do
        if list[name] then
            lines[#lines + 1] = list[name]
        end
    end
    local text = #lines > 0 and (table.concat(lines, "\n") .. "\n") or ""
    return conf.replace({ { path = conf.path(M.ftpUsers), content = text, mode = "0600" } })
end

local function hashOf(password)
    if type(password) ~= "string" or password == "" or password:find("%c") then
        conf.fail("the password is not a text")
    end
    -- SHA512-crypt: the FTP server checks it with the host's crypt(3).
    local hash = QV.crypt.crypt(password, "$6$")
    if type(hash) ~= "string" or not hash:match("^%$6%$") then
        conf.fail("the password cannot be hashed")
    end
    return hash
end

-- The line of a virtual account: the web space's user and group, a home
-- inside that user's web space.
local function ftpLine(req, hash)
    local name = accountName(req.name, "login")
    local user = accountName(req.user, "user")
    local group = conf.name(req.group or user, "group")
    local uid = QV.sys.user_exists(user)
    local gid = QV.sys.group_exists(group)
    local webHome = QV.sys.user_getHome(user)
    if not uid or not gid or not isOurs(webHome) then
        conf.fail("no web space user " .. user .. " with group " .. group)
    end
    local home = conf.inside(webHome, req.path, "path")
    if home:find(":", 1, true) then
        conf.fail("path holds a colon: " .. conf.show(req.path))
    end
    -- The web space's user owns its directories and may have made a
    -- symbolic link among them: the home must resolve inside the web
    -- space, and a missing one is made by that user, never by root, so
    -- that a link cannot lead root to create or give away a directory
    -- elsewhere on the host.
    local function resolved(path)
        local code, out = QV.exec({ "/usr/bin/realpath", "-m", "--", path })
        return code == 0 and out and out:gsub("\n$", "") or nil
    end
    local realWeb, realHome = resolved(webHome), resolved(home)
    if not realWeb or not realHome or (realHome ~= realWeb and realHome:sub(1, #realWeb + 1) ~= realWeb .. "/") then
        conf.fail("path lies outside the web space: " .. conf.show(req.path))
    end
    if not QV.fs.is_dir(home) then
        run({ "/usr/bin/setpriv", "--reuid=" .. uid, "--regid=" .. gid, "--clear-groups", "--", "/bin/mkdir", "-p",
            "-m", "0755", "--", home })
    end
    return name .. ":" .. hash .. ":" .. uid .. ":" .. gid .. "::" .. home .. ":" .. M.shells.nologin
end

-- The FTP server reads only its user file: the web space's own login gets
-- its line there (its home the whole web space) whenever its password is
-- set, or the password the panel set would never open FTP. Called under
-- the accounts' lock.
local function writtenFtpUsers(list, order)
    local ok, msg = writeFtpUsers(list, order)
    if not ok then
        conf.fail(msg or "the FTP user file cannot be written")
    end
end

keepFtpLogin = function(name, password)
    local list, order = readFtpUsers()
    local line = ftpLine({ name = name, user = name, group = name }, hashOf(password))
    if not list[name] then
        order[#order + 1] = name
    end
    list[name] = line
    writtenFtpUsers(list, order)
end

dropFtpLogin = function(name)
    local list, order = readFtpUsers()
    if list[name] then
        list[name] = nil
        writtenFtpUsers(list, order)
    end
end

local function ftpAdd(req)
    conf.request(req)
    command(req, "create")
    return conf.locked(M.lock, function()
        local list, order = readFtpUsers()
        local name = accountName(req.name, "login")
        if QV.sys.user_exists(name) then
            conf.fail("login " .. name .. " is a system user")
        end
        -- Without a password the account exists but cannot log in yet.
        local hash = req.password ~= nil and hashOf(req.password) or "!"
        local line = ftpLine(req, hash)
        if not list[name] then
            order[#order + 1] = name
        end
        list[name] = line
        return writeFtpUsers(list, order)
    end)
end

local function ftpUpdate(req)
    conf.request(req)
    command(req, "update")
    return conf.locked(M.lock, function()
        local list, order = readFtpUsers()
        local name = accountName(req.name, "login")
        local old = list[name]
        if not old then
            conf.fail("no FTP account " .. name)
        end
        local hash = req.password ~= nil and hashOf(req.password) or old:match("^[^:]*:([^:]*):")
        list[name] = ftpLine(req, hash)
        return writeFtpUsers(list, order)
    end)
end

local function ftpDel(req)
    conf.request(req)
    command(req, "delete")
    return conf.locked(M.lock, function()
        local list, order = readFtpUsers()
        local name = accountName(req.name, "login")
        if not list[name] then
            return true
        end
        list[name] = nil
        return writeFtpUsers(list, order)
    end)
end

-- What of the panel's documents this module reads (see apache_panel.lua's
-- members for the form). The agent's handler hands a system user's
-- creation on as arguments (name, quota, shell, password) and checks its
-- "cmd" itself.
M.members = {
    ["QV.web.addAccount"] = { cmd = true, name = true, quota = true, shell = true, password = true },
    ["QV.web.updateAccount"] = { cmd = true, name = true, quota = true, shell = true, password = true },
    ["QV.web.deleteAccount"] = { cmd = true, name = true },
    ["QV.ftp.add"] = { cmd = true, name = true, user = true, group = true, path = true, password = true },
    ["QV.ftp.update"] = { cmd = true, name = true, user = true, group = true, path = true, password = true },
    ["QV.ftp.del"] = { cmd = true, name = true },
}

function M.install(web, ftp)
    web.addAccount = function(...) return conf.guard(addAccount, ...) end
    web.updateAccount = function(...) return conf.guard(updateAccount, ...) end
    web.deleteAccount = function(...) return conf.guard(deleteAccount, ...) end
    ftp.add = function(req) return conf.guard(ftpAdd, req) end
    ftp.update = function(req) return conf.guard(ftpUpdate, req) end
    ftp.del = function(req) return conf.guard(ftpDel, req) end
    -- A web space served as its own user again gets its home closed.
    require("apache").whenServed(M.closeHome)
end

return M
