-- luacheck's settings for the agent's Lua scripts (quintovale/lua/); CTest
-- runs it as the test "luacheck", so `make test` does.

-- The agent's interpreter is Lua 5.2 (liblua5.2).
std = "lua52"

-- The agent's globals: QV, the library of the C++ side that the main script
-- completes with the modules' functions, and QVS, the table every Lua state
-- of the process shares. The modules read them; only the main script fills
-- them in.
read_globals = { "QV", "QVS" }
files["quintovale/lua/quintovale.lua"] = { globals = { "QV", "QVS" } }

-- The tree's column limit, as in .clang-format.
max_line_length = 120
