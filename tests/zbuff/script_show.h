// The Lua helper the library tests use to print results.
#pragma once

// show(...) renders results as one line: strings quoted with non-alphanumeric
// bytes as \xNN, other values through tostring, nothing as "".
inline const char *kShow = R"(
function show(...)
  local t = {}
  for i = 1, select('#', ...) do
    local v = select(i, ...)
    if type(v) == 'string' then
      t[i] = '"' .. (v:gsub('[^%w]', function(c) return string.format('\\x%02X', c:byte()) end)) .. '"'
    else
      t[i] = tostring(v)
    end
  end
  return table.concat(t, ',')
end
)";
