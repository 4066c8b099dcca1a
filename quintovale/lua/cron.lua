-- cron: the crontab of a web space's user (QV.cron.update), written to
-- /var/spool/cron/crontabs/<user> under the root (see qvconf.lua), owned by
-- the user and the group crontab, mode 0600. cron notices the directory's
-- new time and reads the file again; there is no checker to run, so every
-- field is held to the crontab syntax here.
--
-- A job is a table in the panel's form: "min", "hour", "day", "month",
-- "dow" (absent means "*"), "cmd" (required), "email" (the address that
-- gets the job's output, else the account's), "active" (false skips it).
-- A suspended account's crontab keeps no job.

local conf = require("qvconf")

local M = {}

M.lock = "qv-cron"

-- The values cron takes in each field, and the names it knows for months
-- and weekdays (three letters, any case).
local FIELDS = {
    minute = { 0, 59 },
    hour = { 0, 23 },
    day = { 1, 31 },
    month = { 1, 12, names = { jan = 1, feb = 2, mar = 3, apr = 4, may = 5, jun = 6, jul = 7, aug = 8, sep = 9,
        oct = 10, nov = 11, dec = 12 } },
    weekday = { 0, 7, names = { sun = 0, mon = 1, tue = 2, wed = 3, thu = 4, fri = 5, sat = 6 } },
}

-- One value of a field: a number within the field's bounds or one of its
-- names; nil otherwise.
local function fieldValue(text, range)
    if text:match("^%d%d?%d?%d?$") then
        local n = tonumber(text)
        return (n >= range[1] and n <= range[2]) and n or nil
    end
    return range.names and range.names[text:lower()] or nil
end

-- A time field as cron reads it: a comma-separated list of "*", a value
-- or a range of two values, each with an optional "/step". Debian's cron
-- drops a user's whole crontab over one field it cannot read (minute 99,
-- a step of 0), so such a field is refused here, before anything is
-- written, rather than silently stopping every job of the account.
local function field(value, what)
    if value == nil or value == "" then
        return "*"
    end
    if type(value) == "number" then
        value = tostring(math.floor(value))
    end
    local range = FIELDS[what]
    local good = type(value) == "string" and #value <= 64 and value:match("^[%w%*/,%-]+$") ~= nil
    if good then
        for item in (value .. ","):gmatch("([^,]*),") do
            local span, step = item:match("^([^/]*)/(%d%d?%d?)$")
            if not span then
                span = item
            elseif tonumber(step) < 1 or not span:find("[%*%-]") then
                -- A step of 0, and a step after a single value, which
                -- cron refuses.
                good = false
            end
            local from, to = span:match("^([^%-]+)%-([^%-]+)$")
            if from then
                good = good and fieldValue(from, range) ~= nil and fieldValue(to, range) ~= nil
            elseif span ~= "*" then
                -- ("*" is every value.)
                good = good and fieldValue(span, range) ~= nil
            end
        end
    end
    if not good then
        conf.fail("cron " .. what .. " is not allowed: " .. conf.show(value))
    end
    return value
end

local function mailAddress(value, what)
    if type(value) ~= "string" or #value > 254 or not value:match("^[%w%.%+_%-]+@[%w%.%-]+$") then
        conf.fail(what .. " is not a mail address: " .. conf.show(value))
    end
    return value
end

-- The command as cron reads it: one line, and "%" (which cron turns into
-- a line feed of the command's input) escaped. cron's backslash escapes
-- only a following "%" and is otherwise kept as it is, so no crontab text
-- gives the shell a backslash before a percent sign (the line "a\\%b"
-- runs "a\" with "b" as input). Such a command is refused, and so are the
-- job lines Debian's cron cannot read, for which it drops the whole
-- crontab: a command of blanks alone, one that begins with "*" (after any
-- blanks), and one of more than 998 bytes as written.
local MAX_WRITTEN = 998

local function command(value)
    if type(value) ~= "string" or value == "" or #value > 4096 or value:find("%c") then
        conf.fail("cron command is not allowed: " .. conf.show(value))
    end
    if not value:find("%S") then
        conf.fail("cron command is only blanks: " .. conf.show(value))
    end
    if value:find("^%s*%*") then
        conf.fail("cron command begins with an asterisk, which cron cannot read: " .. conf.show(value))
    end
    if value:find("\\%", 1, true) then
        conf.fail("cron command holds a backslash before a percent sign, which cron cannot pass on: "
            .. conf.show(value))
    end
    local written = value:gsub("%%", "\\%%")
    if #written > MAX_WRITTEN then
        conf.fail("cron command is longer than cron reads (" .. #written .. " bytes as written, at most "
            .. MAX_WRITTEN .. ")")
    end
    return written
end

local function crontabText(account, mailto, crontab, suspended)
    local lines = {
        "# Written by quintovale for " .. account .. "; changes here are overwritten.",
        "SHELL=/bin/sh",
    }
    local base = mailto and mailAddress(mailto, "mailto") or ""
    local current = base
    lines[#lines + 1] = 'MAILTO="' .. base .. '"'
    if crontab ~= nil and type(crontab) ~= "table" then
        conf.fail("crontab is not a list")
    end
    local jobs = {}
    for _, job in ipairs(crontab or {}) do
        if type(job) ~= "table" then
            conf.fail("a cron job is not a table")
        end
        -- The panel admits an empty command; cron has nothing to run.
        if job.active ~= false and job.cmd ~= "" then
            local mail = (job.email ~= nil and job.email ~= "") and mailAddress(job.email, "job mail address") or base
            local line = table.concat({ field(job.min, "minute"), field(job.hour, "hour"), field(job.day, "day"),
                field(job.month, "month"), field(job.dow, "weekday"), command(job.cmd) }, " ")
            jobs[#jobs + 1] = { mail = mail, line = line }
        end
    end
    if suspended then
        lines[#lines + 1] = "# The account is suspended: its jobs do not run."
        jobs = {}
    end
    for _, job in ipairs(jobs) do
        if job.mail ~= current then
            lines[#lines + 1] = 'MAILTO="' .. job.mail .. '"'
            current = job.mail
        end
        lines[#lines + 1] = job.line
    end
    return table.concat(lines, "\n") .. "\n"
end

local function update(account, mailto, crontab, suspended)
    account = conf.name(account, "account")
    if not QV.sys.user_exists(account) then
        conf.fail("no system user " .. account)
    end
    local text = crontabText(account, mailto, crontab, suspended == true)
    local dir = conf.path("/var/spool/cron/crontabs")
    local group = QV.sys.group_exists("crontab") and "crontab" or "root"
    -- The agent's workers run updates side by side; the lock puts two of
    -- one account one after the other, so that each writes and renames its
    -- whole file. The new file is staged under a fresh name cron skips (a
    -- leading dot) and renamed over the old one.
    return conf.locked(M.lock, function()
        local ok, err = conf.replace({ { path = dir .. "/" .. account, content = text, mode = "0600",
            owner = account .. ":" .. group, staging = "hidden" } }, {})
        if not ok then
            return false, err
        end
        return true
    end)
end

-- A removed web space's crontab goes with it: cron runs the jobs of a
-- spool file for whichever user holds its name, a later web space of the
-- same name included.
function M.drop(account)
    account = conf.name(account, "account")
    local file = conf.path("/var/spool/cron/crontabs") .. "/" .. account
    return conf.locked(M.lock, function()
        if not conf.exists(file) and not QV.fs.is_symlink(file) then
            return true
        end
        return conf.replace({ { path = file } }, {})
    end)
end

-- What of the panel's QV.cron.update this module reads (the agent's
-- handler hands "account", "crontab" and "suspended" on as arguments);
-- see apache_panel.lua's members for the form.
M.members = {
    ["QV.cron.update"] = {
        account = true, suspended = true,
        crontab = { ["[]"] = { min = true, hour = true, day = true, month = true, dow = true, cmd = true,
            email = true, active = true } },
    },
}

function M.install(cron)
    cron.update = function(...) return conf.guard(update, ...) end
end

return M
