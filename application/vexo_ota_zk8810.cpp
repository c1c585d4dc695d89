// Boot-time script update: a "/update.bin" in the root volume (a script image
// followed by the MD5 of it) is checked, copied sector by sector over the
// script area and deleted; the caller then resets. The file is deleted only
// once it is proven bad or the area holds it, verified: a copy cut short by a
// power loss or refused by the flash leaves it in place, so the next start
// copies it again, and running out of memory never costs a good update.
#include <string.h>

#include "vexo_crypto.h"
#include "../vexo/vfs/vexo_vfs_luadb.h"
#include "core_flash.h"
#include "vexo_fs.h"
#include "vexo_init.h"
#include "vexo_log.h"
#include "vexo_mem.h"
#include "zk8810.h"

#define VEXO_LOG_TAG "ota"

namespace {

constexpr char kUpdatePath[] = "/update.bin";
constexpr long kMinSize = 512;
constexpr long kMaxSize = VEXO_LUADB_AREA_SIZE;
constexpr size_t kDigestLen = 16;
constexpr size_t kHashPiece = 64;
constexpr uint32_t kCopyPiece = FLASH_SECTOR_SIZE;

enum class Verdict {
    Ok,       // size and digest hold
    Bad,      // wrong size, wrong digest or unreadable contents: the file goes
    Unproven, // could not be judged (no memory, not openable): the file stays
};

class File {
  public:
    File(const char *path, const char *mode) : fd_(vexo_fs_fopen(path, mode)) {}
    ~File() {
        if (fd_ != 0) vexo_fs_fclose(fd_);
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    int fd() const { return fd_; }
    long size() {
        if (vexo_fs_fseek(fd_, 0, SEEK_END) != 0) return -1;
        long n = vexo_fs_ftell(fd_);
        return vexo_fs_fseek(fd_, 0, SEEK_SET) == 0 ? n : -1;
    }
    bool read(void *to, size_t n) { return vexo_fs_fread(to, 1, n, fd_) == n; }

  private:
    int fd_;
};

Verdict check(const char *path, long *size_out) {
    File f(path, "rb");
    if (f.fd() == 0) {
        VLOGE("no such file");
        return Verdict::Unproven;
    }
    long size = f.size();
    if (size < kMinSize || size > kMaxSize) {
        VLOGE("%s is too small/big %d", path, static_cast<int>(size));
        return Verdict::Bad;
    }
    vexo_crypt_stream_t md5 = {};
    if (vexo_crypto_md_init("MD5", nullptr, &md5) != 0) {
        VLOGE("out of memory when check ota file md5");
        return Verdict::Unproven;
    }
    char piece[kHashPiece];
    size_t left = static_cast<size_t>(size) - kDigestLen;
    bool read_ok = true;
    while (left > 0 && read_ok) {
        size_t n = left < sizeof piece ? left : sizeof piece;
        read_ok = f.read(piece, n) && vexo_crypto_md_update(piece, n, &md5) == 0;
        left -= n;
    }
    uint8_t computed[VEXO_CRYPTO_MD_MAX];
    bool digest_ok = vexo_crypto_md_finish(computed, &md5) == static_cast<int>(kDigestLen);
    uint8_t trailer[kDigestLen];
    if (!read_ok || !digest_ok || !f.read(trailer, sizeof trailer)) {
        VLOGE("read file fail");
        return Verdict::Bad;
    }
    if (memcmp(computed, trailer, kDigestLen) != 0) {
        VLOGE("ota file MD5 FAIL");
        return Verdict::Bad;
    }
    VLOGD("ota file MD5 ok");
    *size_out = size;
    return Verdict::Ok;
}

struct CopyResult {
    bool ok;      // the area holds the file, verified
    bool touched; // an erase was issued: the old image may be torn
    bool wrote;   // some sector changed (false: the file was already in place)
};

// Copies size bytes of the checked file over the area at addr, a sector a
// step, each read back after programming. A sector that already holds its
// piece is left alone, so a copy repeated after a cut only writes the rest.
CopyResult copy(const char *path, uint32_t addr, long size) {
    CopyResult res = {false, false, false};
    File f(path, "rb");
    if (f.fd() == 0) {
        VLOGW("update.bin open error");
        return res;
    }
    auto *buf = static_cast<uint8_t *>(vexo_heap_malloc(kCopyPiece));
    if (buf == nullptr) {
        VLOGE("out of memory when copying update.bin");
        return res;
    }
    bool ok = true;
    for (uint32_t off = 0; ok && off < static_cast<uint32_t>(size); off += kCopyPiece) {
        uint32_t n = static_cast<uint32_t>(size) - off;
        if (n > kCopyPiece) n = kCopyPiece;
        memset(buf, 0, kCopyPiece);
        uint32_t at = addr + off;
        const void *flash = reinterpret_cast<const void *>(static_cast<uintptr_t>(at));
        if (!f.read(buf, n)) {
            VLOGE("update.bin read fail at %u", static_cast<unsigned>(off));
            ok = false;
            break;
        }
        if (memcmp(flash, buf, kCopyPiece) == 0) continue;
        res.touched = true;
        int32_t r = Flash_Erase(at, kCopyPiece);
        if (r != 0) {
            VLOGE("flash erase fail %08X %d", static_cast<unsigned>(at), static_cast<int>(r));
            ok = false;
        } else if ((r = Flash_Program(at, buf, kCopyPiece)) != 0) {
            VLOGE("flash program fail %08X %d", static_cast<unsigned>(at), static_cast<int>(r));
            ok = false;
        } else if (memcmp(flash, buf, kCopyPiece) != 0) {
            VLOGE("flash verify fail %08X", static_cast<unsigned>(at));
            ok = false;
        }
        res.wrote = true;
    }
    vexo_heap_free(buf);
    res.ok = ok;
    return res;
}

} // namespace

extern "C" {

int vexo_ota_checkfile(const char *path) {
    long size = 0;
    return check(path, &size) == Verdict::Ok ? 0 : -1;
}

int vexo_ota(size_t luadb_addr) {
    if (!vexo_fs_fexist(kUpdatePath)) return -1;
    VLOGI("found update.bin, checking");
    long size = 0;
    Verdict v = check(kUpdatePath, &size);
    if (v != Verdict::Ok) {
        VLOGW("update.bin NOT ok, skip");
        if (v == Verdict::Bad) vexo_fs_remove(kUpdatePath);
        return -1;
    }
    auto addr = static_cast<uint32_t>(luadb_addr);
    VLOGI("update.bin ok, updating... %08X", static_cast<unsigned>(addr));
    CopyResult c = copy(kUpdatePath, addr, size);
    if (!c.ok) {
        // Scripts must not run from a table of contents mounted before the
        // image under it was torn; the file stays for the next start.
        if (c.touched) {
            vexo_vfs_detach("/luadb/");
            VLOGE("script area torn, /luadb/ closed until update.bin is applied");
        }
        return -1;
    }
    int r = vexo_fs_remove(kUpdatePath);
    if (r != 0) {
        VLOGE("update.bin delete fail %d", r);
        // Already in place and still not deletable: run the image mounted at
        // this start rather than reset into the same update again.
        if (!c.wrote) return -1;
    }
    return 0;
}

int vexo_ota_exec(void) {
    return vexo_ota(VEXO_LUADB_ADDR);
}

} // extern "C"
