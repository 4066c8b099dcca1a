-- MariaDB (or MySQL): what the agent reports of the host's database server
-- (QV.db.detect) and where its local socket lies (QV.db.socket), which the
-- agent's own database connection uses when the panel names no other. The
-- databases and logins themselves are made by the agent's C++ side.
--
-- Files under the root (see qvconf.lua), read only:
--   /etc/mysql/my.cnf        the server's configuration; its [mysqld],
--                            [server] or [mariadb] "socket" names the socket
--   /run/mysqld/mysqld.sock  Debian's socket when the configuration names none
--   /etc/mysql/conf.d/*.cnf, /etc/mysql/mariadb.conf.d/*.cnf
--                            the included files, for the server's "pid-file"
--   /run/mysqld/mysqld.pid   Debian's PID file: whether the server runs
--                            (QV.db.start starts one that does not)

local conf = require("qvconf")

local M = {}

M.config = "/etc/mysql/my.cnf"
M.defaultSocket = "/run/mysqld/mysqld.sock"
M.defaultPidFile = "/run/mysqld/mysqld.pid"

local function program()
    for _, p in ipairs({ "/usr/sbin/mariadbd", "/usr/sbin/mysqld" }) do
        if QV.fs.is_file(p) then
            return p
        end
    end
    return nil
end

-- The value of `key` in the server's own sections of a configuration
-- text (the last one counts, as the server reads them), or nil.
local function serverValue(text, key)
    local found
    local section
    for line in (text or ""):gmatch("[^\n]+") do
        line = line:gsub("^%s+", ""):gsub("%s+$", "")
        local name = line:match("^%[([%w%-_]+)%]")
        if name then
            section = name:lower()
        elseif section == "mysqld" or section == "server" or section == "mariadb" then
            local k, value = line:match("^([%w_%-]+)%s*=%s*(.-)$")
            if k and k:gsub("_", "-") == key then
                found = value:gsub('^"(.*)"$', "%1")
            end
        end
    end
    return found
end

-- The socket the server's own sections of the configuration name, else
-- Debian's.
local function configuredSocket(text)
    return serverValue(text, "socket") or M.defaultSocket
end

-- The server's PID file: the last "pid-file" of my.cnf and the files it
-- includes as Debian's does (conf.d, then mariadb.conf.d, each in name
-- order), else Debian's.
local function pidFile()
    local found = serverValue(conf.read(conf.path(M.config)), "pid-file")
    for _, dir in ipairs({ "/etc/mysql/conf.d", "/etc/mysql/mariadb.conf.d" }) do
        local files = QV.fs.glob(conf.path(dir) .. "/*.cnf") or {}
        table.sort(files)
        for _, f in ipairs(files) do
            found = serverValue(conf.read(f), "pid-file") or found
        end
    end
    local ok, path = pcall(conf.absolute, found or M.defaultPidFile, "pid-file")
    return conf.path(ok and path or M.defaultPidFile)
end

local function socket()
    local text = conf.read(conf.path(M.config))
    if not text then
        conf.fail("no database server configuration " .. conf.path(M.config))
    end
    -- The driver's options are separated by commas: a path with one (or
    -- any other odd character) would name another option.
    local path = conf.absolute(configuredSocket(text), "socket")
    if path:find("[,%c]") then
        conf.fail("socket path not usable: " .. conf.show(path))
    end
    return true, conf.path(path)
end

local function detect()
    local bin = program()
    if not bin or not conf.exists(conf.path(M.config)) then
        return {}
    end
    local found = { type = "mariadb", config = conf.path(M.config), units = { mariadb = "mariadb.service" } }
    local code, out = QV.exec({ bin, "--version" })
    if code == 0 then
        found.binversion = (out or ""):match("Ver%s+(%S+)")
    end
    found.pkgversion = conf.pkgversion("mariadb-server")
    return { found }
end

M.detect = conf.safeDetect(detect)

-- A local server that is not running is started (conf.start: systemd's
-- mariadb.service, else Debian's init script), before the agent connects
-- to it; a start that fails is the connection's failure, with its reason.
local function start()
    if not program() or not conf.exists(conf.path(M.config)) then
        return true
    end
    local pid = pidFile()
    if conf.runningPid(pid) then
        return true
    end
    return conf.start(pid, "mariadb")
end

function M.start()
    return conf.guard(start)
end

function M.socket()
    return conf.guard(socket)
end

function M.install(db)
    db.detect = M.detect
    db.socket = M.socket
    db.start = M.start
end

-- The members of the database documents, which the agent's C++ side reads
-- (the database command handler; see apache_panel.lua's members for the
-- form). Every command's handler copies "server", "type" and "name" into
-- its answer. A local server is reached through the socket its own
-- configuration names (M.socket), a dump goes where the connection of its
-- "server" goes, and only a database's external access asks for TLS.
local account = { server = true, type = true, name = true, login = true, passwd = true, hashed = true,
    connectfrom = true }
local database = { external = true }
for k, v in pairs(account) do
    database[k] = v
end
M.members = {
    ["QV.db.connect"] = { server = true, type = true, host = true, login = true, passwd = true, stats = true },
    ["QV.db.add"] = database,
    ["QV.db.update"] = database,
    ["QV.db.delete"] = { server = true, type = true, name = true, login = true },
    ["QV.db.user.create"] = account,
    ["QV.db.user.delete"] = { server = true, type = true, name = true, login = true, connectfrom = true },
    ["QV.db.dump"] = { server = true, random = true, database = true, host = true, username = true,
        password = true, compress = true },
}

return M
