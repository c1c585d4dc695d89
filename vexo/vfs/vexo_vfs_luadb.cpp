// The script image driver. The table of contents is parsed once at mount;
// file data is never copied: reads come straight from flash and mmap hands
// out the flash address, so byte code can run in place.
//
// Every record is checked against the script area before it is read, so a
// damaged or hostile image can neither read past the area nor describe a file
// that runs beyond it.
#include "vexo_vfs_luadb.h"

#include <string.h>

#include "vexo_mem.h"
#include "vexo_vfs_port.h"

#define LOG_TAG "luadb"

extern "C" {
size_t vexo_luadb_act_size = VEXO_LUADB_AREA_SIZE;
}

namespace {

// Record types of the header and of each file head.
enum : uint8_t {
    TLV_MAGIC = 1,
    TLV_VERSION = 2,
    TLV_HEADSIZE = 3,
    TLV_FILECOUNT = 4,
    TLV_END = 0xFE,
};
enum : uint8_t {
    TLV_FILE_MAGIC = 1,
    TLV_FILE_NAME = 2,
    TLV_FILE_SIZE = 3,
};
constexpr int kHeaderRecordMax = 128;
constexpr size_t kBlockSize = 512;

// A cursor over the area; every read is bounds-checked.
struct Reader {
    const uint8_t *base;
    size_t len;
    size_t pos;

    // Type, length and a pointer to the value; false past the area.
    bool record(uint8_t *type, uint8_t *vlen, const uint8_t **value) {
        if (len - pos < 2) return false;
        *type = base[pos];
        *vlen = base[pos + 1];
        if (len - pos - 2 < *vlen) return false;
        *value = base + pos + 2;
        pos += 2u + *vlen;
        return true;
    }
};

uint32_t le16(const uint8_t *p) {
    return static_cast<uint32_t>(p[0] | (p[1] << 8));
}
uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Header fields; 0 when missing. False (logged) for a malformed header.
bool parse_header(Reader &r, uint16_t *version, uint16_t *count) {
    uint32_t headsize = 0;
    uint32_t ver = 0, cnt = 0;
    for (int i = 0; i < kHeaderRecordMax; i++) {
        uint8_t type, vlen;
        const uint8_t *v;
        if (!r.record(&type, &vlen, &v)) break;
        switch (type) {
        case TLV_MAGIC:
            if (vlen != 4 || le16(v) != VEXO_LUADB_MAGIC || le16(v + 2) != VEXO_LUADB_MAGIC) break;
            continue;
        case TLV_VERSION:
            if (vlen != 2) break;
            ver = le16(v);
            continue;
        case TLV_HEADSIZE:
            if (vlen != 4) break;
            headsize = le32(v);
            continue;
        case TLV_FILECOUNT:
            if (vlen != 2) break;
            cnt = le16(v);
            continue;
        case TLV_END:
            if (vlen != 2) break;
            if (ver == 0) {
                vexo_log_log(VFS_LOG_WARN, LOG_TAG, "miss DB version");
                return false;
            }
            if (headsize == 0) {
                vexo_log_log(VFS_LOG_WARN, LOG_TAG, "miss DB headsize");
                return false;
            }
            if (cnt == 0) {
                vexo_log_log(VFS_LOG_WARN, LOG_TAG, "miss DB filecount");
                return false;
            }
            if (cnt > VEXO_LUADB_FILE_MAX) {
                vexo_log_log(VFS_LOG_WARN, LOG_TAG, "too many file in LuaDB");
                return false;
            }
            *version = static_cast<uint16_t>(ver);
            *count = static_cast<uint16_t>(cnt);
            return true;
        default:
            continue; // other records are skipped by their length
        }
        break; // a known record of the wrong shape
    }
    vexo_log_log(VFS_LOG_WARN, LOG_TAG, "Bad LuaDB");
    return false;
}

// One file entry: the four records in their fixed order, then the data,
// which must end inside the area.
bool parse_file(Reader &r, luadb_file_t *f) {
    static constexpr struct {
        uint8_t type;
        uint8_t len; // 0: the name, 1 to 31 bytes
    } kShape[] = {{TLV_FILE_MAGIC, 4}, {TLV_FILE_NAME, 0}, {TLV_FILE_SIZE, 4}, {TLV_END, 2}};
    for (const auto &want : kShape) {
        uint8_t type, vlen;
        const uint8_t *v;
        if (!r.record(&type, &vlen, &v) || type != want.type) return false;
        if (want.len != 0 && vlen != want.len) return false;
        if (type == TLV_FILE_NAME) {
            if (vlen == 0 || vlen > VEXO_LUADB_NAME_MAX) return false;
            memcpy(f->name, v, vlen);
            f->name[vlen] = 0;
        } else if (type == TLV_FILE_SIZE) {
            f->size = le32(v);
        }
    }
    if (f->size > r.len - r.pos) return false; // would run past the area
    f->ptr = r.base + r.pos;
    r.pos += f->size;
    return true;
}

luadb_fs_t *fs_of(void *ud) {
    return static_cast<luadb_fs_t *>(ud);
}

// The open slot behind a driver handle, or null.
luadb_fd_t *slot_of(void *ud, void *fp) {
    luadb_fs_t *fs = fs_of(ud);
    uintptr_t n = reinterpret_cast<uintptr_t>(fp);
    if (fs == nullptr || n < 1 || n >= VEXO_LUADB_FD_MAX) return nullptr;
    luadb_fd_t *s = &fs->fds[n];
    return s->file != nullptr ? s : nullptr;
}

const luadb_file_t *find(luadb_fs_t *fs, const char *path) {
    if (fs == nullptr || path == nullptr) return nullptr;
    while (*path == '/')
        path++; // "/luadb" as well as "/luadb/" prefixes
    for (uint16_t i = 0; i < fs->filecount; i++) {
        if (strcmp(fs->files[i].name, path) == 0) return &fs->files[i];
    }
    return nullptr;
}

int luadb_mount(void **ud, vexo_fs_conf_t *conf) {
    luadb_fs_t *fs = vexo_luadb_mount(reinterpret_cast<size_t>(conf->busname));
    if (fs == nullptr) return -1;
    *ud = fs;
    return 0;
}

// The image stays mounted for ever: scripts run from it.
int luadb_umount(void *, vexo_fs_conf_t *) {
    return VEXO_FS_UMOUNT_KEPT;
}

void *luadb_fopen(void *ud, const char *path, const char *mode) {
    luadb_fs_t *fs = fs_of(ud);
    if (fs == nullptr) return nullptr;
    if (mode == nullptr || (strcmp(mode, "r") != 0 && strcmp(mode, "rb") != 0 && strcmp(mode, "r+") != 0 &&
                            strcmp(mode, "rb+") != 0)) {
        vexo_log_log(VFS_LOG_WARN, LOG_TAG, "/luadb is readonly %s %s", path, mode ? mode : "");
    }
    for (int i = 1; i < VEXO_LUADB_FD_MAX; i++) {
        luadb_fd_t *s = &fs->fds[i];
        if (s->file != nullptr) continue;
        const luadb_file_t *f = find(fs, path);
        if (f == nullptr) return nullptr;
        s->fd = i;
        s->file = f;
        s->fd_pos = 0;
        return reinterpret_cast<void *>(static_cast<uintptr_t>(i));
    }
    return nullptr;
}

int luadb_fclose(void *ud, void *fp) {
    luadb_fd_t *s = slot_of(ud, fp);
    if (s == nullptr) return -1;
    s->file = nullptr;
    s->fd_pos = 0;
    return 0;
}

size_t luadb_fread(void *ud, void *ptr, size_t size, size_t nmemb, void *fp) {
    luadb_fd_t *s = slot_of(ud, fp);
    if (s == nullptr || ptr == nullptr) return 0;
    if (nmemb != 0 && size > SIZE_MAX / nmemb) return 0;
    size_t want = size * nmemb;
    size_t left = s->file->size - s->fd_pos;
    size_t n = want < left ? want : left;
    memcpy(ptr, s->file->ptr + s->fd_pos, n);
    s->fd_pos += n;
    return n;
}

int luadb_getc(void *ud, void *fp) {
    luadb_fd_t *s = slot_of(ud, fp);
    if (s == nullptr || s->fd_pos >= s->file->size) return -1;
    return s->file->ptr[s->fd_pos++];
}

// Positions stay inside 0..size, whatever the offset.
int luadb_fseek(void *ud, void *fp, long offset, int origin) {
    luadb_fd_t *s = slot_of(ud, fp);
    if (s == nullptr) return -1;
    long long size = static_cast<long long>(s->file->size);
    long long pos;
    if (origin == 2) {
        pos = size;
    } else if (origin == 1) {
        pos = static_cast<long long>(s->fd_pos) + offset;
    } else {
        pos = offset;
    }
    if (pos < 0) pos = 0;
    if (pos > size) pos = size;
    s->fd_pos = static_cast<size_t>(pos);
    return 0;
}

long luadb_ftell(void *ud, void *fp) {
    luadb_fd_t *s = slot_of(ud, fp);
    return s == nullptr ? -1 : static_cast<long>(s->fd_pos);
}

int luadb_feof(void *ud, void *fp) {
    luadb_fd_t *s = slot_of(ud, fp);
    return s == nullptr || s->fd_pos >= s->file->size;
}

int luadb_ferror(void *, void *) {
    return 0;
}

void *luadb_mmap(void *ud, void *fp) {
    luadb_fd_t *s = slot_of(ud, fp);
    return s == nullptr ? nullptr : const_cast<uint8_t *>(s->file->ptr);
}

size_t luadb_fsize(void *ud, const char *path) {
    void *fp = luadb_fopen(ud, path, "rb");
    if (fp == nullptr) return 0;
    luadb_fseek(ud, fp, 0, 2);
    size_t size = static_cast<size_t>(luadb_ftell(ud, fp));
    luadb_fclose(ud, fp);
    return size;
}

int luadb_fexist(void *ud, const char *path) {
    return find(fs_of(ud), path) != nullptr;
}

// No directories: every path lists all files.
int luadb_lsdir(void *ud, const char *, vexo_fs_dirent_t *ents, size_t offset, size_t len) {
    luadb_fs_t *fs = fs_of(ud);
    if (fs == nullptr || ents == nullptr || offset >= fs->filecount) return 0;
    size_t n = 0;
    for (size_t i = offset; i < fs->filecount && n < len; i++, n++) {
        ents[n].d_type = VEXO_FS_DIRENT_FILE;
        memset(ents[n].d_name, 0, sizeof(ents[n].d_name));
        memcpy(ents[n].d_name, fs->files[i].name, strlen(fs->files[i].name));
        ents[n].d_size = fs->files[i].size;
    }
    return static_cast<int>(n);
}

int luadb_info(void *ud, const char *, vexo_fs_info_t *info) {
    luadb_fs_t *fs = fs_of(ud);
    if (fs == nullptr || info == nullptr) return -1;
    memset(info, 0, sizeof(*info));
    strcpy(info->filesystem, "luadb");
    info->type = 0;
    info->block_size = kBlockSize;
    info->total_block = vexo_luadb_act_size / kBlockSize;
    const luadb_file_t &first = fs->files[0];
    const luadb_file_t &last = fs->files[fs->filecount - 1];
    size_t span = static_cast<size_t>(last.ptr + last.size - first.ptr);
    info->block_used = (span + kBlockSize) / kBlockSize + 1;
    return 0;
}

} // namespace

extern "C" {

luadb_fs_t *vexo_luadb_mount_area(const uint8_t *area, size_t area_len) {
    if (area == nullptr) return nullptr;
    Reader r{area, area_len, 0};
    uint16_t version = 0, count = 0;
    if (!parse_header(r, &version, &count)) return nullptr;
    size_t bytes = sizeof(luadb_fs_t) + sizeof(luadb_file_t) * count;
    auto fs = static_cast<luadb_fs_t *>(vexo_heap_malloc(bytes));
    if (fs == nullptr) return nullptr;
    memset(fs, 0, bytes);
    fs->version = version;
    fs->filecount = count;
    for (uint16_t i = 0; i < count; i++) {
        if (!parse_file(r, &fs->files[i])) {
            vexo_heap_free(fs);
            return nullptr;
        }
    }
    return fs;
}

luadb_fs_t *vexo_luadb_mount(size_t address) {
    return vexo_luadb_mount_area(reinterpret_cast<const uint8_t *>(address), VEXO_LUADB_AREA_SIZE);
}

const vexo_vfs_filesystem_t vfs_fs_luadb = {
    "luadb",
    {
        nullptr,      // remove
        nullptr,      // rename
        luadb_fsize,  // fsize
        luadb_fexist, // fexist
        nullptr,      // mkfs
        luadb_mount,  // mount
        luadb_umount, // umount
        luadb_info,   // info
        nullptr,      // mkdir
        nullptr,      // rmdir
        luadb_lsdir,  // lsdir
        nullptr,      // truncate
    },
    {
        luadb_fopen,  // fopen
        luadb_getc,   // getc
        luadb_fseek,  // fseek
        luadb_ftell,  // ftell
        luadb_fclose, // fclose
        luadb_feof,   // feof
        luadb_ferror, // ferror
        luadb_fread,  // fread
        nullptr,      // fwrite
        luadb_mmap,   // mmap
    },
};

} // extern "C"
