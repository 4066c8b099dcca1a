-- Dovecot: the POP3/IMAP functions of the agent (QV.popimap.*).
-- Files under the root (see qvconf.lua):
--   /etc/dovecot/local.conf               the server's configuration (Debian's
--                                         dovecot.conf includes it last)
--   /etc/dovecot/conf.d/10-auth.conf      Debian's, with its include of the
--                                         system passdb commented out
--   /etc/dovecot/quintovale/users.d/<address>   a mailbox: its passwd-file
--                                         line with the password's hash, home
--                                         and quota
--   /etc/dovecot/quintovale/locked.d/<address>  a mailbox of a locked
--                                         contract: its login is refused
--   /etc/dovecot/quintovale/locked        the locked contracts, one a line
--   /etc/dovecot/quintovale/ssl/dovecot.crt, .key   the server's certificate
--   /etc/dovecot/quintovale/revision      the configuration revision last applied
--   /var/mail/<contract>/<folder>/        a mailbox's maildir, with its
--                                         maildirsize quota file
--   /run/dovecot/master.pid               the master's PID (HUP reloads; none: started)
-- Every maildir belongs to the one mail user (QV.quintovale.mail_user,
-- "vmail" by default, made when the host lacks it). Postfix (postfix.lua)
-- hands mail over LMTP and asks for SMTP AUTH on the sockets this file
-- puts into its queue directory.

local conf = require("qvconf")
local postfix = require("postfix")
local sieve = require("sieve")
local tlsfiles = require("tlsfiles")

local M = {}

-- The PID file of the running daemon.
function M.pidFile()
    return conf.path("/run/dovecot/master.pid")
end

M.binary = "/usr/sbin/dovecot"
M.lock = "qv-dovecot"
-- The group of Dovecot's internal user, which its auth process runs as.
M.authGroup = "dovecot"

local function etc(rel)
    return conf.path("/etc/dovecot" .. rel)
end

-- One passwd-file per mailbox, named by its address.
function M.usersDir()
    return etc("/quintovale/users.d")
end

-- One file per refused login, as the users have theirs: Dovecot reads a
-- new one at the first login that names it, so a lock holds at once.
function M.lockedDir()
    return etc("/quintovale/locked.d")
end

function M.legacyUsersFile()
    return etc("/quintovale/users")
end

-- The checker reads the configuration as the daemon's start does: with
-- -x it opens every "<file" value, which -n alone takes on trust, so that
-- a certificate file the start could not open fails here. It prints one
-- setting only, never the contents of a key.
function M.checker()
    return { "/usr/bin/doveconf", "-x", "-c", etc("/dovecot.conf"), "-h", "hostname" }
end

-- A master that is not running is started (conf.reloadOrStart).
function M.reload()
    return conf.reloadOrStart(M.pidFile(), 1, "dovecot")
end

-- The mail user every maildir belongs to: its name, uid and gid.
function M.mailUser()
    local name = conf.name(QV.quintovale.mail_user or "vmail", "mail user")
    -- useradd refuses while another one holds the user database's lock:
    -- tried again a few times.
    for _ = 1, 20 do
        if QV.sys.user_exists(name) then
            break
        end
        QV.exec({ "/usr/sbin/useradd", "-r", "-U", "-M", "-d", "/var/mail", "-s", "/usr/sbin/nologin", name })
        if not QV.sys.user_exists(name) then
            os.execute("sleep 0.2")
        end
    end
    local uid = QV.sys.user_getId(name)
    local gid = QV.sys.user_getGroupId(name)
    if not uid or not gid then
        conf.fail("no mail user " .. name)
    end
    return name, uid, gid
end

function M.maildir(contract, folder)
    return conf.path("/var/mail/" .. postfix.contract(contract) .. "/" .. postfix.folder(folder))
end

-- A password as Dovecot stores it: a hash the panel keeps is taken as it
-- is, with its scheme named; a clear one (or the panel's "ct:" form) is
-- hashed here with SHA512-CRYPT. Nothing reaches the file in the clear.
function M.passwordHash(pw)
    if type(pw) ~= "string" or pw == "" then
        conf.fail("the mailbox has no password")
    end
    local scheme, rest = pw:match("^{([%u%d%-]+)}(.*)$")
    if scheme then
        local ok = (scheme == "SHA512-CRYPT" and rest:match("^%$6%$[%w./]+%$[%w./]+$"))
            or (scheme == "SHA256-CRYPT" and rest:match("^%$5%$[%w./]+%$[%w./]+$"))
            or (scheme == "BLF-CRYPT" and rest:match("^%$2[aby]%$%d%d%$[%w./]+$"))
            or (scheme == "CRAM-MD5" and rest:match("^%x+$") and #rest == 64)
        if ok then
            return pw
        end
    elseif pw:match("^%$6%$[%w./]+%$[%w./]+$") and #pw <= 128 then
        return "{SHA512-CRYPT}" .. pw
    elseif pw:match("^%$2[aby]%$%d%d%$[%w./]+$") and #pw == 60 then
        return "{BLF-CRYPT}" .. pw
    elseif pw:match("^%$1%$%x+$") and #pw == 35 then
        -- The panel's older unsalted digest.
        return "{PLAIN-MD5}" .. pw:sub(4)
    end
    local clear = pw:gsub("^ct:", "", 1)
    if clear == "" then
        conf.fail("the mailbox has no password")
    end
    local hash = QV.crypt.crypt(clear, "$6$")
    if type(hash) ~= "string" or not hash:match("^%$6%$") then
        conf.fail("the password cannot be hashed")
    end
    return "{SHA512-CRYPT}" .. hash
end

local function mtime(path)
    local code, out = QV.exec({ "/usr/bin/stat", "-c", "%Y", path })
    return code == 0 and out and tonumber(out:match("^(%d+)")) or nil
end

-- A mailbox's own file, named by its address as Dovecot expands the
-- login name (%Lu). Dovecot's login alphabet has no "/", the one character
-- of a local part that would make the name a path.
function M.userFile(address)
    if address:find("/", 1, true) then
        conf.fail("the address " .. address .. " cannot log in to Dovecot: it holds a /")
    end
    return M.usersDir() .. "/" .. address
end

local function readUser(address)
    local text = conf.read(M.userFile(address))
    return text and text:match("^([^\n]+)") or nil
end

-- Dovecot takes a changed user file only when its mtime (in whole
-- seconds) or its size differ from the version it read, and looks at it
-- at most once a second. Each version gets an mtime past the one before,
-- so that a password changed twice in a second is not missed; the answer
-- is the second of the write, for awaitNextLook. A new file is read at
-- the first login that names it: a new mailbox logs in at once.
local function writeUser(address, line)
    local path = M.userFile(address)
    local before = conf.exists(path) and mtime(path) or nil
    -- Dovecot's auth process reads it as Dovecot's own user; no one else
    -- sees the hashes.
    local ok, text = conf.replace({ { path = path, content = line and (line .. "\n"), mode = "0640",
        owner = "root:" .. M.authGroup } }, {})
    if not ok then
        conf.fail(text)
    end
    local written = os.time()
    if line and before and before >= written then
        QV.exec({ "/usr/bin/touch", "-m", "-d", string.format("@%d", before + 1), path })
    end
    return written
end

-- Until Dovecot's next look at a removed user file a login of its mailbox
-- still succeeds, and makes its maildir again: removal waits for the
-- second after the write.
local function awaitNextLook(written)
    while os.time() <= written do
        QV.exec({ "/bin/sleep", "0.05" })
    end
end

-- Every way a login goes (removal, rename, a mailbox made a forward only)
-- answers only once Dovecot no longer takes it.
local function removeUser(address)
    if conf.exists(M.userFile(address)) then
        awaitNextLook(writeUser(address, nil))
    end
end

-- The users' directory names every mailbox of the host: only Dovecot's
-- auth process lists and enters it, not the web spaces' users.
local function makeUsersDir()
    conf.mkdir(M.usersDir())
    conf.chmod(etc("/quintovale"), "0755")
    for _, d in ipairs({ M.usersDir(), M.lockedDir() }) do
        conf.mkdir(d)
        conf.chown(d, "root:" .. M.authGroup)
        conf.chmod(d, "0750")
    end
end

-- Hosts configured before the mailboxes had files of their own keep them
-- in one users file: each line moves to its mailbox's file before the
-- configuration that reads those files takes the old one's place.
local function splitLegacyUsers()
    local text = conf.read(M.legacyUsersFile())
    if not text then
        return
    end
    makeUsersDir()
    for line in text:gmatch("[^\n]+") do
        local user = line:match("^([^:#]+):")
        if user and not user:find("/", 1, true) and not conf.exists(M.userFile(user)) then
            writeUser(user, line)
        end
    end
end

-- The server's configuration: what the mailboxes need, then the panel's
-- settings of the last QV.popimap.configure.
local function localConf(opts)
    opts = opts or {}
    local _, uid, gid = M.mailUser()
    local lines = {
        "# Written by quintovale; changes here are overwritten.",
        "protocols = imap pop3 lmtp",
        "auth_mechanisms = plain login",
        "first_valid_uid = " .. string.format("%d", math.min(uid, 500)),
        "mail_location = maildir:~/",
        "mail_plugins = $mail_plugins quota",
        -- A locked contract's mailboxes: found here, the login fails
        -- whatever the password (IMAP, POP3 and Postfix's SMTP AUTH alike).
        "passdb {",
        "  driver = passwd-file",
        "  deny = yes",
        "  args = username_format=%Lu " .. M.lockedDir() .. "/%Lu",
        "}",
        "passdb {",
        "  driver = passwd-file",
        "  args = scheme=SHA512-CRYPT username_format=%Lu " .. M.usersDir() .. "/%Lu",
        "}",
        "userdb {",
        "  driver = passwd-file",
        "  args = username_format=%Lu " .. M.usersDir() .. "/%Lu",
        "  default_fields = uid=" .. uid .. " gid=" .. gid,
        "}",
        "protocol imap {",
        "  mail_plugins = $mail_plugins imap_quota",
        "}",
        "plugin {",
        "  quota = maildir:User quota",
        "}",
        "service auth {",
        "  unix_listener " .. postfix.authSocket() .. " {",
        "    mode = 0660",
        "    user = postfix",
        "    group = postfix",
        "  }",
        "}",
        "service lmtp {",
        "  unix_listener " .. postfix.lmtpSocket() .. " {",
        "    mode = 0600",
        "    user = postfix",
        "  }",
        "}",
    }
    local function add(line)
        lines[#lines + 1] = line
    end
    if opts.hostname then
        add("hostname = " .. opts.hostname)
    end
    local tlsPorts = false
    if opts.tls then
        add("ssl = " .. (opts.sslonly and "required" or "yes"))
        add("ssl_cert = <" .. opts.tls .. ".crt")
        add("ssl_key = <" .. opts.tls .. ".key")
        if opts.strong then
            add("ssl_min_protocol = TLSv1.2")
            add("ssl_cipher_list = ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM")
            add("ssl_prefer_server_ciphers = yes")
        end
        if opts.sslonly then
            add("disable_plaintext_auth = yes")
        end
        tlsPorts = opts.sslports
    else
        add("ssl = no")
    end
    local function service(name, plain, plainPort, tlsName, tlsPort, limit)
        add("service " .. name .. "-login {")
        add("  inet_listener " .. plain .. " {")
        add("    port = " .. string.format("%d", conf.port(plainPort)))
        add("  }")
        add("  inet_listener " .. tlsName .. " {")
        add("    port = " .. (tlsPorts and string.format("%d", conf.port(tlsPort)) or "0"))
        add("  }")
        add("}")
        if limit then
            add("service " .. name .. " {")
            add("  process_limit = " .. string.format("%d", limit))
            add("}")
        end
    end
    service("imap", "imap", 143, "imaps", 993, opts.imapconn)
    service("pop3", "pop3", 110, "pop3s", 995, opts.pop3conn)
    for _, line in ipairs(sieve.settings() or {}) do
        add(line)
    end
    -- An autoresponder's answer goes out through the host's sendmail; a
    -- private root's Postfix takes mail only on its SMTP port (Debian's
    -- setgid postdrop refuses another configuration directory to the mail
    -- user that delivers).
    if conf.root() ~= "/" then
        add("submission_host = 127.0.0.1:" .. string.format("%d", conf.port(25)))
    end
    if opts.quotawarning then
        local name = M.mailUser()
        add("plugin {")
        add("  quota_warning = storage=" .. string.format("%d", M.QUOTA_WARNING) .. "%% quota-warning "
            .. string.format("%d", M.QUOTA_WARNING) .. " %u %h")
        add("}")
        add("service quota-warning {")
        add("  executable = script " .. M.quotaWarningScript())
        add("  user = " .. name)
        add("  unix_listener quota-warning {")
        add("    user = " .. name)
        add("    mode = 0600")
        add("  }")
        add("}")
    end
    return table.concat(lines, "\n") .. "\n"
end

-- The share of its quota at which a mailbox is warned, once each time it
-- fills past it.
M.QUOTA_WARNING = 90

function M.quotaWarningScript()
    return etc("/quintovale/quota-warning")
end

-- The warning itself: Dovecot runs it as the mail user with the share,
-- the login and the mailbox's home, and it puts the mail straight into
-- the maildir, as a delivery does (tmp/, then new/): a delivery through
-- Dovecot would be refused by the very quota it warns of. A home outside
-- the mail directory is not written to.
local function quotaWarningText()
    local top = conf.path("/var/mail") .. "/"
    return table.concat({
        "#!/bin/sh",
        "# Written by quintovale; changes here are overwritten.",
        "percent=$1 user=$2 home=$3",
        "case \"$home\" in",
        "  " .. top:gsub("[^%w/_.-]", "\\%0") .. "*/*) ;;",
        "  *) exit 0 ;;",
        "esac",
        "case \"$home\" in *..*) exit 0 ;; esac",
        "case \"$percent\" in *[!0-9]*|'') exit 0 ;; esac",
        "name=$(date +%s).P$$.quota-warning",
        "umask 077",
        "{",
        "  printf 'From: Mail server <MAILER-DAEMON>\\n'",
        "  printf 'To: %s\\n' \"$user\"",
        "  printf 'Subject: Your mailbox is %s%% full\\n' \"$percent\"",
        "  printf 'Date: %s\\n' \"$(LC_ALL=C date -R)\"",
        "  printf 'Auto-Submitted: auto-generated\\n'",
        "  printf 'Content-Type: text/plain; charset=us-ascii\\n\\n'",
        "  printf 'Your mailbox has used %s%% of its storage. When it is full, new mail is refused.\\n' \"$percent\"",
        "  printf 'Please delete mail you no longer need.\\n'",
        "} > \"$home/tmp/$name\" && mv \"$home/tmp/$name\" \"$home/new/$name\"",
        "",
    }, "\n")
end

local function optionsFile()
    return etc("/quintovale/settings")
end

-- The options of the last configuration, one "key value" a line.
local function savedOptions()
    local opts = {}
    for line in (conf.read(optionsFile()) or ""):gmatch("[^\n]+") do
        local k, v = line:match("^(%S+) (.*)$")
        if k then
            if v == "true" then
                v = true
            elseif v:match("^%d+$") then
                v = tonumber(v)
            end
            opts[k] = v
        end
    end
    return opts
end

local function optionsText(opts)
    local keys = conf.sortedKeys(opts)
    local lines = {}
    for _, k in ipairs(keys) do
        lines[#lines + 1] = k .. " " .. tostring(opts[k])
    end
    return table.concat(lines, "\n") .. "\n"
end

-- The certificate and key that Debian's 10-ssl.conf names. Dovecot reads
-- a "<file" value where it is set, before local.conf can set another one,
-- so that a host without them (the package makes them only from the
-- ssl-cert snakeoil pair, when that exists) cannot start Dovecot at all,
-- whatever local.conf says. When both are missing they become the server's
-- certificate (links to the module's own files) or, without one, a
-- self-signed pair for the host name, as a stock installation has. A file
-- of the administrator's is never replaced.
function M.stockTls()
    return etc("/private/dovecot.pem"), etc("/private/dovecot.key")
end

local function ensureStockTls(opts)
    local crt, key = M.stockTls()
    if conf.exists(crt) or conf.exists(key) then
        return
    end
    local dirPath = etc("/private")
    conf.mkdir(dirPath)
    conf.chmod(dirPath, "0700")
    -- Links whose targets are gone count as missing and are made anew.
    os.remove(crt)
    os.remove(key)
    if opts.tls then
        for _, pair in ipairs({ { opts.tls .. ".crt", crt }, { opts.tls .. ".key", key } }) do
            local code, _, err = QV.exec({ "/bin/ln", "-s", pair[1], pair[2] })
            if code ~= 0 then
                conf.fail("cannot link " .. pair[2] .. ": " .. tostring(err))
            end
        end
        return
    end
    tlsfiles.selfSigned(crt, key, opts.hostname, "Dovecot")
end

-- Debian's 10-auth.conf includes auth-system.conf.ext, whose PAM passdb
-- and passwd userdb come before local.conf's: every host account (a web
-- space's user among them) could log in to IMAP and POP3 with its system
-- password, and each mailbox login waited for PAM's refusal (about two
-- seconds) before the mailboxes' own file was asked. local.conf cannot
-- take a passdb out again, so the include is commented out where Debian's
-- administrator would do it; the text of the file is kept otherwise. The
-- new file (nil when nothing is to change) is checked with the rest.
function M.authConf()
    return etc("/conf.d/10-auth.conf")
end

local function systemAuthOff()
    local text = conf.read(M.authConf())
    if not text then
        return nil
    end
    local out, changed = {}, false
    for line in (text .. (text:sub(-1) == "\n" and "" or "\n")):gmatch("([^\n]*)\n") do
        if line:match("^%s*!include%S*%s+auth%-system%.conf%.ext%s*$") then
            line = "#" .. line .. " # off: only the panel's mailboxes log in (quintovale)"
            changed = true
        end
        out[#out + 1] = line
    end
    if not changed then
        return nil
    end
    return table.concat(out, "\n") .. "\n"
end

local function apply(opts, extra, checkers)
    conf.mkdir(etc("/quintovale"))
    ensureStockTls(opts)
    makeUsersDir()
    splitLegacyUsers()
    local files = {
        { path = etc("/local.conf"), content = localConf(opts) },
        { path = optionsFile(), content = optionsText(opts) },
    }
    if opts.quotawarning then
        files[#files + 1] = { path = M.quotaWarningScript(), content = quotaWarningText(), mode = "0755" }
    end
    local auth = systemAuthOff()
    if auth then
        files[#files + 1] = { path = M.authConf(), content = auth }
    end
    local ok, text = conf.replaceAndReload(M, files, extra, checkers)
    if ok then
        os.remove(M.legacyUsersFile())
    end
    return ok, text
end

local function ensureConf()
    local text = conf.read(etc("/local.conf")) or ""
    -- A configuration written before Pigeonhole came would store
    -- autoresponders that never answer.
    local sieveMissing = sieve.installed() and not text:find(sieve.dir() .. "/", 1, true)
    if not text:find(M.usersDir() .. "/", 1, true) or not text:find(M.lockedDir() .. "/", 1, true)
        or systemAuthOff() or sieveMissing then
        local ok, err = apply(savedOptions())
        if not ok then
            conf.fail(err)
        end
    end
end

-- The maildir of a mailbox, made for the mail user so that Dovecot's
-- deliveries (as that user) can fill it; user is M.mailUser()'s answer.
local function makeMaildir(contract, folder, user)
    local name = user[1]
    local top = conf.path("/var/mail")
    conf.mkdir(top)
    local parent = top .. "/" .. contract
    local path = parent .. "/" .. folder
    for _, d in ipairs({ parent, path }) do
        if QV.fs.is_symlink(d) then
            conf.fail("the maildir " .. d .. " is a symbolic link")
        end
        if not QV.fs.is_dir(d) then
            local made, err = QV.fs.mkdir(d, "0700")
            if not made and not QV.fs.is_dir(d) then
                conf.fail(tostring(err))
            end
        end
        -- The user's login group, the gid mailUser found.
        conf.chown(d, name .. ":")
    end
    return path
end

local function quotaRule(q)
    if q == nil then
        return nil
    end
    q = tonumber(q)
    if not q or q < 0 or q ~= math.floor(q) then
        conf.fail("the quota is not a number of megabytes")
    end
    if q == 0 then
        return nil
    end
    return string.format("*:storage=%dM", math.min(q, 2 ^ 40))
end

-- The domain's owner on the SMTP side, which the agent configures first:
-- another contract's domain, or another mailbox's address, is not taken.
local function checkOwner(r)
    local owner = postfix.domainOwner(r.domain)
    if owner and owner ~= "OK" and owner ~= r.contract then
        conf.fail("the domain " .. r.domain .. " belongs to another hosting contract")
    end
    local line = readUser(r.address)
    if line and line:match("^[^:]*:[^:]*:[^:]*:[^:]*:[^:]*:([^:]*):") ~= M.maildir(r.contract, r.folder) then
        conf.fail("the address " .. r.address .. " belongs to another mailbox")
    end
end

local function lockedFile()
    return etc("/quintovale/locked")
end

local function lockedContracts()
    return conf.nameSet(lockedFile())
end

local function lockFile(address)
    return M.lockedDir() .. "/" .. M.userFile(address):match("([^/]+)$")
end

-- A mailbox's login refused (locked) or taken again; a removed refusal
-- holds until Dovecot's next look at the file, as a removed user does.
local function setLogin(address, locked)
    local path = lockFile(address)
    if locked then
        if not conf.exists(path) then
            local ok, text = conf.replace({ { path = path, content = address .. "\n", mode = "0640",
                owner = "root:" .. M.authGroup } }, {})
            if not ok then
                conf.fail(text)
            end
        end
        return nil
    end
    if conf.exists(path) then
        local ok, text = conf.replace({ { path = path } }, {})
        if not ok then
            conf.fail(text)
        end
        return os.time()
    end
    return nil
end

-- Runs fn(r) under the lock once the address is free or the mailbox's
-- own; when fn succeeded, a former address's file goes (a failed change
-- leaves the mailbox its old login).
local function withMailbox(req, fn)
    local r = postfix.mailboxRequest(req)
    M.userFile(r.address)
    return conf.locked(M.lock, function()
        -- A host's former shared file is split first: the owner check
        -- reads the mailbox's own file.
        ensureConf()
        checkOwner(r)
        local ok, text = fn(r)
        if ok and r.old and r.old ~= r.address and not r.old:find("/", 1, true) then
            removeUser(r.old)
            setLogin(r.old, false)
        end
        return ok, text
    end)
end

local function setMailbox(_, req)
    return withMailbox(req, function(r)
        if r.mailbox then
            local hash = M.passwordHash(req.password)
            -- Each command the agent runs forks it: the mail user is looked
            -- up once per mailbox.
            local user = table.pack(M.mailUser())
            local home = makeMaildir(r.contract, r.folder, user)
            local rule = quotaRule(req.quota)
            local uid, gid = user[2], user[3]
            -- A mailbox that a locked contract gains is locked with it.
            setLogin(r.address, lockedContracts()[r.contract] == true)
            writeUser(r.address, table.concat({ r.address, hash, string.format("%d", uid), string.format("%d", gid),
                "", home, "", rule and ("userdb_quota_rule=" .. rule) or "" }, ":"))
            -- The address may have changed with this command: the former
            -- one's answer goes with it.
            if r.old and r.old ~= r.address then
                sieve.forget(r.old)
            end
            local files, checkers = sieve.files(r.address, r.aliases, req, user[1], etc("/dovecot.conf"))
            if #files > 0 then
                local ok, text = conf.replace(files, checkers)
                if not ok then
                    return false, "the autoresponder was refused: " .. text
                end
            end
        else
            removeUser(r.address)
            setLogin(r.address, false)
            sieve.forget(r.address)
        end
        return true
    end)
end

local function deleteMailbox(_, req)
    return withMailbox(req, function(r)
        removeUser(r.address)
        setLogin(r.address, false)
        sieve.forget(r.address)
        -- The mail goes with the mailbox.
        local path = M.maildir(r.contract, r.folder)
        if QV.fs.is_dir(path) and not QV.fs.is_symlink(path) then
            local code, _, err = QV.exec({ "/bin/rm", "-rf", "--one-file-system", "--", path })
            if code ~= 0 then
                return false, "cannot remove the maildir " .. path .. ": " .. tostring(err)
            end
        end
        return true
    end)
end

-- A contract's mail lock (QV.popimap.editlock, after QV.smtp.editlock):
-- the logins of its mailboxes, found by their homes below the contract's
-- mail directory, are refused or taken again.
local function editlock(req)
    conf.request(req)
    local contract = postfix.contract(req.subscription)
    if type(req.locked) ~= "boolean" then
        conf.fail("locked is not true or false: " .. conf.show(req.locked))
    end
    return conf.locked(M.lock, function()
        ensureConf()
        conf.setName(lockedFile(), contract, req.locked)
        local home = conf.path("/var/mail/" .. contract .. "/")
        local lastRemoval
        for _, file in ipairs(QV.fs.glob(M.usersDir() .. "/*") or {}) do
            local address = file:match("([^/]+)$")
            local line = readUser(address)
            local h = line and line:match("^[^:]*:[^:]*:[^:]*:[^:]*:[^:]*:([^:]*):")
            if h and h:sub(1, #home) == home then
                lastRemoval = setLogin(address, req.locked) or lastRemoval
                -- Sessions opened before the lock end with it.
                if req.locked then
                    QV.exec({ "/usr/bin/doveadm", "-c", etc("/dovecot.conf"), "kick", address })
                end
            end
        end
        if lastRemoval then
            awaitNextLook(lastRemoval)
        end
        return true
    end)
end

local function tlsBase()
    return etc("/quintovale/ssl/dovecot")
end

local function tlsFiles(req)
    local ssl = etc("/quintovale/ssl")
    conf.mkdir(ssl)
    conf.chmod(ssl, "0700")
    -- The same checks of the PEM text and of the pair as for Postfix.
    local text = {}
    for _, k in ipairs({ "ssl_crt", "ssl_key", "ssl_ca" }) do
        text[k] = req[k]
    end
    local files, checker = tlsfiles.filesAt(tlsBase(), text)
    return files, checker
end

local function configure(req)
    conf.request(req)
    local opts = {}
    if req.quotawarning ~= nil and type(req.quotawarning) ~= "boolean" then
        conf.fail("quotawarning is not true or false: " .. conf.show(req.quotawarning))
    end
    opts.quotawarning = req.quotawarning == true or nil
    if req.hostname ~= nil and req.hostname ~= "" then
        opts.hostname = conf.domain(req.hostname, "host name")
    end
    for _, k in ipairs({ "imapconn", "pop3conn" }) do
        local v = req[k]
        if v ~= nil and v ~= -1 then
            v = tonumber(v)
            if not v or v < 1 or v > 9999 or v ~= math.floor(v) then
                conf.fail(k .. " is not a connection limit: " .. conf.show(req[k]))
            end
            opts[k] = v
        end
    end
    local extra, checkers = {}, {}
    if req.ssl == true then
        local files, checker = tlsFiles(req)
        extra = files
        checkers[1] = checker
        opts.tls = tlsBase()
        opts.sslonly = req.sslonly == true or nil
        opts.sslports = req.sslports == true or nil
        opts.strong = req.sslstrong == true or nil
    end
    return conf.configured(M.lock, etc("/quintovale/revision"), req.revision, function()
        return apply(opts, extra, checkers)
    end)
end

-- What the agent reports of Dovecot (SYSINFO "popimapserver"). CRAM-MD5
-- needs the clear password, which the users file never holds.
local function detect()
    if not QV.fs.is_file(M.binary) then
        return {}
    end
    local found = { type = "dovecot", config = etc(""), disable_cram = true, units = { dovecot = "dovecot.service" } }
    local code, out = QV.exec({ M.binary, "--version" })
    if code == 0 and out then
        found.binversion = out:match("^(%S+)")
    end
    found.pkgversion = conf.pkgversion("dovecot-core")
    return { found }
end

M.detect = conf.safeDetect(detect)

-- What of the panel's documents this module reads beside what it shares
-- with postfix.lua (the mailbox's address and place, its lock); see
-- apache_panel.lua's members for the form. The autoresponder is sieve.lua's.
local mailbox = {
    password = true, quota = true, autoresponder = true, autosubject = true, automessage = true, autoreplyend = true,
}
M.members = {
    ["QV.mail.add"] = mailbox,
    ["QV.mail.edit"] = mailbox,
    ["QV.mail.editlock"] = { subscription = true, locked = true },
    -- The agent's handler copies "server" and "revision" into its answer.
    ["QV.popimap.configure"] = {
        server = true, revision = true, imapconn = true, pop3conn = true, hostname = true, quotawarning = true,
        ssl = true, ssl_key = true, ssl_crt = true, ssl_ca = true, sslonly = true, sslports = true, sslstrong = true,
    },
    ["QV.popimap.updateSSL"] = { ssl_key = true, ssl_crt = true, ssl_ca = true },
}

function M.install(popimap)
    popimap.addMailbox = function(...) return conf.guard(setMailbox, ...) end
    popimap.editMailbox = popimap.addMailbox
    popimap.deleteMailbox = function(...) return conf.guard(deleteMailbox, ...) end
    popimap.configure = function(req) return conf.guard(configure, req) end
    popimap.editlock = function(req) return conf.guard(editlock, req) end
    popimap.updateSSL = function(req) return conf.guard(conf.updateTls, M, tlsFiles, req) end
    popimap.detect = M.detect
end

return M
