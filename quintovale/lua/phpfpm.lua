-- PHP-FPM 8.2: one pool per web space, running as the web space's system
-- user, listening on a Unix socket of that user and group, which the web
-- server's process serving the web space's hosts runs as (apache.lua's
-- AssignUserID) and no other web space's does,
-- and kept to its web space: open_basedir is the web space's directory,
-- and uploads, temporary files and sessions stay in its own tmp (the
-- directories accounts.lua makes), never in the host's shared ones.
-- Files under the root (see qvconf.lua):
--   /etc/php/8.2/fpm/pool.d/qv-<user>.conf   the pool
--   /run/php/qv-<user>.sock                  its socket
--   /run/php/php8.2-fpm.pid                  the master's PID (USR2 reloads)

local conf = require("qvconf")

local M = {}

-- The PID file of the running daemon.
function M.pidFile()
    return conf.path("/run/php/php8.2-fpm.pid")
end

M.binary = "/usr/sbin/php-fpm8.2"

function M.poolFile(user)
    return conf.path("/etc/php/8.2/fpm/pool.d/qv-" .. user .. ".conf")
end

function M.socket(user)
    return conf.path("/run/php/qv-" .. user .. ".sock")
end

function M.checker()
    return { M.binary, "-t", "-y", conf.path("/etc/php/8.2/fpm/php-fpm.conf") }
end

-- The users whose pools the master serves (their sockets) or is to
-- serve (their pool files), as sets.
local function poolUsers(pattern, prefix, suffix)
    local out = {}
    for _, file in ipairs(QV.fs.glob(conf.path(pattern)) or {}) do
        local name = file:match("/" .. prefix .. "(.+)" .. suffix .. "$")
        if name then
            out[name] = true
        end
    end
    return out
end

local function sameSet(a, b)
    for k in pairs(a) do
        if not b[k] then
            return false
        end
    end
    for k in pairs(b) do
        if not a[k] then
            return false
        end
    end
    return true
end

-- A reload (USR2) returns at once while the master re-executes itself: a
-- second one sent then is ignored or, before the new image handles it,
-- ends the master, and the pools written since are served by nobody. So
-- a reload ends only when the master serves exactly the pools of its
-- files (it makes the sockets of new pools and removes those of gone ones
-- once it handles signals again), starting a master that ended. A master
-- that is not running is started (conf.reloadOrStart): a pool written
-- while nothing runs it serves nothing.
M.reloadWait = 30

-- The old image of a reloading master tells its workers to quit (QUIT,
-- then TERM at once: with process_control_timeout 0, Debian's setting, a
-- request in flight on an old worker is cut there, and its client gets the
-- web server's 503) and re-executes once the last has gone. A worker that
-- does not end when told (one that has its signals blocked, or is stopped)
-- is killed by the master only a second later, and the site serves the old
-- settings all that time. So an old worker still there oldWorkerGrace
-- seconds after the reload began is killed here: it was told to end, and
-- its request was being cut anyway. The master's new image and its
-- workers are never touched.
M.oldWorkerGrace = 0.1

-- The fields of /proc/<pid>/stat behind the command name, nil when the
-- process is gone.
local function statFields(pid)
    local text = conf.read("/proc/" .. pid .. "/stat")
    local rest = text and text:match("%) (.*)$")
    if not rest then
        return nil
    end
    local out = {}
    for field in rest:gmatch("%S+") do
        out[#out + 1] = field
    end
    return out
end

-- Where the process's code and stack begin (stat fields 26 and 28): both
-- drawn anew by address space randomisation at every exec, so a change
-- shows the new image. nil when gone, or when they cannot be seen (hidden
-- from a caller that may not trace the process, or not randomised).
local function image(pid)
    local f = statFields(pid)
    if not f or not f[26] or f[24] == "0" or f[26] == "0" then
        return nil
    end
    if conf.read("/proc/sys/kernel/randomize_va_space") == "0\n" then
        return nil
    end
    return f[24] .. ":" .. f[26]
end

local function children(pid)
    local out = {}
    for child in (conf.read("/proc/" .. pid .. "/task/" .. pid .. "/children") or ""):gmatch("%d+") do
        out[#out + 1] = child
    end
    return out
end

-- Seconds since boot, to a hundredth.
local function uptime()
    return tonumber((conf.read("/proc/uptime") or ""):match("^(%S+)")) or 0
end

-- Until the master of pid runs a new image (or has gone, or the wait is
-- over), its workers still there after the grace are killed.
local function endOldWorkers(pid, old)
    local began = uptime()
    while uptime() < began + M.reloadWait do
        if image(pid) ~= old then
            return
        end
        if uptime() >= began + M.oldWorkerGrace then
            local argv = { "/bin/kill", "-KILL", "--" }
            for _, child in ipairs(children(pid)) do
                argv[#argv + 1] = child
            end
            if #argv > 3 then
                QV.exec(argv)
            end
        end
        QV.exec({ "/bin/sleep", "0.005" })
    end
end

-- Whether pid is a PHP-FPM process that has not ended.
local function isFpm(pid)
    local f = statFields(pid)
    return f ~= nil and f[1] ~= "Z" and (conf.read("/proc/" .. pid .. "/comm") or ""):find("^php%-fpm") ~= nil
end

-- Whether a command line (its arguments NUL-separated, or the title a
-- master gives itself) names the file as a whole argument: a test's root
-- holds the same path below its own directory.
local function startedWith(cmdline, file)
    local line = "\0" .. cmdline .. "\0"
    return line:find("\0" .. file .. "\0", 1, true) ~= nil or line:find("=" .. file .. "\0", 1, true) ~= nil
        or line:find("(" .. file .. ")", 1, true) ~= nil
end

-- The master of this root's configuration, found among the processes: a
-- PHP-FPM process started with its file (the file's name stays in the
-- master's title) whose parent is not one (a worker's parent is its
-- master). nil when none runs.
local function masterOfConfig()
    local config = conf.path("/etc/php/8.2/fpm/php-fpm.conf")
    for _, comm in ipairs(QV.fs.glob("/proc/[0-9]*/comm") or {}) do
        local pid = comm:match("^/proc/(%d+)/comm$")
        if pid and isFpm(pid) and startedWith(conf.read("/proc/" .. pid .. "/cmdline") or "", config) then
            local f = statFields(pid)
            if f and not isFpm(f[2]) then
                return tonumber(pid)
            end
        end
    end
    return nil
end

-- The running master: the one its PID file names, else `known` while it
-- lives, else one found among the processes. A reloading master removes
-- its PID file as it re-executes and writes it again once it (or, started
-- as a daemon, the child it forks) runs; the file is missing or empty for
-- that moment while the master is alive, and a start then made a second
-- master on the same sockets ("Another FPM instance seems to already
-- listen"), which fails and reports the change as failed.
local function runningMaster(known)
    local pid = conf.runningPid(M.pidFile())
    if pid then
        return pid
    end
    if known and isFpm(known) then
        return known
    end
    return masterOfConfig()
end

function M.reload()
    local pid = runningMaster(nil)
    local old = pid and image(pid)
    local ok, err
    if pid then
        if QV.exec({ "/bin/kill", "-USR2", "--", string.format("%d", pid) }) ~= 0 and isFpm(pid) then
            return false, "cannot reload PHP-FPM (process " .. string.format("%d", pid) .. ")"
        end
    else
        ok, err = conf.start(M.pidFile(), "php8.2-fpm")
        if not ok then
            return false, err
        end
    end
    if old then
        endOldWorkers(pid, old)
    end
    local deadline = os.time() + M.reloadWait
    local want = poolUsers("/etc/php/8.2/fpm/pool.d/qv-*.conf", "qv%-", "%.conf")
    while os.time() <= deadline do
        local live = runningMaster(pid)
        if not live then
            ok, err = conf.start(M.pidFile(), "php8.2-fpm")
            if not ok then
                return false, err
            end
            -- A root with no way to start the master (a test's journal).
            if not conf.runningPid(M.pidFile()) then
                return true
            end
        end
        pid = live or pid
        -- Done once the PID file names the master again, so that the next
        -- change never finds it missing, and the master serves the pools.
        if conf.runningPid(M.pidFile())
                and sameSet(want, poolUsers("/run/php/qv-*.sock", "qv%-", "%.sock")) then
            return true
        end
        QV.exec({ "/bin/sleep", "0.01" })
    end
    return false, "PHP-FPM did not take up its pools within " .. M.reloadWait .. " seconds"
end

-- The owner of a pool's socket as its file says. A reload (USR2) hands
-- the master's open sockets to the new one and applies listen.owner only
-- to sockets it makes: a socket an earlier version gave to the web
-- server's shared user stays that user's, and the web space's hosts,
-- served as its own user, get 503. The socket lies in root's run
-- directory, so nothing here follows a tenant's link.
function M.socketOwner(user, group)
    local socket = M.socket(user)
    -- A pool that is new has none yet: the master makes it as the pool says.
    if QV.fs.is_symlink(socket) or QV.exec({ "/usr/bin/test", "-S", socket }) ~= 0 then
        return true
    end
    local ok, text = conf.check({ "/bin/chown", "--no-dereference", user .. ":" .. group, "--", socket })
    if not ok then
        return false, "cannot give the PHP socket of " .. user .. " to its user: " .. text
    end
    return true
end

-- The settings that keep a pool inside its web space: set by pool() alone,
-- after the customer's, and never taken from the customer.
local confining = { open_basedir = true, upload_tmp_dir = true, sys_temp_dir = true, ["session.save_path"] = true }

-- The settings a customer chose, as a sorted list of {name, value}. They
-- arrive either as a table name -> value or as a list of {name=, value=}.
local function settings(php)
    local list = {}
    if type(php) ~= "table" then
        return list
    end
    local function add(name, value, user)
        if type(name) ~= "string" or #name > 128 or not name:match("^[%a_][%w_%.]*$") then
            conf.fail("PHP setting name is not allowed: " .. conf.show(name))
        end
        if confining[name:lower()] then
            conf.fail("PHP setting " .. name .. " is set by the web space's own directories")
        end
        if type(value) == "boolean" then
            value = value and "1" or "0"
        end
        value = conf.text(value, "PHP value of " .. name)
        -- Inside double quotes the ini reader still expands ${...}.
        if value:find("$", 1, true) then
            conf.fail("PHP value of " .. name .. " holds a character that is not allowed: " .. conf.show(value))
        end
        list[#list + 1] = { name, value, user = user }
    end
    if #php > 0 then
        for _, item in ipairs(php) do
            if type(item) ~= "table" then
                conf.fail("PHP setting is not a table")
            end
            add(item.name, item.value, item.user == true)
        end
    else
        for name, value in pairs(php) do
            add(name, value)
        end
    end
    table.sort(list, function(a, b) return a[1] < b[1] end)
    return list
end

-- The PHP version of the pools written here, packed as the panel packs
-- the version bounds of its php.ini variables (8.2.0 is 80200).
M.version = 80200

-- The panel's "phpini" (name -> setting, or name -> list of settings for
-- several version ranges; each with "value", its kind "t" and the bounds
-- "min"/"max", and "o" for one the customer's scripts may change) as the
-- list of {name=, value=, user=} of pool(): the setting whose bounds hold
-- this version. A text arrives in the ini reader's double quotes, which
-- pool() writes itself.
function M.fromPanel(phpini)
    if phpini == nil then
        return nil
    end
    if type(phpini) ~= "table" then
        conf.fail("phpini is not a table")
    end
    local out = {}
    local names = {}
    for name in pairs(phpini) do
        names[#names + 1] = name
    end
    table.sort(names, function(a, b) return tostring(a) < tostring(b) end)
    for _, name in ipairs(names) do
        local entry = phpini[name]
        local list = (type(entry) == "table" and entry.value == nil and #entry > 0) and entry or { entry }
        for _, s in ipairs(list) do
            if type(s) ~= "table" then
                conf.fail("PHP setting " .. conf.show(name) .. " is not a table")
            end
            local low, high = tonumber(s.min), tonumber(s.max)
            if s.t ~= "?" and (low == nil or low <= M.version) and (high == nil or high >= M.version) then
                local value = s.value
                if s.t == "s" and type(value) == "string" then
                    value = value == "None" and "" or value:match('^"(.*)"$') or value
                end
                -- Of several rows for this version the last one holds.
                if out[#out] and out[#out].name == name then
                    out[#out] = nil
                end
                out[#out + 1] = { name = name, value = value, user = s.o == true }
            end
        end
    end
    return out
end

-- The web space's directories as PHP reads them. open_basedir is a list
-- split at ":" whose entries match as prefixes unless they end in "/"
-- (without it "/var/www/a" would open "/var/www/ab" as well);
-- session.save_path takes "N;" and "N;MODE;" prefixes; inside the ini
-- reader's double quotes "$", "\" and the quote itself are read specially.
-- A home holding any of them is refused rather than written.
local function confinement(home)
    home = conf.text(home, "home"):gsub("/+$", "")
    if home == "" or home:find('[:;$"\\]') then
        conf.fail("the home cannot confine PHP: " .. conf.show(home))
    end
    return {
        { "open_basedir", home .. "/" },
        { "upload_tmp_dir", home .. "/tmp" },
        { "sys_temp_dir", home .. "/tmp" },
        { "session.save_path", home .. "/tmp/sessions" },
    }
end

-- The directory of a web space's PHP sessions, made by its user's rules
-- (accounts.lua makes it with the account; a home of an earlier version
-- gets it when its pool is written). Refused for a home that is not the
-- user's: the pool is written all the same, and its sessions fail.
function M.sessionDir(user, group, home)
    home = home:gsub("/+$", "")
    local dir = home .. "/tmp/sessions"
    local uid = QV.sys.user_exists(user)
    -- Only an account's own home is worked in by descriptor; any other
    -- directory is left to whoever made it.
    if not uid or tonumber(uid) < 1000 or QV.sys.user_getHome(user) ~= home then
        QV.log.print(QV.log.INFO, "PHP sessions of " .. user .. ": " .. home .. " is not its web space")
        return
    end
    local ok, err = QV.fs.makeOwnedDir(dir, "0700", user, group)
    if not ok then
        QV.log.print(QV.log.WARNING,
            "PHP sessions of " .. user .. " have no directory " .. dir .. ": " .. tostring(err))
    end
end

-- The pool file's text for a web space; refuses what it cannot quote.
function M.pool(user, group, home, php)
    local lines = {
        "; Written by quintovale for the web space of " .. user .. "; changes here are overwritten.",
        "[qv-" .. user .. "]",
        "user = " .. user,
        "group = " .. group,
        'listen = "' .. conf.text(M.socket(user), "socket path") .. '"',
        "listen.owner = " .. user,
        "listen.group = " .. group,
        "listen.mode = 0660",
        "pm = ondemand",
        "pm.max_children = 8",
        "pm.process_idle_timeout = 60s",
        'chdir = "' .. conf.text(home, "home") .. '"',
        "catch_workers_output = yes",
        -- Debian cleans only its own session directory by cron and turns
        -- PHP's collection off; these sessions are collected by PHP.
        'php_value[session.gc_probability] = "1"',
    }
    -- A setting the customer may change in a script (user=true) is a
    -- default the script's ini_set() overrides; every other one is fixed.
    for _, item in ipairs(settings(php)) do
        lines[#lines + 1] = (item.user and "php_value[" or "php_admin_value[") .. item[1] .. '] = "' .. item[2] .. '"'
    end
    for _, item in ipairs(confinement(home)) do
        lines[#lines + 1] = "php_admin_value[" .. item[1] .. '] = "' .. item[2] .. '"'
    end
    return table.concat(lines, "\n") .. "\n"
end

-- The runtimes of this server (QV.web.getPHP): PHP-FPM 8.2, the default;
-- none without it.
function M.runtimes()
    if not QV.fs.is_file(M.binary or "/usr/sbin/php-fpm8.2") then
        return {}
    end
    local code, out = QV.exec({ M.binary or "/usr/sbin/php-fpm8.2", "-v" })
    local version = code == 0 and out and out:match("PHP ([%d%.]+)") or "8.2"
    return { { code = "php82", version = version, api = 2, prio = 0 } }
end

-- What fromPanel reads of the panel's "phpini" (see apache_panel.lua's
-- members): each variable's setting, or a list of them.
local setting = { value = true, t = true, min = true, max = true, o = true }
M.members = { phpini = { ["*"] = { ["[]"] = setting, value = true, t = true, min = true, max = true, o = true } } }

return M
