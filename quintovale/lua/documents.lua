-- The documents the panel sends to this agent and the members their
-- readers take. Each module declares its own (M.members) beside the code
-- that reads them; this list only names the modules, so that a test can
-- hold every declaration to what the panel writes.

local M = {}

M.readers = { "apache_panel", "apache", "cron", "accounts", "proftpd", "postfix", "dovecot", "opendkim",
    "sysconfig", "bind", "mariadb" }

-- Both declarations of one member together: a document that two readers
-- take (a mailbox goes to Postfix and to Dovecot) holds what either reads.
local function union(a, b, where)
    if a == true or b == true then
        return true
    end
    if type(a) ~= "table" or type(b) ~= "table" then
        error("the member " .. where .. " is declared neither whole nor as a table")
    end
    local out = {}
    for k, v in pairs(a) do
        out[k] = v
    end
    for k, v in pairs(b) do
        out[k] = out[k] == nil and v or union(out[k], v, where .. "." .. k)
    end
    return out
end

-- Command name -> declared members, over every reader.
function M.all()
    local out = {}
    for _, name in ipairs(M.readers) do
        for command, members in pairs(require(name).members or {}) do
            out[command] = out[command] == nil and members or union(out[command], members, command)
        end
    end
    return out
end

return M
