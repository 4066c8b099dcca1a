-- The documents the panel sends to this agent and the members their
-- readers take. Each module declares its own (M.members) beside the code
-- that reads them; this list only names the modules, so that a test can
-- hold every declaration to what the panel writes.

local M = {}

M.readers = { "apache_panel", "apache", "cron", "accounts", "proftpd" }

-- Command name -> declared members, over every reader.
function M.all()
    local out = {}
    for _, name in ipairs(M.readers) do
        for command, members in pairs(require(name).members or {}) do
            if out[command] then
                error("the document " .. command .. " is declared by two readers")
            end
            out[command] = members
        end
    end
    return out
end

return M
