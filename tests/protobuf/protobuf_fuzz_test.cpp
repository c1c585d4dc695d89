// Bounded fuzz runs with fixed seeds: mutated messages through decode, and
// mutated descriptor sets through load and then encode and decode. Every input
// either works or fails with an error message; ASan watches the reads.
#include <random>
#include <string>
#include <vector>

#include "protobuf_harness.h"
#include "schemas.h"

namespace {

// Running this chunk leaves two globals, seeds and check. The order of types matches the order of
// seeds, and which is a 1-based index into types. check returns 'accepted', 'rejected' or a text
// naming the fault, and a decode error counts as 'rejected' only when it is a non-empty string.
// The last decode is not under pcall, so an error there reaches the caller's lua_pcall. In same,
// the first loop compares the values and the second catches keys that only b holds.
const char *kCheck = R"(
local types = {'t.Outer', 't.Scalars', 't.Node', 'p2.Old'}
-- Deep equality; NaN equals NaN, and the oneof's name is left out (which
-- member comes last can change when both are written back).
local function same(a, b)
  if type(a) == 'number' and type(b) == 'number' then
    return a == b or (a ~= a and b ~= b) or false
  end
  if type(a) ~= 'table' or type(b) ~= 'table' then return a == b end
  for k, v in pairs(a) do if k ~= 'choice' and not same(v, b[k]) then return false end end
  for k in pairs(b) do if a[k] == nil then return false end end
  return true
end
seeds = {
  protobuf.encode('t.Outer', {inner = {id = -7, name = 'abc'}, nums = {1, 300, -2}, tags = {'x', ''},
    items = {{id = 1}, {name = 'q'}}, counts = {a = 1, b = 2}, byid = {[5] = {id = 5}}, text = 'hi',
    maybe = 0, zz = {-1, 1}, dbls = {0.5, -1e10}, colors = {'BLUE', 7}, deep = {leaf = {id = 9}}, big = 3}),
  protobuf.encode('t.Scalars', {i32 = -1, i64 = math.mininteger, u32 = 4294967295, u64 = -1, s32 = -5,
    s64 = 77, b = true, color = 'GREEN', f32 = 1, f64 = 2, sf32 = -3, sf64 = -4, fl = 1.5, db = -2.25,
    str = 'hello', raw = '\0\1\255'}),
  protobuf.encode('t.Node', {v = 1, next = {v = 2, next = {v = 3, next = {}}}}),
  protobuf.encode('p2.Old', {id = 1, name = 'n', unpacked = {1, 2}, packed = {3, 4}, grp = {a = 5}, kind = 'B'}),
}
function check(bytes, which)
  local t = types[which]
  local ok, m = pcall(protobuf.decode, t, bytes)
  if not ok then
    if type(m) ~= 'string' or m == '' then return 'bad error' end
    return 'rejected'
  end
  -- What decoded encodes, and reads back the same.
  local ok2, again = pcall(protobuf.encode, t, m)
  if not ok2 then return 'encode: ' .. tostring(again) end
  local back = protobuf.decode(t, again)
  if not same(m, back) then return 'changed' end
  return 'accepted'
end
)";

// Bytes that steer the decoder: tags of each wire type, varint continuations, group ends.
const uint8_t kPieces[] = {0x08, 0x0a, 0x0b, 0x0c, 0x0d, 0x09, 0x12, 0x1b, 0x1c, 0x2a,
                           0x32, 0x80, 0xff, 0x7f, 0x00, 0x01, 0x02, 0x05, 0x0e, 0x0f};

// Takes its own copy and makes one to four random edits. The loop stops once the string is empty,
// since rng() % 0 would be undefined, and an empty input comes back unchanged. The position and
// piece are drawn before the switch even when the case ignores them.
std::string mutate(std::mt19937 &rng, std::string s) {
    int edits = 1 + (int)(rng() % 4);
    for (int k = 0; k < edits && !s.empty(); k++) {
        size_t at = rng() % s.size();
        char piece = (char)kPieces[rng() % sizeof kPieces];
        switch (rng() % 6) {
        case 0:
            s[at] = piece;
            break;
        case 1:
            s.insert(s.begin() + (long)at, piece);
            break;
        case 2:
            // erase clips the count at the end of the string, so asking for three bytes at the
            // last position removes one.
            s.erase(at, 1 + rng() % 3);
            break;
        case 3:
            // The position is below the size, so this drops at least one byte, cutting a field
            // short; position 0 empties the string.
            s.resize(at);
            break;
        case 4:
            // One flipped bit can change a tag's wire type and keep its field number: 0x08 is
            // field 1 as a varint, and flipping bit 1 gives 0x0a, field 1 with a length.
            s[at] = (char)(s[at] ^ (1 << (rng() % 8)));
            break;
        default:
            s[at] = (char)(rng() & 0xFF);
            break;
        }
    }
    return s;
}

class ProtobufFuzzTest : public ProtobufTest {
  protected:
    // Copies the Lua table seeds into C++ strings. kCheck must have run on L first, and the bound
    // 4 has to follow the number of messages encoded there.
    std::vector<std::string> seeds() {
        std::vector<std::string> out;
        lua_getglobal(L, "seeds");
        for (int i = 1; i <= 4; i++) {
            lua_rawgeti(L, -1, i);
            size_t n;
            const char *p = lua_tolstring(L, -1, &n);
            // The length is passed because the messages may hold zero bytes, and the copy is made
            // before the pop, while the Lua string is still on the stack.
            out.emplace_back(p, n);
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        return out;
    }
    // The descriptor set load_schema loaded last.
    std::string schema_bytes() {
        // The next load_schema overwrites this global, so a caller that wants several sets must
        // copy each one before loading another.
        lua_getglobal(L, "schema");
        std::string out(lua_tostring(L, -1), lua_rawlen(L, -1));
        lua_pop(L, 1);
        return out;
    }
};

TEST_F(ProtobufFuzzTest, MutatedMessagesDecodeOrFailCleanly) {
    ASSERT_TRUE(load_schema("s3", kProto3));
    ASSERT_TRUE(load_schema("p2", kProto2));
    // The chunk encodes the seeds as it runs, so both schemas have to be loaded by now: three
    // seeds use types from t, the fourth p2.Old.
    ASSERT_EQ(luaL_dostring(L, kCheck), LUA_OK) << lua_tostring(L, -1);
    std::vector<std::string> corpus = seeds();
    std::mt19937 rng(20261221);
    int accepted = 0, rejected = 0;
    for (int i = 0; i < 50000; i++) {
        // The type is drawn apart from the message, so the bytes of one type are often decoded as
        // another, such as a t.Node seed read as p2.Old.
        int which = 1 + (int)(rng() % 4);
        std::string msg = mutate(rng, corpus[rng() % corpus.size()]);
        lua_getglobal(L, "check");
        lua_pushlstring(L, msg.data(), msg.size());
        lua_pushinteger(L, which);
        // check catches errors from the first decode and the encode itself, so a failure here
        // means something else raised, such as reading back its own output.
        ASSERT_EQ(lua_pcall(L, 2, 1, 0), LUA_OK) << lua_tostring(L, -1);
        std::string r = lua_tostring(L, -1);
        lua_pop(L, 1);
        if (r == "accepted") {
            accepted++;
            // Survivors join the corpus so mutations stack up.
            if (corpus.size() < 64) corpus.push_back(msg);
        } else if (r == "rejected") {
            rejected++;
        } else {
            ADD_FAILURE() << r << " at iteration " << i;
            break;
        }
    }
    // Without these floors, a decoder that rejected or accepted everything would pass. They ask
    // that over 10000 of the 50000 inputs get through and over 2000 are refused.
    EXPECT_GT(accepted, 10000);
    EXPECT_GT(rejected, 2000);
}

// Mutated schemas (extensions among them): a load either fails whole or leaves types that encode and
// decode without faults, whatever their shape.
TEST_F(ProtobufFuzzTest, MutatedDescriptorsLoadOrFailCleanly) {
    ASSERT_TRUE(load_schema("p2", kProto2));
    std::string p2 = schema_bytes();
    ASSERT_TRUE(load_schema("ex", kExtensions));
    std::string ex = schema_bytes();
    ASSERT_TRUE(load_schema("s3", kProto3));
    std::string s3 = schema_bytes();
    ASSERT_EQ(luaL_dostring(L, kCheck), LUA_OK) << lua_tostring(L, -1);
    // Taken while the unmodified schemas are still loaded. These are C++ copies, so the
    // protobuf.clear() in try does not affect them.
    std::vector<std::string> messages = seeds();
    // try clears the loaded types first, so a round does not lean on an earlier schema. The
    // position must lie in 1 to #schema + 1 even when the load fails. Decode and encode may both
    // fail here, because a mutated schema can lack or reshape a type, but the error has to be a
    // string. Unlike check, it does not compare a round trip.
    ASSERT_EQ(luaL_dostring(L, R"(
      function try(schema, bytes)
        protobuf.clear()
        local ok, pos = protobuf.load(schema)
        if math.type(pos) ~= 'integer' or pos < 1 or pos > #schema + 1 then return 'bad position' end
        if not ok then return 'rejected' end
        for _, t in ipairs({'t.Outer', 't.Scalars', 't.Inner', 't.Node', 'p2.Old', 'p2.Old.Grp', 'ex.Base'}) do
          local dok, m = pcall(protobuf.decode, t, bytes)
          if dok then
            local eok, e = pcall(protobuf.encode, t, m)
            if not eok and type(e) ~= 'string' then return 'bad error' end
          elseif type(m) ~= 'string' then
            return 'bad error'
          end
        end
        return 'accepted'
      end)"),
              LUA_OK);
    std::mt19937 rng(1221);
    int accepted = 0, rejected = 0;
    for (int i = 0; i < 20000; i++) {
        // One of the three sets is loaded per round, so some of the names try goes through belong
        // to schemas that are not loaded.
        const std::string *pick[] = {&s3, &p2, &ex};
        std::string schema = mutate(rng, *pick[rng() % 3]);
        lua_getglobal(L, "try");
        lua_pushlstring(L, schema.data(), schema.size());
        // Messages stay unmutated here; the damage is in the schema that interprets them.
        const std::string &msg = messages[rng() % messages.size()];
        lua_pushlstring(L, msg.data(), msg.size());
        ASSERT_EQ(lua_pcall(L, 2, 1, 0), LUA_OK) << lua_tostring(L, -1);
        std::string r = lua_tostring(L, -1);
        lua_pop(L, 1);
        if (r == "accepted")
            accepted++;
        else if (r == "rejected")
            rejected++;
        else {
            ADD_FAILURE() << r << " at iteration " << i;
            break;
        }
    }
    // Of 20000 rounds, over 1000 must load, or the decode and encode loop in try would hardly be
    // exercised.
    EXPECT_GT(accepted, 1000);
    EXPECT_GT(rejected, 10000);
}

} // namespace
