// The protobuf script library: schemas from compiled descriptor sets, tables
// encoded to and decoded from the protobuf wire format.
#pragma once

#include "lua.hpp"

extern "C" int luaopen_protobuf(lua_State *L);
