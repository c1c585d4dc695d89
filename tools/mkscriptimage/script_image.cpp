// The script image writer. Layout: a header of TLV records (magic, version,
// head size, file count, end), then per file a magic, name, size and end
// record followed by the file's bytes. Values are little-endian.
#include "script_image.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "lua.hpp"

namespace vx::scriptimage {
namespace {

// The two tag sets overlap: 1 to 3 mean different things in the head and in a file's records, so a
// reader has to know which section it is in. Only kTlvEnd is shared, and it closes both.
enum : uint8_t { kTlvMagic = 1, kTlvVersion = 2, kTlvHeadSize = 3, kTlvCount = 4, kTlvEnd = 0xFE };
enum : uint8_t { kTlvFileMagic = 1, kTlvFileName = 2, kTlvFileSize = 3 };
constexpr uint16_t kMagic = 0xA55A;
// Each record costs 2 bytes of type and length plus its payload: 6 + 4 + 6 + 4 + 4 = 24. Adding or
// resizing a header record in build means changing this too.
constexpr size_t kHeadSize = 24; // the five header records below

void put16(std::string &out, uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// The low half goes first to keep the whole value little-endian: 24 becomes 18 00 00 00 in hex.
void put32(std::string &out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
// Writes only the two leading bytes; len counts the payload alone, and the caller must append
// exactly that many bytes next.
void record(std::string &out, uint8_t type, uint8_t len) {
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(len));
}

bool read_file(const std::string &path, std::string *data, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    std::stringstream s;
    // An empty file makes this insertion set the fail bit on s, not on in, so the result is still
    // an empty string and success.
    s << in.rdbuf();
    *data = s.str();
    return true;
}

// Trailing slashes go first, so "a/b//" gives "b" rather than an empty name.
std::string base_name(const std::string &path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool ends_with(const std::string &s, const std::string &tail) {
    // The size test must come first, or the unsigned subtraction would wrap for a short s.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

int collect_dump(lua_State *, const void *p, size_t sz, void *ud) {
    static_cast<std::string *>(ud)->append(static_cast<const char *>(p), sz);
    // Zero tells lua_dump to go on; any other value would abort the dump.
    return 0;
}

} // namespace

bool collect(const std::string &path, std::vector<File> *files, std::string *error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *error = "no such file or directory: " + path;
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        File f{base_name(path), {}};
        if (!read_file(path, &f.data, error)) return false;
        files->push_back(std::move(f));
        return true;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = "not a file or directory: " + path;
        return false;
    }
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) {
        *error = "cannot list " + path;
        return false;
    }
    std::vector<std::string> names;
    while (struct dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;
        struct stat est;
        // stat follows symbolic links, so a link to a regular file is packed under the link's own
        // name.
        if (stat((path + "/" + name).c_str(), &est) == 0 && S_ISREG(est.st_mode)) names.push_back(name);
    }
    closedir(dir);
    // readdir promises no order; sorting makes the same directory give the same image.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        File f{name, {}};
        // Files read before a failure stay in the vector, so a caller must not use it after false.
        if (!read_file(path + "/" + name, &f.data, error)) return false;
        files->push_back(std::move(f));
    }
    return true;
}

bool compile_lua(std::vector<File> *files, std::string *error) {
    for (File &f : *files) {
        if (!ends_with(f.name, ".lua")) continue;
        lua_State *L = luaL_newstate();
        if (L == nullptr) {
            *error = "no memory for the compiler";
            return false;
        }
        std::string chunkname = "@/luadb/" + f.name;
        std::string code;
        // Mode "t" accepts source text only, so a ".lua" file that already holds byte code is
        // refused.
        bool ok = luaL_loadbufferx(L, f.data.data(), f.data.size(), chunkname.c_str(), "t") == LUA_OK;
        if (!ok) {
            // The message belongs to the Lua state, so it is copied into error before lua_close.
            const char *msg = lua_tostring(L, -1);
            *error = msg ? msg : "compile error";
        } else {
            // Strip is 0, which keeps line information and the chunk name in the byte code.
            ok = lua_dump(L, collect_dump, &code, 0) == 0;
            if (!ok) *error = "cannot dump " + f.name;
        }
        lua_close(L);
        if (!ok) return false;
        // The name grows by one byte, so a 31-byte ".lua" name passes here but is then too long
        // for build.
        f.name += "c";
        f.data = std::move(code);
    }
    return true;
}

bool build(const std::vector<File> &files, std::string *image, std::string *error, uint16_t version) {
    if (files.empty()) {
        *error = "no files for the script image";
        return false;
    }
    if (files.size() > kFileMax) {
        *error = "more than 1024 files";
        return false;
    }
    if (version == 0) {
        *error = "version must not be 0";
        return false;
    }
    // Assembled in a local string, so a failed build leaves the caller's image untouched.
    std::string out;
    record(out, kTlvMagic, 4);
    put16(out, kMagic);
    put16(out, kMagic);
    record(out, kTlvVersion, 2);
    put16(out, version);
    record(out, kTlvHeadSize, 4);
    put32(out, kHeadSize);
    record(out, kTlvCount, 2);
    put16(out, static_cast<uint32_t>(files.size()));
    record(out, kTlvEnd, 2);
    put16(out, 0xFFFF);
    for (const File &f : files) {
        if (f.name.empty() || f.name.size() > kNameMax) {
            *error = "file name must be 1 to 31 bytes: " + f.name;
            return false;
        }
        if (f.data.size() > kAreaSize) {
            *error = "file too large: " + f.name;
            return false;
        }
        record(out, kTlvFileMagic, 4);
        put16(out, kMagic);
        put16(out, kMagic);
        record(out, kTlvFileName, static_cast<uint8_t>(f.name.size()));
        out += f.name;
        record(out, kTlvFileSize, 4);
        put32(out, static_cast<uint32_t>(f.data.size()));
        record(out, kTlvEnd, 2);
        put16(out, 0xFFFF);
        out += f.data;
        // Headers count too: a file of exactly 524288 bytes passes the check above but fails here.
        // The simulator's flash write relies on this limit when it computes the padding after the
        // image.
        if (out.size() > kAreaSize) {
            *error = "script image larger than the 512 KiB script area";
            return false;
        }
    }
    *image = std::move(out);
    return true;
}

} // namespace vx::scriptimage
