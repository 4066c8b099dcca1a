-- MariaDB (or MySQL): what the agent reports of the host's database server
-- (QV.db.detect) and where its local socket lies (QV.db.socket), which the
-- agent's own database connection uses when the panel names no other. The
-- databases and logins themselves are made by the agent's C++ side.
--
-- Files under the root (see qvconf.lua), read only:
--   /etc/mysql/my.cnf        the server's configuration; its [mysqld],
--                            [server] or [mariadb] "socket" names the socket
--   /run/mysqld/mysqld.sock  Debian's socket when the configuration names none

local conf = require("qvconf")

local M = {}

M.config = "/etc/mysql/my.cnf"
M.defaultSocket = "/run/mysqld/mysqld.sock"

local function program()
    for _, p in ipairs({ "/usr/sbin/mariadbd", "/usr/sbin/mysqld" }) do
        if QV.fs.is_file(p) then
            return p
        end
    end
    return nil
end

-- The socket the server's own sections of the configuration name (the
-- last one counts, as the server reads them), else Debian's.
local function configuredSocket(text)
    local socket
    local section
    for line in (text or ""):gmatch("[^\n]+") do
        line = line:gsub("^%s+", ""):gsub("%s+$", "")
        local name = line:match("^%[([%w%-_]+)%]")
        if name then
            section = name:lower()
        elseif section == "mysqld" or section == "server" or section == "mariadb" then
            local value = line:match("^socket%s*=%s*(.-)$")
            if value then
                socket = value:gsub('^"(.*)"$', "%1")
            end
        end
    end
    return socket or M.defaultSocket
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

function M.socket()
    return conf.guard(socket)
end

function M.install(db)
    db.detect = M.detect
    db.socket = M.socket
end

return M
