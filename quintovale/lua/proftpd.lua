-- ProFTPD: the FTP server functions of the agent (QV.ftp.configure,
-- updateSSL, detect). The virtual FTP accounts themselves (QV.ftp.add,
-- update, del) are written by accounts.lua into the user file this server
-- reads, beside the web spaces' system users they belong to.
--
-- Files under the root (see qvconf.lua):
--   /etc/proftpd/proftpd.conf             the server's whole configuration (the
--                                         file Debian's unit starts it with)
--   /etc/proftpd/conf.d/*.conf            the administrator's additions, read
--                                         last and checked with ours
--   /etc/proftpd/quintovale/ssl/proftpd.crt, .key
--                                         the certificate (with its chain) and
--                                         key; the directory is root's alone
--   /etc/proftpd/quintovale/revision      the configuration revision applied
--   /etc/quintovale/ftpd.passwd           the virtual accounts (accounts.lua)
--   /run/proftpd.pid                      the daemon's PID (HUP reloads; none: started)
--   /run/proftpd.scoreboard, .delay       its scoreboard and delay table
--   /var/log/proftpd/                     its logs
--
-- Only the virtual accounts log in: each is locked into its home inside its
-- web space (DefaultRoot ~) and works as the web space's user, so what it
-- uploads belongs to that user. Every new configuration is checked with
-- "proftpd -t" before the daemon reloads; a refused one leaves the last
-- good files in place.

local conf = require("qvconf")
local accounts = require("accounts")
local tlsfiles = require("tlsfiles")

local M = {}

M.lock = "qv-proftpd"

-- Debian's program and modules; QV.quintovale.proftpd_prefix names the
-- directory of an unpacked copy instead (a test host that has vsftpd,
-- which Debian does not install beside it).
local function prefix()
    local p = QV.quintovale.proftpd_prefix
    return type(p) == "string" and p or ""
end

function M.binary()
    return prefix() .. "/usr/sbin/proftpd"
end

local function modulePath()
    return prefix() .. "/usr/lib/proftpd"
end

-- The daemon's own user between logins, as Debian's package makes it.
local function daemonUser()
    return QV.sys.user_exists("proftpd") and "proftpd" or "nobody"
end

local function etc(rel)
    return conf.path("/etc/proftpd" .. rel)
end

function M.confPath()
    return etc("/proftpd.conf")
end

-- "proftpd -t" ends with 0 even when an included file fails to parse (it
-- skips that file with a fatal line): its output counts as well.
function M.checker()
    return { "/bin/sh", "-c",
        'out=$("$1" -t -c "$2" 2>&1) && ! printf "%s" "$out" | grep -qE "(fatal|error):" '
            .. '|| { printf "%s\n" "$out" >&2; exit 1; }',
        "sh", M.binary(), M.confPath() }
end

function M.pidFile()
    return conf.path("/run/proftpd.pid")
end

-- Whether a process is a proftpd: a PID file left behind by a stopped
-- daemon names none (or, once the number is used again, another program,
-- which must not get the signal).
local function isProftpd(pid)
    local comm = conf.read("/proc/" .. string.format("%d", pid) .. "/comm") or ""
    return comm:match("^proftpd") ~= nil
end

-- A running daemon rereads its files on HUP; one that does not run is
-- started (conf.start), and a start that fails is the change's failure.
function M.reload()
    local pid = conf.runningPid(M.pidFile())
    if not pid or not isProftpd(pid) then
        return conf.start(M.pidFile(), "proftpd", nil, isProftpd)
    end
    return conf.signal(M.pidFile(), 1)
end

local function tlsBase()
    return etc("/quintovale/ssl/proftpd")
end

-- A whole number from the panel within [low, high], or nil when absent.
local function number(req, key, low, high)
    local v = req[key]
    if v == nil then
        return nil
    end
    local n = tonumber(v)
    if type(v) == "boolean" or not n or n ~= math.floor(n) or n < low or n > high then
        conf.fail(key .. " is not a number from " .. low .. " to " .. high .. ": " .. conf.show(v))
    end
    return n
end

-- "RSA" or "EC": the kind of the certificate's key.
local function keyKind(crt)
    if type(crt) ~= "string" then
        conf.fail("the certificate is not PEM")
    end
    conf.pem(crt, "the certificate")
    local code, out = QV.exec({ "/bin/sh", "-c", 'printf "%s" "$1" | /usr/bin/openssl x509 -noout -text', "sh", crt })
    -- The subject's key, not the issuer's signature, which may be of
    -- another kind.
    local algorithm = code == 0 and out and out:match("Public Key Algorithm:%s*(%S+)")
    if algorithm == "id-ecPublicKey" then
        return "EC"
    elseif algorithm == "rsaEncryption" then
        return "RSA"
    end
    conf.fail("the certificate's key is neither RSA nor EC")
end

-- The panel's settings, checked: nothing but these numbers and switches
-- reaches the file.
local function settings(req)
    local s = {}
    s.maxconn = number(req, "maxconn", 1, 99999)
    s.maxipconn = number(req, "maxipconn", 1, 99999)
    s.pasvfrom = number(req, "pasvfrom", 1024, 65535)
    s.pasvto = number(req, "pasvto", 1024, 65535)
    if (s.pasvfrom == nil) ~= (s.pasvto == nil) then
        conf.fail("the passive port range needs both pasvfrom and pasvto")
    end
    if s.pasvfrom and s.pasvfrom > s.pasvto then
        conf.fail("the passive port range ends before it begins: " .. s.pasvfrom .. "-" .. s.pasvto)
    end
    for _, k in ipairs({ "ssl", "sslonly", "sslreuse" }) do
        if req[k] ~= nil and type(req[k]) ~= "boolean" then
            conf.fail(k .. " is not a switch: " .. conf.show(req[k]))
        end
    end
    if req.ssl == true then
        s.tls = keyKind(req.ssl_crt)
    end
    s.tlsRequired = s.tls and req.sslonly == true
    -- Without the reuse rule a client may open data connections in TLS
    -- sessions of their own, which some clients need and which lets a
    -- stranger who guessed the passive port speak TLS to it as well.
    s.sessionReuse = req.sslreuse ~= false
    return s
end

local function confText(s)
    local d = function(n) return string.format("%d", n) end
    local lines = {
        "# Written by quintovale; changes here are overwritten.",
        "# The administrator's own additions go into " .. etc("/conf.d/*.conf") .. ".",
        "ModulePath " .. modulePath(),
        "<IfModule !mod_tls.c>",
        "  LoadModule mod_tls.c",
        "</IfModule>",
        'ServerName "FTP server"',
        'ServerIdent on "FTP server ready."',
        "ServerType standalone",
        "DefaultServer on",
        "UseIPv6 on",
        "UseReverseDNS off",
        "<IfModule mod_ident.c>",
        "  IdentLookups off",
        "</IfModule>",
        "Port " .. d(conf.port(21)),
        "User " .. daemonUser(),
        "Group nogroup",
        "Umask 022 022",
        "AllowOverwrite on",
        "TimeoutNoTransfer 600",
        "TimeoutStalled 600",
        "TimeoutIdle 1200",
        "TimeoutLogin 60",
        "PidFile " .. M.pidFile(),
        -- The controls socket is of no use here; left on, a running server
        -- holds its fixed place and the check of the next configuration
        -- fails on it.
        "<IfModule mod_ctrls.c>",
        "  ControlsEngine off",
        "  ControlsSocket " .. conf.path("/run/proftpd.sock"),
        "</IfModule>",
        -- Right in /run, which the host makes at each boot (a directory
        -- of ours there would be gone after a reboot, and the server with it).
        "ScoreboardFile " .. conf.path("/run/proftpd.scoreboard"),
        "<IfModule mod_delay.c>",
        "  DelayTable " .. conf.path("/run/proftpd.delay"),
        "</IfModule>",
        "SystemLog " .. conf.path("/var/log/proftpd/proftpd.log"),
        "TransferLog " .. conf.path("/var/log/proftpd/xferlog"),
        "WtmpLog off",
        -- Only the virtual accounts of the web spaces log in; the host's
        -- own users (root among them) are unknown to the server.
        "AuthOrder mod_auth_file.c",
        "AuthUserFile " .. conf.path(accounts.ftpUsers),
        "RequireValidShell off",
        "RootLogin off",
        "DefaultRoot ~",
        "ShowSymlinks on",
        "ListOptions \"-l\"",
        "MaxLoginAttempts 3",
    }
    local function add(line)
        lines[#lines + 1] = line
    end
    if s.maxconn then
        add("MaxInstances " .. d(s.maxconn))
    end
    if s.maxipconn then
        add("MaxClientsPerHost " .. d(s.maxipconn) .. ' "Too many connections from your address."')
    end
    if s.pasvfrom then
        add("PassivePorts " .. d(s.pasvfrom) .. " " .. d(s.pasvto))
    end
    add("<IfModule mod_tls.c>")
    if s.tls then
        add("  TLSEngine on")
        add("  TLSLog " .. conf.path("/var/log/proftpd/tls.log"))
        add("  TLSProtocol TLSv1.2 TLSv1.3")
        -- mod_tls names the files by the key's kind; the certificate file
        -- holds the chain after the certificate, which mod_tls sends only
        -- when a chain file names it.
        add("  TLS" .. s.tls .. "CertificateFile " .. tlsBase() .. ".crt")
        add("  TLS" .. s.tls .. "CertificateKeyFile " .. tlsBase() .. ".key")
        add("  TLSCertificateChainFile " .. tlsBase() .. ".crt")
        add("  TLSVerifyClient off")
        add("  TLSRenegotiate none")
        add("  TLSRequired " .. (s.tlsRequired and "on" or "off"))
        if not s.sessionReuse then
            add("  TLSOptions NoSessionReuseRequired")
        end
    else
        add("  TLSEngine off")
    end
    add("</IfModule>")
    add("Include " .. etc("/conf.d/*.conf"))
    return table.concat(lines, "\n") .. "\n"
end

local function tlsFiles(req)
    conf.mkdir(etc("/quintovale"))
    -- The same checks of the PEM text and of the pair as for Postfix.
    local text = {}
    for _, k in ipairs({ "ssl_crt", "ssl_key", "ssl_ca" }) do
        text[k] = req[k]
    end
    return tlsfiles.filesAt(tlsBase(), text)
end

-- What the daemon needs on disk besides its configuration.
local function prepare()
    for _, dir in ipairs({ etc("/conf.d"), etc("/quintovale"), conf.path("/run"), conf.path("/var/log/proftpd") }) do
        conf.mkdir(dir)
    end
    -- The user file exists before the first account, or the daemon would
    -- not start; it is opened for appending so that no account is lost.
    local users = conf.path(accounts.ftpUsers)
    conf.mkdir(users:match("^(.*)/[^/]*$"))
    if not conf.exists(users) then
        local f, err = io.open(users, "a")
        if not f then
            conf.fail("cannot create " .. users .. ": " .. tostring(err))
        end
        f:close()
        conf.chmod(users, "0600")
    end
end

local function configure(req)
    conf.request(req)
    if req.server ~= nil and req.server ~= "proftpd" then
        conf.fail("the FTP server " .. conf.show(req.server)
            .. " is not supported by this agent: it configures ProFTPD only")
    end
    local s = settings(req)
    local extra, checkers = {}, {}
    return conf.configured(M.lock, etc("/quintovale/revision"), req.revision, function()
        prepare()
        if s.tls then
            local files, checker = tlsFiles(req)
            extra = files
            checkers[1] = checker
        end
        -- proftpd -t reads the certificate files the configuration names:
        -- the staged configuration alone is the whole new state only when
        -- no certificate file changes with it.
        local main = M.checker()
        main.staged = #extra == 0
        return conf.replaceAndReload({ checker = function() return main end, reload = M.reload },
            { { path = M.confPath(), content = confText(s) } }, extra, checkers)
    end)
end

-- A renewed certificate: its files, checked as the configuration's, and
-- the directives that name them when its key is of another kind than the
-- old one's.
local function updateSSL(req)
    conf.request(req)
    local kind = keyKind(req.ssl_crt)
    local files, checker = tlsFiles(req)
    return conf.locked(M.lock, function()
        local text = conf.read(M.confPath())
        if text then
            local renamed = text:gsub("TLS(%u+)Certificate(%a*)File ", function(old, key)
                if old == "RSA" or old == "EC" then
                    return "TLS" .. kind .. "Certificate" .. key .. "File "
                end
            end)
            if renamed ~= text then
                files[#files + 1] = { path = M.confPath(), content = renamed }
            end
        end
        local ok, err = conf.replace(files, { checker, M.checker() })
        if not ok then
            return false, err
        end
        return M.reload()
    end)
end

-- What the agent reports of ProFTPD (SYSINFO "ftpserver").
local function detect()
    if not QV.fs.is_file(M.binary()) then
        return {}
    end
    local found = { type = "proftpd", config = M.confPath(), units = { proftpd = "proftpd.service" } }
    local code, out, err = QV.exec({ M.binary(), "-v" })
    if code == 0 then
        found.binversion = ((out or "") .. (err or "")):match("Version%s+(%S+)")
    end
    found.pkgversion = conf.pkgversion("proftpd-core") or conf.pkgversion("proftpd-basic")
    return { found }
end

M.detect = conf.safeDetect(detect)

-- What of the panel's QV.ftp.configure this module reads (see
-- apache_panel.lua's members for the form).
M.members = {
    ["QV.ftp.configure"] = {
        server = true, revision = true, maxconn = true, maxipconn = true, pasvfrom = true, pasvto = true,
        ssl = true, ssl_key = true, ssl_crt = true, ssl_ca = true, sslonly = true, sslreuse = true,
    },
    ["QV.ftp.updateSSL"] = { ssl_key = true, ssl_crt = true, ssl_ca = true },
}

function M.install(ftp)
    ftp.configure = function(req) return conf.guard(configure, req) end
    ftp.updateSSL = function(req) return conf.guard(updateSSL, req) end
    ftp.detect = M.detect
end

return M
