-- The HTTP domain validation (ACME "http-01") of the hosts apache.lua
-- serves (QV.web.addValidation, delValidation): the challenge file is
-- written into the document root of the host that serves the domain, as
-- the web space's owner.

local conf = require("qvconf")
local apache = require("apache")

local M = {}

local challengeDir = apache.challengeDir

-- A web space's directory as the panel names it: absolute, below the web
-- spaces' parents, without "." or "..". Answers the path and the web
-- space's own directory (the parent's first level below it).
local function spacePath(value, what)
    local path = conf.absolute(value, what)
    for _, base in ipairs({ conf.path("/var/www"), conf.path("/home") }) do
        local prefix = base:gsub("/+$", "") .. "/"
        if path:sub(1, #prefix) == prefix then
            local top = path:sub(#prefix + 1):match("^[^/]+")
            if top then
                return path, prefix .. top
            end
        end
    end
    conf.fail(what .. " lies outside the web spaces: " .. conf.show(value))
end

-- The user a web space belongs to: its directory's owner. Everything in
-- the web space is written as that user, never as root, who would follow
-- the user's symbolic links anywhere.
local function ownerOf(space)
    if QV.fs.is_symlink(space) or not QV.fs.is_dir(space) then
        conf.fail("no web space directory " .. conf.show(space))
    end
    local code, out = QV.exec({ "/usr/bin/stat", "-c", "%U", space })
    local owner = code == 0 and out and out:match("^(%S+)") or nil
    if not owner or owner == "root" then
        conf.fail("the web space " .. conf.show(space) .. " belongs to no web space user")
    end
    return owner
end

local function asOwner(space, argv)
    local cmd = { "/usr/sbin/runuser", "-u", ownerOf(space), "--" }
    for _, a in ipairs(argv) do
        cmd[#cmd + 1] = a
    end
    return conf.check(cmd)
end

-- The document root of the host this agent configured for a name: the
-- plain HTTP host first (the authority asks on port 80), else a TLS one.
-- Proxied and redirected hosts have none.
local function documentRootOf(domain)
    local name = domain:lower()
    local found, foundTls
    for _, file in ipairs(QV.fs.glob(conf.path("/etc/apache2/sites-enabled") .. "/qv-*.conf") or {}) do
        local f = io.open(file, "r")
        if f then
            local names, root, tls = {}, nil, false
            for line in f:lines() do
                local port = line:match("^<VirtualHost %*:?(%d*)>")
                if port then
                    names, root, tls = {}, nil, port ~= ""
                elseif line:match("^</VirtualHost>") then
                    if root and names[name] then
                        if tls then
                            foundTls = foundTls or root
                        else
                            found = found or root
                        end
                    end
                else
                    local host = line:match("^%s+ServerName (%S+)$") or line:match("^%s+ServerAlias (%S+)$")
                    if host then
                        names[host:lower()] = true
                    end
                    root = line:match('^%s+DocumentRoot "([^"]+)"$') or root
                end
            end
            f:close()
        end
    end
    local root = found or foundTls
    if not root then
        conf.fail("no web space serves " .. conf.show(domain))
    end
    return root
end

local function validationArgs(domain, path, filename)
    conf.hostname(domain, "domain")
    -- The panel names the challenge directory only: it lies in the
    -- document root of the host that serves the domain.
    if path == challengeDir then
        path = documentRootOf(domain):gsub("/+$", "") .. challengeDir
    end
    local dir, space = spacePath(path, "validation path")
    if dir:sub(-#challengeDir) ~= challengeDir then
        conf.fail("validation path is no challenge directory: " .. conf.show(path))
    end
    if type(filename) ~= "string" or #filename > 255 or not filename:match("^[%w_%-]+$") then
        conf.fail("validation file name is not allowed: " .. conf.show(filename))
    end
    return space, dir .. "/" .. filename
end

-- An HTTP domain-validation file (ACME "http-01"): path and file name
-- joined by "/", written as the owner of the web space.
local function addValidation(domain, path, filename, content)
    local space, file = validationArgs(domain, path, filename)
    if type(content) ~= "string" or #content > 4096 or content:find("[%c]") then
        conf.fail("validation content is not allowed")
    end
    -- Staged in a directory of its own per call: workers run at once.
    local staged = conf.path("/var/lib/quintovale/validation")
    conf.mkdir(staged)
    local made, tmpdir = QV.fs.mkdtemp(staged .. "/vXXXXXX")
    if not made then
        conf.fail(tostring(tmpdir))
    end
    -- The owner's install reads the content through the directory.
    local opened, err = QV.fs.chmod(tmpdir, "0755")
    local tmp = tmpdir .. "/content"
    if opened then
        opened, err = QV.fs.write_atomic(tmp, content, "0644")
    end
    if not opened then
        os.remove(tmpdir)
        conf.fail(tostring(err))
    end
    local ok, text = asOwner(space, { "/usr/bin/install", "-D", "-m", "0644", tmp, file })
    os.remove(tmp)
    os.remove(tmpdir)
    if not ok then
        return false, text
    end
    return true
end

local function delValidation(domain, path, filename)
    local space, file = validationArgs(domain, path, filename)
    return asOwner(space, { "/bin/rm", "-f", "--", file })
end

function M.install(web)
    web.addValidation = function(...) return conf.guard(addValidation, ...) end
    web.delValidation = function(...) return conf.guard(delValidation, ...) end
end

return M
