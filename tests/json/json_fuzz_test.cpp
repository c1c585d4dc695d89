// A bounded fuzz run of json.decode: a fixed-seed corpus of mutated documents
// (byte flips, JSON-significant insertions, deletions, truncations). Every
// document either decodes and re-encodes stably or fails cleanly with
// nil, false and a message; ASan watches the buffers.
#include <random>
#include <string>
#include <vector>

#include "json_harness.h"

namespace {

// Each seed is valid JSON, and the set covers integers, signed fractions, escapes, number forms,
// deep nesting and an empty key. Starting from text that decodes lets a few edits leave some
// documents valid, which the accepted count below needs.
const char *kSeeds[] = {
    R"({"Image":{"Width":800,"Height":600,"Title":"View from 15th Floor","IDs":[116,943,234,38793]}})",
    R"([{"precision":"zip","Latitude":37.7668,"Longitude":-122.3959,"City":"SAN FRANCISCO"}])",
    R"(["\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t",-0,1e2,2.5E-3,0,-2147483648,2147483648,true,false,null])",
    R"({"a":{"b":{"c":[[[[{}]]]]}},"":"","k":[1,{"x":null}]})",
};

// Bytes that steer the decoder into its other paths.
const char kPieces[] = "{}[]:,\"\\u0123456789abcdefABCDEF-+.eEtrufalsn \t\r\n\x00\x7f\x80\xff";

// check answers 'accepted' or 'rejected'; other text describes a broken rule. A document that is
// just null still counts as accepted, because json.null is a userdata and not nil. alike compares
// encoded numbers because the float format loses digits: 1e-9 encodes as 0 and comes back as the
// integer 0, which encodes the same.
const char *kCheck = R"(
-- Numbers are alike when they encode alike: floats pass through the float format.
function alike(a, b)
  if type(a) == 'number' and type(b) == 'number' then return json.encode(a) == json.encode(b) end
  if type(a) ~= 'table' or type(b) ~= 'table' then return a == b end
  for k, v in pairs(a) do if not alike(v, b[k]) then return false end end
  for k in pairs(b) do if a[k] == nil then return false end end
  return true
end
function check(doc)
  local v, ok, err = json.decode(doc)
  if v == nil then
    if ok ~= false or type(err) ~= 'string' or err == '' then return 'bad failure result' end
    return 'rejected'
  end
  if ok ~= 1 then return 'bad success result' end
  local s, e = json.encode(v)
  if s == nil then
    -- Only a number beyond the float range may fail to come back.
    if not e:find('NaN or Inf', 1, true) then return 'encode: ' .. tostring(e) end
    return 'accepted'
  end
  if not alike(v, json.decode(s)) then return 'changed: ' .. s end
  return 'accepted'
end
)";

TEST_F(JsonTest, MutatedDocumentsDecodeOrFailCleanly) {
    ASSERT_EQ(luaL_dostring(L, kCheck), LUA_OK);
    std::mt19937 rng(20261221);
    std::vector<std::string> corpus(std::begin(kSeeds), std::end(kSeeds));
    int accepted = 0, rejected = 0;
    for (int i = 0; i < 20000; i++) {
        std::string doc = corpus[rng() % corpus.size()];
        int edits = 1 + rng() % 4;
        // Erasing or cutting at 0 can empty the document, and the next rng() % doc.size() would
        // then divide by zero.
        for (int k = 0; k < edits && !doc.empty(); k++) {
            size_t at = rng() % doc.size();
            // sizeof counts past the embedded zero byte, where strlen would stop; the - 1 drops
            // only the terminator.
            char piece = kPieces[rng() % (sizeof kPieces - 1)];
            switch (rng() % 5) {
            case 0:
                doc[at] = piece;
                break;
            case 1:
                doc.insert(doc.begin() + (long)at, piece);
                break;
            case 2:
                doc.erase(at, 1 + rng() % 3);
                break;
            case 3:
                doc.resize(at);
                break;
            default:
                doc[at] = (char)(rng() & 0xFF);
                break;
            }
        }
        lua_getglobal(L, "check");
        // The explicit length keeps zero bytes that a mutation put inside the document.
        lua_pushlstring(L, doc.data(), doc.size());
        ASSERT_EQ(lua_pcall(L, 1, 1, 0), LUA_OK) << lua_tostring(L, -1);
        std::string r = lua_tostring(L, -1);
        lua_pop(L, 1);
        if (r == "accepted") {
            accepted++;
            // Survivors join the corpus so mutations stack up.
            if (corpus.size() < 64) corpus.push_back(doc);
        } else if (r == "rejected") {
            rejected++;
        } else {
            // The break leaves the for loop, so only the first broken rule is reported.
            ADD_FAILURE() << r << " for " << doc;
            break;
        }
    }
    // Both outcomes were exercised.
    EXPECT_GT(accepted, 100);
    EXPECT_GT(rejected, 1000);
}

} // namespace
