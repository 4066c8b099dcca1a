-- What the service modules share: where files go, how values chosen by a
-- customer are checked before they reach a configuration file, and how a
-- set of files replaces the running configuration.
--
-- Every path the modules write lies under one root directory,
-- QV.quintovale.root: "/" on a managed server; a test (or a developer)
-- points it at a private directory, either by setting the field before it
-- calls a function or through the environment variable QV_LUA_ROOT, which
-- the main script reads when it is loaded.

local M = {}

function M.root()
    local root = QV.quintovale.root
    if type(root) ~= "string" or root == "" then
        return "/"
    end
    return root
end

-- The path of `abs` (an absolute path of the production layout) under the root.
function M.path(abs)
    local root = M.root()
    if root == "/" then
        return abs
    end
    return (root:gsub("/+$", "")) .. abs
end

-- The port a daemon listens on for a port of the production layout: the
-- same port, unless QV.quintovale.ports (a table) or the environment
-- variable QV_LUA_PORTS ("80=18080,443=18443") moves it, so that a test's
-- daemons need neither the privileged ports nor the host's own.
function M.port(port)
    port = tonumber(port)
    local map = QV.quintovale.ports
    if type(map) ~= "table" then
        map = {}
        for from, to in (os.getenv("QV_LUA_PORTS") or ""):gmatch("(%d+)=(%d+)") do
            map[tonumber(from)] = tonumber(to)
        end
    end
    return tonumber(map[port]) or port
end

-- A raised failure: the modules' public functions turn it into their
-- answer (false and the text) through M.guard.
function M.fail(text)
    error({ qvconf = text }, 0)
end

function M.guard(fn, ...)
    local result = table.pack(pcall(fn, ...))
    if result[1] then
        return table.unpack(result, 2, result.n)
    end
    local err = result[2]
    if type(err) == "table" and err.qvconf then
        return false, err.qvconf
    end
    return false, tostring(err)
end

-- Quotes a text for a log line or a message: cut to a length, control
-- characters shown as escapes.
function M.show(value)
    local s = tostring(value)
    if #s > 64 then
        s = s:sub(1, 64) .. "..."
    end
    return (s:gsub("%c", function(c) return string.format("\\x%02x", c:byte()) end))
end

-- A system user or group name.
function M.name(value, what)
    if type(value) ~= "string" or #value > 32 or not value:match("^[a-z_][a-z0-9_.-]*$") then
        M.fail((what or "name") .. " is not a valid system name: " .. M.show(value))
    end
    return value
end

-- A host name as a server name or alias: letters, digits, hyphens and dots,
-- an optional leading "*." wildcard.
function M.hostname(value, what)
    local ok = type(value) == "string" and #value > 0 and #value <= 253
    if ok then
        local rest = value:gsub("^%*%.", "", 1)
        ok = rest:match("^[%w_][%w_%-%.]*$") ~= nil and not rest:find("..", 1, true)
            and not rest:find("%.$")
    end
    if not ok then
        M.fail((what or "host name") .. " is not a valid host name: " .. M.show(value))
    end
    return value
end

-- A text that goes between double quotes: no quote, no backslash, no
-- control character (a line feed would end the directive).
function M.text(value, what)
    if type(value) == "number" then
        value = tostring(value)
    end
    if type(value) ~= "string" or #value > 1024 or value:find('[%c"\\]') then
        M.fail((what or "value") .. " holds a character that is not allowed: " .. M.show(value))
    end
    return value
end

-- The segments of a relative path: no "..", no ".", no empty segment in the
-- middle, no character that M.text refuses.
local function segments(value, what)
    M.text(value, what)
    local list = {}
    for seg in value:gmatch("[^/]+") do
        if seg == ".." or seg == "." then
            M.fail((what or "path") .. " may not hold '.' or '..' segments: " .. M.show(value))
        end
        list[#list + 1] = seg
    end
    return list
end

-- A path inside `base` (absolute): `value` relative to it, or absolute and
-- below it.
function M.inside(base, value, what)
    if value == nil or value == "" then
        return base
    end
    local list = segments(value, what)
    if value:sub(1, 1) == "/" then
        local prefix = base:gsub("/+$", "") .. "/"
        local whole = "/" .. table.concat(list, "/")
        if whole ~= base and whole:sub(1, #prefix) ~= prefix then
            M.fail((what or "path") .. " lies outside the web space: " .. M.show(value))
        end
        return whole
    end
    if #list == 0 then
        return base
    end
    return (base:gsub("/+$", "")) .. "/" .. table.concat(list, "/")
end

-- An absolute path.
function M.absolute(value, what)
    if type(value) ~= "string" or value:sub(1, 1) ~= "/" then
        M.fail((what or "path") .. " is not an absolute path: " .. M.show(value))
    end
    local list = segments(value, what)
    return "/" .. table.concat(list, "/")
end

local function exists(path)
    local f = io.open(path, "r")
    if f then
        f:close()
        return true
    end
    return false
end
M.exists = exists

-- Creates a directory and its missing parents with mode 0755 whatever the
-- process's umask: the daemons' users walk through them. Another worker
-- that makes one of them at the same time is no failure.
function M.mkdir(dir)
    local path = ""
    for seg in dir:gmatch("[^/]+") do
        path = path .. "/" .. seg
        if not QV.fs.is_dir(path) then
            local made, err = QV.fs.mkdir(path, "0755")
            if not made and not QV.fs.is_dir(path) then
                M.fail(tostring(err))
            end
        end
    end
end

-- A directory's or file's mode and owner as a module sets them: QV.fs
-- follows no link a service's user or a tenant may have planted, and a
-- failure fails the change with the system's text.
function M.chmod(path, mode)
    local ok, err = QV.fs.chmod(path, mode)
    if not ok then
        M.fail(tostring(err))
    end
end

function M.chown(path, owner)
    local ok, err = QV.fs.chown(path, owner)
    if not ok then
        M.fail(tostring(err))
    end
end

-- Runs a checker command; true, or false with its output.
function M.check(argv)
    local code, out, err = QV.exec(argv)
    if code == 0 then
        return true
    end
    local text = ((err or "") .. (out or "")):gsub("%s+$", "")
    if text == "" then
        text = argv[1] .. " exited with code " .. tostring(code)
    end
    return false, text
end

-- Whether a name exists, a dangling link included.
local function present(path)
    return QV.fs.is_file(path) == true or QV.fs.is_symlink(path) == true or QV.fs.is_dir(path) == true
end

-- Where a file is staged before it replaces `path`: beside it, under a
-- name with a leading dot when staging is "hidden" (for directories whose
-- daemon reads every other name). The name ends with the replace's own tag:
-- two writers of one file (a second agent, a command run by hand) never
-- stage under one name, where the later would remove the earlier's copy.
local function stagedPath(path, staging, tag)
    local dir, base = path:match("^(.*)/([^/]*)$")
    if staging == "hidden" then
        return dir .. "/." .. base .. ".qvnew." .. tag
    end
    return path .. ".qvnew." .. tag
end

-- A process as "<pid>-<start time>", so that a number used again by
-- another process is not taken for the one that wrote a journal; nil when
-- no such process runs.
local function processTag(pid)
    local text = M.read("/proc/" .. pid .. "/stat")
    local id, rest = (text or ""):match("^(%d+) .*%) (.*)$")
    if not id then
        return nil
    end
    local fields = {}
    for field in rest:gmatch("%S+") do
        fields[#fields + 1] = field
    end
    -- Field 22 of the line, the 20th after the command's name.
    return fields[20] and (id .. "-" .. fields[20]) or nil
end

local function journalDir()
    return M.path("/var/lib/quintovale/replace")
end

local function syncDirs(files)
    local done = {}
    for _, f in ipairs(files) do
        local dir = f.path:match("^(.*)/[^/]*$")
        if dir and not done[dir] then
            done[dir] = true
            QV.fs.sync_dir(dir)
        end
    end
end

-- Puts back what a journal names: each old file from its ".qvold" link,
-- each file that was new is removed, each staged file goes. Every step
-- can be taken again, so an undo that is itself cut short is finished at
-- the next start.
local function undo(journal, text)
    local files = {}
    for kind, path in text:gmatch("(%a+)\t([^\n]+)\n") do
        if kind == "old" then
            if present(path .. ".qvold") then
                os.rename(path .. ".qvold", path)
                -- Both names of one file: rename leaves them be.
                if present(path .. ".qvold") then
                    os.remove(path .. ".qvold")
                end
            end
        elseif kind == "new" then
            os.remove(path)
        elseif kind == "tmp" then
            os.remove(path)
        end
        files[#files + 1] = { path = path }
    end
    syncDirs(files)
    os.remove(journal)
    QV.fs.sync_dir(journalDir())
end

-- Finishes the replaces of an agent that died half-way: every journal of
-- a process that no longer runs is undone, so each file is again the one
-- its checker last accepted. Journals of running processes (this one's
-- other threads among them) are theirs.
function M.recover()
    for _, journal in ipairs(QV.fs.glob(journalDir() .. "/*.replace") or {}) do
        local pid, start = journal:match("/(%d+)%-(%d+)%-[%w]+%.replace$")
        if pid and processTag(pid) ~= pid .. "-" .. start then
            local text = M.read(journal)
            if text then
                QV.log.print(QV.log.WARNING, "undoing the unfinished replace of " .. journal)
                undo(journal, text)
            end
        end
    end
end

local function discard(files)
    for _, f in ipairs(files) do
        if f.tmp then
            os.remove(f.tmp)
        end
    end
end

-- A checker run on the staged files: each argument that names a file of
-- the set names its staged copy instead.
local function stagedArgv(checker, files)
    local map = {}
    for _, f in ipairs(files) do
        if f.tmp then
            map[f.path] = f.tmp
        end
    end
    local argv = {}
    for i, a in ipairs(checker) do
        argv[i] = map[a] or a
    end
    return argv
end

-- Puts the old files of a live check back in place: each by a rename of
-- its ".qvold" link, so that its path is never missing.
local function rollback(files, journal)
    for i = #files, 1, -1 do
        local f = files[i]
        if f.old then
            os.rename(f.path .. ".qvold", f.path)
            if present(f.path .. ".qvold") then
                os.remove(f.path .. ".qvold")
            end
        elseif f.placed then
            os.remove(f.path)
        end
        if f.tmp and not f.placed then
            os.remove(f.tmp)
        end
    end
    syncDirs(files)
    os.remove(journal)
    QV.fs.sync_dir(journalDir())
end

-- The set with each file's companion just before it: a companion takes
-- its place first, so that an agent killed between the two renames
-- leaves a new companion beside the old text, never the old companion
-- beside a new text that its writer would take as hashed already.
local function withCompanions(files)
    local set = {}
    for _, f in ipairs(files) do
        local c = f.companion
        if c ~= nil then
            if type(c) ~= "table" or type(c.suffix) ~= "string" or not c.suffix:match("^%.[%w_]+$")
                    or type(c.command) ~= "function" then
                M.fail("not a companion of " .. M.show(f.path))
            end
            -- A file that is no file path is refused by its own name.
            -- A derived file holds what its source holds: it is no more
            -- readable than the source unless the companion says whose it is.
            if type(f.path) == "string" then
                set[#set + 1] = { path = f.path .. c.suffix, source = f, mode = c.mode or f.mode,
                    owner = c.owner or f.owner }
            end
        end
        set[#set + 1] = f
    end
    return set
end

-- Makes each companion from its file's staged copy: the command of the
-- companion (given the staged path) leaves it beside that copy under the
-- companion's suffix. Companions that name the same batch function are
-- made by one command for all their staged copies (given as a list):
-- postmap hashes several maps in one run, and a process per map cost a
-- mailbox's change more than the maps themselves. True, or false with the
-- command's text (a batch's refusal is its first file's).
local function makeCompanions(set)
    local batches, order = {}, {}
    local function made(group, ok, text)
        for _, f in ipairs(group) do
            if ok and not present(f.tmp) then
                ok, text = false, "no " .. f.source.companion.suffix .. " file was made from " .. f.path
            end
            -- The command makes the file with modes of its own (postmap:
            -- 0644, as the source's owner), set here before it is renamed.
            if ok and f.owner then
                ok, text = QV.fs.chown(f.tmp, f.owner)
            end
            if ok and f.mode then
                ok, text = QV.fs.chmod(f.tmp, f.mode)
            end
            if not ok then
                local c = f.source.companion
                return false, c.refusal and (c.refusal .. ": " .. text) or text
            end
        end
        return true
    end
    for _, f in ipairs(set) do
        local src = f.source
        if src and src.tmp then
            f.tmp = src.tmp .. src.companion.suffix
            os.remove(f.tmp)
            local batch = src.companion.batch
            if batch ~= nil then
                if type(batch) ~= "function" then
                    M.fail("not a companion batch of " .. M.show(src.path))
                end
                if not batches[batch] then
                    batches[batch] = {}
                    order[#order + 1] = batch
                end
                table.insert(batches[batch], f)
            else
                local ok, text = made({ f }, M.check(src.companion.command(src.tmp)))
                if not ok then
                    return false, text
                end
            end
        end
    end
    for _, batch in ipairs(order) do
        local staged = {}
        for i, f in ipairs(batches[batch]) do
            staged[i] = f.source.tmp
        end
        local ok, text = made(batches[batch], M.check(batch(staged)))
        if not ok then
            return false, text
        end
    end
    return true
end

-- Replaces a set of files: each entry {path=, content=, mode=, owner=,
-- staging=, companion=}; an entry without content removes its file; staging "hidden"
-- writes the new file under a name with a leading dot (for directories
-- whose daemon reads every other name). Each new file is written whole
-- beside its old one by QV.fs.write_atomic (mode and owner set on the new
-- file, every write and the fsync checked: a full disk fails the replace
-- and leaves the old file). A checker marked `staged = true` takes the
-- files it checks as arguments: it runs on the staged copies before
-- anything is renamed. The other checkers read the live tree: the new
-- files take their places, each old one kept by a hard link ".qvold" so
-- that no path is ever missing, and when a checker refuses, the old files
-- come back by rename. A journal names the files of such a replace while
-- it runs; the next start (M.recover) undoes what an agent killed
-- half-way left. A companion {suffix=, command=, refusal=, batch=} is a
-- file derived from the entry's (Postfix's hashed map ".db" of its text,
-- with the entry's mode and owner unless it names its own mode= owner=):
-- made by command(staged path), or with the others of the same batch by
-- batch(staged paths), from the staged copy before any checker runs,
-- it takes its place with the file and goes with it; when it cannot be
-- made nothing changes and the answer is false with the command's text
-- after `refusal`. The answer is true, or false with the checker's text;
-- nothing is reloaded in between, since the callers hold the module's
-- lock.
function M.replace(files, checkers)
    M.recover()
    local tag = (processTag("self") or "0-0") .. "-" .. (tostring(files):match("0x(%x+)") or "0")
    files = withCompanions(files)
    for _, f in ipairs(files) do
        f.tmp, f.existed, f.old, f.placed = nil, nil, nil, nil
    end
    local staged, live = {}, {}
    for _, c in ipairs(checkers or {}) do
        if c.staged then
            staged[#staged + 1] = c
        else
            live[#live + 1] = c
        end
    end
    for _, f in ipairs(files) do
        if type(f.path) ~= "string" or f.path:find("[%c]") or not f.path:find("^/.*[^/]$") then
            discard(files)
            M.fail("not a file path: " .. M.show(f.path))
        end
        if f.content then
            local made, why = pcall(M.mkdir, f.path:match("^(.*)/[^/]*$"))
            if not made then
                discard(files)
                error(why, 0)
            end
            local tmp = stagedPath(f.path, f.staging, tag)
            local ok, err = QV.fs.write_atomic(f.path, f.content, f.mode or "0644", f.owner, tmp)
            if not ok then
                discard(files)
                M.fail(tostring(err))
            end
            f.tmp = tmp
        end
    end
    local derived, refusal = makeCompanions(files)
    if not derived then
        discard(files)
        return false, refusal
    end
    for _, checker in ipairs(staged) do
        local ok, text = M.check(stagedArgv(checker, files))
        if not ok then
            discard(files)
            return false, text
        end
    end
    if #live == 0 then
        for _, f in ipairs(files) do
            if f.tmp then
                local ok, err = os.rename(f.tmp, f.path)
                if not ok then
                    discard(files)
                    M.fail("cannot put " .. f.path .. " in place: " .. tostring(err))
                end
                f.tmp = nil
            else
                os.remove(f.path)
            end
        end
        syncDirs(files)
        return true
    end

    -- A stale ".qvold" (of a replace that finished but died before it
    -- removed them) goes before the journal can name it.
    local lines = {}
    for _, f in ipairs(files) do
        os.remove(f.path .. ".qvold")
        f.existed = present(f.path)
        lines[#lines + 1] = (f.existed and "old\t" or "new\t") .. f.path .. "\n"
        if f.tmp then
            lines[#lines + 1] = "tmp\t" .. f.tmp .. "\n"
        end
    end
    -- Unique among the replaces that run at the same time in this
    -- process: the address of a table that lives as long as the call.
    local token = tostring(lines):match("0x(%x+)") or tostring(#lines)
    local made, why = pcall(M.mkdir, journalDir())
    if not made then
        discard(files)
        error(why, 0)
    end
    local journal = journalDir() .. "/" .. (processTag("self") or "0-0") .. "-" .. token .. ".replace"
    local written, err = QV.fs.write_atomic(journal, table.concat(lines), "0600")
    if not written then
        discard(files)
        M.fail("cannot record the replace in " .. journal .. ": " .. tostring(err))
    end
    for _, f in ipairs(files) do
        if f.existed then
            local linked, text = QV.fs.link(f.path, f.path .. ".qvold")
            if not linked then
                rollback(files, journal)
                M.fail(tostring(text))
            end
            f.old = true
        end
        if f.tmp then
            local ok, text = os.rename(f.tmp, f.path)
            if not ok then
                rollback(files, journal)
                M.fail("cannot put " .. f.path .. " in place: " .. tostring(text))
            end
            f.placed = true
        elseif f.old then
            os.remove(f.path)
        end
    end
    syncDirs(files)
    for _, checker in ipairs(live) do
        local ok, text = M.check(checker)
        if not ok then
            rollback(files, journal)
            return false, text
        end
    end
    -- Once the journal is gone the new files stand; the links are left-overs.
    os.remove(journal)
    QV.fs.sync_dir(journalDir())
    for _, f in ipairs(files) do
        if f.old then
            os.remove(f.path .. ".qvold")
        end
    end
    return true
end

-- Whether the process handles the signal (catches or blocks it), by its
-- masks in /proc (hexadecimal, signal n at bit n - 1); a process whose
-- status cannot be read (gone) counts as ready: the signal's sender then
-- reports what became of it.
local function handles(pid, sig)
    local text = M.read("/proc/" .. string.format("%d", pid) .. "/status")
    if not text then
        return true
    end
    for _, field in ipairs({ "SigCgt", "SigBlk" }) do
        local mask = text:match("\n" .. field .. ":%s*(%x+)")
        -- The low 32 signals are in the last eight digits.
        local low = mask and tonumber(mask:sub(-8), 16)
        if low and math.floor(low / 2 ^ (sig - 1)) % 2 == 1 then
            return true
        end
    end
    return false
end

-- How long a reload waits for a daemon that has only just started.
M.signalReadyWait = 10

-- Sends a signal to the daemon named by a PID file. A daemon that is not
-- running takes the new files when it starts. A daemon names itself in its
-- PID file before it has set up its handlers (Apache writes the file ahead
-- of them), and a reload signal in that moment ends it instead: a reload
-- right after a start waits until the daemon handles the signal, and one
-- that does not within the wait is not signalled but fails. TERM is sent
-- at once: it ends the daemon either way.
function M.signal(pidFile, sig)
    if not exists(pidFile) then
        return true
    end
    local pid = sig ~= 15 and M.runningPid(pidFile)
    if pid and not handles(pid, sig) then
        local tries = math.max(1, math.floor(M.signalReadyWait / 0.05))
        for _ = 1, tries do
            QV.exec({ "/bin/sleep", "0.05" })
            if handles(pid, sig) then
                break
            end
        end
        if not handles(pid, sig) then
            return false, "cannot reload the daemon of " .. pidFile .. ": process " .. string.format("%d", pid) ..
                " has not set up its handler of signal " .. string.format("%d", sig) .. " within " ..
                string.format("%d", M.signalReadyWait) .. " seconds"
        end
    end
    local ok, err = QV.sys.kill_pid(pidFile, sig)
    if not ok then
        return false, "cannot reload the daemon of " .. pidFile .. ": " .. tostring(err)
    end
    return true
end

-- The process of a daemon's PID file when it runs, else nil (no file, no
-- number, or a process that is gone: a PID file a crash left behind, or a
-- process that has ended and waits for its parent to reap it).
function M.runningPid(pidFile)
    local text = M.read(pidFile)
    local pid = text and tonumber(text:match("^%s*(%d+)%s*$"))
    if not pid or pid <= 0 then
        return nil
    end
    -- The state follows the command's name, which may hold ") " itself.
    local stat = M.read("/proc/" .. string.format("%d", pid) .. "/stat")
    local state = stat and stat:match(".*%) (%a)")
    if state and state ~= "Z" and state ~= "X" then
        return pid
    end
    return nil
end

-- How a daemon that is not running is started: through systemd where it
-- runs the host (the unit `unit`, else <name>.service), else with Debian's
-- init script. Under a private root (a test's or a developer's) the root's
-- own init script stands in for Debian's, so that the daemon starts from
-- the root's configuration; such a root without one has no way to start
-- it (nil).
local function startCommand(name, unit, action)
    action = action or "start"
    if M.root() == "/" then
        if QV.fs.is_dir("/run/systemd/system") then
            return { "/usr/bin/systemctl", action, unit or (name .. ".service") }
        end
        return { "/etc/init.d/" .. name, action }
    end
    local own = M.path("/etc/init.d/" .. name)
    if QV.fs.is_file(own) then
        return { own, action }
    end
    return nil
end

-- Runs a program that may start a daemon (an init script) and gives its
-- exit code and its output, trailing white space cut. The output goes to
-- a file: a daemon that keeps the standard output and error it was
-- started with would hold a pipe open, and the wait for its end would
-- never end.
function M.run(argv)
    local out = os.tmpname()
    local code = QV.exec({ "/bin/sh", "-c", 'f=$1; shift; "$@" >"$f" 2>&1 </dev/null', "sh", out,
        table.unpack(argv) })
    local text = (M.read(out) or ""):gsub("%s+$", "")
    os.remove(out)
    return code, text
end

-- Starts the daemon of the PID file, which is not running (see
-- startCommand), and waits until it runs; a start that fails, or leaves
-- nothing running, is the answer's failure, so that no change passes for
-- served while nothing serves it. Only a private root without an init
-- script keeps the files for a start of its own. `runs` (optional) tells
-- whether a PID is the daemon's own.
function M.start(pidFile, name, unit, runs)
    local argv = startCommand(name, unit)
    if not argv then
        return true
    end
    if argv[1]:sub(1, 1) == "/" and not QV.fs.is_file(argv[1]) then
        return false, name .. " is not running and cannot be started: no " .. argv[1]
    end
    QV.log.print(QV.log.INFO, name .. " is not running: starting it with " .. table.concat(argv, " "))
    local code, text = M.run(argv)
    if code ~= 0 then
        if text == "" then
            text = argv[1] .. " exited with code " .. tostring(code)
        end
        return false, name .. " is not running and did not start: " .. text:sub(1, 2000)
    end
    -- A forking start may return before the daemon wrote its PID file.
    for _ = 1, 150 do
        local pid = M.runningPid(pidFile)
        if pid and (not runs or runs(pid)) then
            return true
        end
        QV.exec({ "/bin/sleep", "0.1" })
    end
    return false, name .. " is not running: " .. table.concat(argv, " ") .. " left no running process in " .. pidFile
end

-- Restarts a daemon that reads its configuration only as it starts (and
-- starts one that is not running), the same way as M.start; true, or
-- false and the text of the failure. A private root without an init
-- script of its own has no way to do it.
function M.restart(name, unit)
    local argv = startCommand(name, unit, "restart")
    if not argv then
        return false, name .. " cannot be restarted: no init script under " .. M.root()
    end
    local code, text = M.run(argv)
    if code ~= 0 then
        return false, name .. " did not restart: " .. (text ~= "" and text:sub(1, 2000) or
            (argv[1] .. " exited with code " .. tostring(code)))
    end
    return true
end

-- A configuration change reaches the daemon of the PID file: a running one
-- is signalled to reload, one that is not running is started (M.start).
function M.reloadOrStart(pidFile, sig, name, unit)
    if M.runningPid(pidFile) then
        return M.signal(pidFile, sig)
    end
    return M.start(pidFile, name, unit)
end

-- Runs fn while holding the named lock of every Lua state of the process.
function M.locked(name, fn, ...)
    QV.mutex.lock(name)
    local result = table.pack(pcall(fn, ...))
    QV.mutex.unlock(name)
    if not result[1] then
        error(result[2], 0)
    end
    return table.unpack(result, 2, result.n)
end

-- A mail domain: a host name without wildcard, lower case.
function M.domain(value, what)
    if type(value) ~= "string" or value:find("^%*") then
        M.fail((what or "domain") .. " is not a valid domain: " .. M.show(value))
    end
    M.hostname(value, what or "domain")
    return value:lower()
end

-- The local part of an address as it may stand in a Postfix map or a
-- Dovecot user file: no white space, no separator of either format
-- (",", ":", "#", "@"), no quote, no control character.
function M.localpart(value, what)
    if type(value) ~= "string" or #value == 0 or #value > 64
            or not value:match("^[%w!$%%&'*+/=?^_`{|}~.-]+$") or value:find("^%.") or value:find("%.$")
            or value:find("..", 1, true) then
        M.fail((what or "local part") .. " is not a valid local part: " .. M.show(value))
    end
    return value:lower()
end

-- A whole address "local@domain", lower case.
function M.address(value, what)
    if type(value) ~= "string" or #value > 254 then
        M.fail((what or "address") .. " is not a valid address: " .. M.show(value))
    end
    local lp, dom = value:match("^([^@]+)@([^@]+)$")
    if not lp then
        M.fail((what or "address") .. " is not a valid address: " .. M.show(value))
    end
    return M.localpart(lp, what) .. "@" .. M.domain(dom, what)
end

-- The keys of a table in sorted order, so that a written file does not
-- change with the table's order.
function M.sortedKeys(t)
    local keys = {}
    for k in pairs(t) do
        keys[#keys + 1] = k
    end
    table.sort(keys)
    return keys
end

-- The whole content of a file, or nil when it cannot be read.
function M.read(path)
    local f = io.open(path, "r")
    if not f then
        return nil
    end
    local text = f:read("*a")
    f:close()
    return text
end

-- A file of one name a line ("#" lines are comments) as a set of names.
function M.nameSet(path)
    local out = {}
    for name in (M.read(path) or ""):gmatch("[^\n]+") do
        if not name:find("^#") then
            out[name] = true
        end
    end
    return out
end

-- Puts a name into such a file or takes it out; the file is written only
-- when that changes it.
function M.setName(path, name, on)
    local names = M.nameSet(path)
    if names[name] == (on or nil) then
        return
    end
    names[name] = on or nil
    local list = M.sortedKeys(names)
    local ok, text = M.replace({ { path = path, mode = "0644", content =
        "# Written by quintovale; changes here are overwritten.\n"
            .. (#list > 0 and (table.concat(list, "\n") .. "\n") or "") } }, {})
    if not ok then
        M.fail(text)
    end
end

-- A request handed to a public function must be a table.
function M.request(req)
    if type(req) ~= "table" then
        M.fail("the request is not a table")
    end
    return req
end

-- PEM text: one or more whole blocks and nothing else, so that nothing
-- but base64 reaches the file a configuration names.
function M.pem(text, what)
    if type(text) ~= "string" or #text > 65536 then
        M.fail(what .. " is not PEM")
    end
    local blocks = 0
    local rest = text:gsub("\r\n", "\n"):gsub(
        "%-%-%-%-%-BEGIN ([%u ]+)%-%-%-%-%-\n([%w%+/=\n]+)%-%-%-%-%-END ([%u ]+)%-%-%-%-%-",
        function(first, _, last)
            if first == last then
                blocks = blocks + 1
                return ""
            end
        end)
    if blocks == 0 or rest:find("%S") then
        M.fail(what .. " is not PEM")
    end
    return text
end

-- Applies a module's configuration under its lock through apply(), which
-- answers true or false and the text; once it succeeds the panel's
-- revision, when the request names one, goes to revisionPath.
function M.configured(lock, revisionPath, revision, apply)
    return M.locked(lock, function()
        local ok, text = apply()
        if not ok then
            return false, text
        end
        if revision ~= nil then
            -- The configuration is in place, but a revision not recorded
            -- would be reported as never applied: the panel hears why.
            local written, err = QV.fs.write_atomic(revisionPath,
                string.format("%d", tonumber(revision) or 0) .. "\n", "0644")
            if not written then
                return false, "cannot record the revision in " .. revisionPath .. ": " .. tostring(err)
            end
        end
        return true
    end)
end

-- Replaces a module mod's (checker, reload) files and the extra ones;
-- the given checkers run before the daemon's own, and the daemon reloads
-- only when all accept the new configuration.
function M.replaceAndReload(mod, files, extra, checkers)
    for _, f in ipairs(extra or {}) do
        files[#files + 1] = f
    end
    local list = {}
    for _, c in ipairs(checkers or {}) do
        list[#list + 1] = c
    end
    list[#list + 1] = mod.checker()
    local ok, text = M.replace(files, list)
    if not ok then
        return false, text
    end
    return mod.reload()
end

-- A renewed certificate of a module mod (lock, checker, reload): the
-- files tlsFiles(req) makes replace the old ones when both the pair's
-- checker and the daemon's own accept them.
function M.updateTls(mod, tlsFiles, req)
    M.request(req)
    local files, checker = tlsFiles(req)
    return M.locked(mod.lock, function()
        local ok, text = M.replace(files, { checker, mod.checker() })
        if not ok then
            return false, text
        end
        return mod.reload()
    end)
end

-- The Debian package version of an installed package, or nil.
function M.pkgversion(package)
    local pkg, version = QV.exec({ "/usr/bin/dpkg-query", "-W", "-f", "${Version}", package })
    if pkg == 0 and version and version ~= "" then
        return version:match("^(%S+)")
    end
    return nil
end

-- A module's detect function that answers an empty list rather than
-- failing.
function M.safeDetect(detect)
    return function()
        local ok, found = pcall(detect)
        return ok and found or {}
    end
end

return M
