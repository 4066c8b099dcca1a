-- panel: the settings the panel pushes to every managed server
-- (QV.panel.settings). Of them the host keeps one: whether crash reports
-- are sent, as the marker file /etc/quintovale/.sendCrashReports under the
-- root (see qvconf.lua) that the crash reporter looks for. The file holds
-- nothing; only its presence counts.

local conf = require("qvconf")

local M = {}

M.marker = "/etc/quintovale/.sendCrashReports"

local function settings(req)
    if type(req) ~= "table" or req.crashReportEnabled == nil then
        return true
    end
    local enabled = req.crashReportEnabled
    if type(enabled) ~= "boolean" then
        conf.fail("crashReportEnabled must be a boolean")
    end
    local path = conf.path(M.marker)
    local present = QV.fs.is_file(path) or QV.fs.is_symlink(path)
    if enabled and not present then
        conf.mkdir(path:match("^(.*)/[^/]*$"))
        local ok, err = QV.fs.write_atomic(path, "", "0600")
        if not ok then
            conf.fail("Failed to create crash report enabled file: " .. tostring(err))
        end
    elseif not enabled and present then
        local ok, err = os.remove(path)
        if not ok then
            conf.fail("cannot remove " .. path .. ": " .. tostring(err))
        end
    end
    return true
end

-- Whether the marker is there: what this host does now.
local function report()
    local path = conf.path(M.marker)
    return { crashReportEnabled = QV.fs.is_file(path) == true }
end

function M.install(panel)
    panel.settings = function(req)
        return conf.guard(settings, req)
    end
    panel.getSettings = function()
        return report()
    end
end

return M
