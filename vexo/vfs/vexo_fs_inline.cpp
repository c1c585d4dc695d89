// The inline driver: read-only files compiled into the firmware (the sys and
// sysplus script libraries), mounted by the VFS itself at "/lua/".
#include <stdio.h>
#include <string.h>

#include "vexo_fs.h"
#include "vexo_mem.h"
#include "vexo_vfs_port.h"

namespace {

// Serves files from a constant table in memory through the VFS driver interface. Opening looks up
// the path and allocates a small handle that points at the file's bytes without copying them;
// reads and seeks then only move the handle's offset, and closing frees the handle alone. The
// offset never passes the size, which the remaining-length arithmetic relies on.
struct vexo_fs_inline_t {
    const uint8_t *ptr;
    size_t size;
    size_t offset;
};

// Needs an exact, case-sensitive match; the table ends at the entry whose ptr is null.
const luadb_file_t *find_file(const char *path) {
    for (const luadb_file_t *f = vexo_inline2_libs; f->ptr != nullptr; f++) {
        if (strcmp(f->name, path) == 0) return f;
    }
    return nullptr;
}

int inline_mount(void **, vexo_fs_conf_t *) {
    return 0;
}

int inline_fexist(void *, const char *path) {
    return find_file(path) != nullptr;
}

// A missing file and an empty one both give 0; inline_fexist tells them apart.
size_t inline_fsize(void *, const char *path) {
    const luadb_file_t *f = find_file(path);
    return f != nullptr ? f->size : 0;
}

int inline_info(void *, const char *, vexo_fs_info_t *info) {
    memset(info, 0, sizeof(*info));
    strcpy(info->filesystem, "inline");
    info->block_size = 512;
    return 0;
}

void *inline_fopen(void *, const char *path, const char *mode) {
    // Any mode but plain reading is refused, including "r+".
    if (path == nullptr || mode == nullptr || (strcmp(mode, "r") != 0 && strcmp(mode, "rb") != 0))
        return nullptr;
    const luadb_file_t *f = find_file(path);
    if (f == nullptr) return nullptr;
    auto h = static_cast<vexo_fs_inline_t *>(vexo_heap_malloc(sizeof(vexo_fs_inline_t)));
    if (h == nullptr) {
        vexo_log_log(VFS_LOG_ERROR, "fs", "out of memory when malloc vexo_fs_inline_t");
        return nullptr;
    }
    *h = vexo_fs_inline_t{f->ptr, f->size, 0};
    return h;
}

int inline_fclose(void *, void *fp) {
    vexo_heap_free(fp);
    return 0;
}

// Returns bytes, not items as stdio does: size 4 and nmemb 10 with 10 bytes left give 10.
size_t inline_fread(void *, void *ptr, size_t size, size_t nmemb, void *fp) {
    auto h = static_cast<vexo_fs_inline_t *>(fp);
    if (h->offset >= h->size || size == 0) return 0;
    size_t want = size * nmemb;
    // If the product wrapped, dividing it back does not give size; the request then counts as
    // unlimited and the next line cuts it to what remains.
    if (nmemb != 0 && want / nmemb != size) want = SIZE_MAX;
    size_t n = want < h->size - h->offset ? want : h->size - h->offset;
    memcpy(ptr, h->ptr + h->offset, n);
    h->offset += n;
    return n;
}

int inline_getc(void *, void *fp) {
    auto h = static_cast<vexo_fs_inline_t *>(fp);
    if (h->offset >= h->size) return -1;
    // Bytes come back as 0 to 255, so 0xFF is not mistaken for the -1 at the end.
    return h->ptr[h->offset++];
}

// Positions stay within 0..size; SEEK_END counts from the end like stdio.
int inline_fseek(void *, void *fp, long offset, int origin) {
    auto h = static_cast<vexo_fs_inline_t *>(fp);
    long base = origin == SEEK_SET   ? 0
                : origin == SEEK_CUR ? static_cast<long>(h->offset)
                                     : static_cast<long>(h->size);
    long pos = base + offset;
    // Out-of-range targets are clamped and still report success: in a 100-byte file, 20 forward
    // from 90 lands on 100.
    if (pos < 0) pos = 0;
    if (pos > static_cast<long>(h->size)) pos = static_cast<long>(h->size);
    h->offset = static_cast<size_t>(pos);
    return 0;
}

long inline_ftell(void *, void *fp) {
    return static_cast<long>(static_cast<vexo_fs_inline_t *>(fp)->offset);
}

// True once the last byte is consumed, without a failed read first, and at once for an empty file.
int inline_feof(void *, void *fp) {
    auto h = static_cast<vexo_fs_inline_t *>(fp);
    return h->offset >= h->size;
}

int inline_ferror(void *, void *) {
    return 0;
}

} // namespace

// Operations that would change files are null, as are directory listing and mmap.
extern "C" const vexo_vfs_filesystem_t vfs_fs_inline = {
    "inline",
    {
        .remove = nullptr,
        .rename = nullptr,
        .fsize = inline_fsize,
        .fexist = inline_fexist,
        .mkfs = nullptr,
        .mount = inline_mount,
        .umount = nullptr,
        .info = inline_info,
        .mkdir = nullptr,
        .rmdir = nullptr,
        .lsdir = nullptr,
        .truncate = nullptr,
    },
    {
        .fopen = inline_fopen,
        .getc = inline_getc,
        .fseek = inline_fseek,
        .ftell = inline_ftell,
        .fclose = inline_fclose,
        .feof = inline_feof,
        .ferror = inline_ferror,
        .fread = inline_fread,
        .fwrite = nullptr,
        .mmap = nullptr,
    },
};
