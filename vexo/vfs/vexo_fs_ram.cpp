// The RAM driver: up to 8 small files in the board heap at "/ram/", scratch
// data that must not wear the flash. Each file is one block {size, name, data}
// that grows by reallocation; a handle names its slot by index, so it survives
// that. Every slot carries a generation that changes when its file is removed,
// so a handle left open on a removed file finds it gone instead of reading or
// writing the next file that takes the slot.
#include <stdio.h>
#include <string.h>

#include "vexo_fs.h"
#include "vexo_mem.h"
#include "vexo_vfs_port.h"

namespace {

constexpr int kRamFiles = 8;
constexpr size_t kNameMax = 31;

struct ram_file {
    size_t size;
    char name[kNameMax + 1];
    uint8_t data[];
};

struct vexo_raw_fd_t {
    int index;
    uint32_t generation;
    size_t offset;
};

struct ram_fs_t {
    ram_file *files[kRamFiles];
    uint32_t generation[kRamFiles];
};
ram_fs_t ram;

ram_file *ram_block(size_t size) {
    return static_cast<ram_file *>(vexo_heap_malloc(sizeof(ram_file) + size));
}

int find_index(const char *name) {
    for (int i = 0; i < kRamFiles; i++) {
        if (ram.files[i] != nullptr && strcmp(ram.files[i]->name, name) == 0) return i;
    }
    return -1;
}

void free_slot(int i) {
    vexo_heap_free(ram.files[i]);
    ram.files[i] = nullptr;
    ram.generation[i]++;
}

// The handle's file, or null once that file was removed.
ram_file *file_of(const vexo_raw_fd_t *h) {
    if (ram.generation[h->index] != h->generation) return nullptr;
    return ram.files[h->index];
}

// Mode letters: r, w or a, then '+' and 'b' once each in either order.
bool parse_mode(const char *mode, char *kind, bool *plus) {
    if (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a') return false;
    *kind = mode[0];
    *plus = false;
    bool binary = false;
    for (const char *p = mode + 1; *p != '\0'; p++) {
        if (*p == '+' && !*plus) {
            *plus = true;
        } else if (*p == 'b' && !binary) {
            binary = true;
        } else {
            return false;
        }
    }
    return true;
}

int ram_mount(void **, vexo_fs_conf_t *) {
    return 0;
}
int ram_umount(void *, vexo_fs_conf_t *) {
    return 0;
}

int ram_remove(void *, const char *name) {
    int removed = 0;
    for (int i = 0; i < kRamFiles; i++) {
        if (ram.files[i] != nullptr && strcmp(ram.files[i]->name, name) == 0) {
            free_slot(i);
            removed++;
        }
    }
    return removed > 0 ? 0 : -1;
}

// Renaming onto an existing name replaces that file, so names stay unique.
int ram_rename(void *, const char *old_name, const char *new_name) {
    if (old_name == nullptr || new_name == nullptr) return -1;
    if (strlen(new_name) > kNameMax) return -2;
    int i = find_index(old_name);
    if (i < 0) return -1;
    if (strcmp(old_name, new_name) == 0) return 0;
    int target = find_index(new_name);
    if (target >= 0) free_slot(target);
    memset(ram.files[i]->name, 0, sizeof(ram.files[i]->name));
    memcpy(ram.files[i]->name, new_name, strlen(new_name));
    return 0;
}

size_t ram_fsize(void *, const char *name) {
    int i = find_index(name);
    return i >= 0 ? ram.files[i]->size : 0;
}

int ram_fexist(void *, const char *name) {
    return find_index(name) >= 0;
}

int ram_info(void *, const char *, vexo_fs_info_t *info) {
    size_t used = 0;
    for (ram_file *f : ram.files) {
        if (f != nullptr) used += f->size;
    }
    memset(info, 0, sizeof(*info));
    strcpy(info->filesystem, "ram");
    info->total_block = 64;
    info->block_size = 1024;
    info->block_used = (used + 1023) / 1024;
    return 0;
}

int ram_lsdir(void *, const char *, vexo_fs_dirent_t *ents, size_t offset, size_t len) {
    size_t seen = 0;
    int count = 0;
    for (ram_file *f : ram.files) {
        if (f == nullptr) continue;
        if (seen++ < offset) continue;
        if (static_cast<size_t>(count) >= len) break;
        vexo_fs_dirent_t &e = ents[count++];
        memset(&e, 0, sizeof(e));
        e.d_type = VEXO_FS_DIRENT_FILE;
        memcpy(e.d_name, f->name, strlen(f->name));
    }
    return count;
}

// Only shrinks; a length at or above the size keeps the file as it is.
int ram_truncate(void *, const char *name, size_t len) {
    int i = find_index(name);
    if (i < 0) return -1;
    ram_file *f = ram.files[i];
    if (len > f->size) return -1;
    if (len == f->size) return 0;
    f->size = len;
    void *smaller = vexo_heap_realloc(f, sizeof(ram_file) + len);
    if (smaller != nullptr) ram.files[i] = static_cast<ram_file *>(smaller);
    return 0;
}

void *ram_fopen(void *, const char *name, const char *mode) {
    char kind;
    bool plus;
    if (name == nullptr || mode == nullptr || strlen(name) > kNameMax || !parse_mode(mode, &kind, &plus))
        return nullptr;
    int i = find_index(name);
    if (i < 0) {
        if (kind == 'r' && !plus) return nullptr;
        if (kind == 'a') return nullptr;
        for (int s = 0; s < kRamFiles && i < 0; s++) {
            if (ram.files[s] == nullptr) i = s;
        }
        if (i < 0) return nullptr;
        ram_file *f = ram_block(0);
        if (f == nullptr) {
            vexo_log_log(VFS_LOG_ERROR, "fs", "out of memory when malloc ram_file_t");
            return nullptr;
        }
        memset(f, 0, sizeof(ram_file));
        memcpy(f->name, name, strlen(name));
        ram.files[i] = f;
        ram.generation[i]++;
    } else if (kind == 'w') {
        ram.files[i]->size = 0;
        void *header = vexo_heap_realloc(ram.files[i], sizeof(ram_file));
        if (header != nullptr) ram.files[i] = static_cast<ram_file *>(header);
    }
    auto h = static_cast<vexo_raw_fd_t *>(vexo_heap_malloc(sizeof(vexo_raw_fd_t)));
    if (h == nullptr) {
        vexo_log_log(VFS_LOG_ERROR, "fs", "out of memory when malloc vexo_raw_fd_t");
        return nullptr;
    }
    *h = vexo_raw_fd_t{i, ram.generation[i], kind == 'a' ? ram.files[i]->size : 0};
    return h;
}

int ram_fclose(void *, void *fp) {
    vexo_heap_free(fp);
    return 0;
}

size_t ram_fread(void *, void *ptr, size_t size, size_t nmemb, void *fp) {
    auto h = static_cast<vexo_raw_fd_t *>(fp);
    ram_file *f = file_of(h);
    if (f == nullptr || h->offset >= f->size || size == 0) return 0;
    size_t want = size * nmemb;
    if (nmemb != 0 && want / nmemb != size) want = SIZE_MAX;
    size_t n = want < f->size - h->offset ? want : f->size - h->offset;
    memcpy(ptr, f->data + h->offset, n);
    h->offset += n;
    return n;
}

// A write behind the end (possible after another handle shrank the file)
// fills the gap with zeros.
size_t ram_fwrite(void *, const void *ptr, size_t size, size_t nmemb, void *fp) {
    auto h = static_cast<vexo_raw_fd_t *>(fp);
    ram_file *f = file_of(h);
    if (f == nullptr || size == 0 || nmemb == 0) return 0;
    size_t n = size * nmemb;
    if (n / nmemb != size || h->offset + n < n) return 0;
    size_t end = h->offset + n;
    if (end > f->size) {
        auto grown = static_cast<ram_file *>(vexo_heap_realloc(f, sizeof(ram_file) + end));
        if (grown == nullptr) {
            vexo_log_log(VFS_LOG_WARN, "fs", "/ram out of sys memory!!");
            return 0;
        }
        ram.files[h->index] = f = grown;
        if (h->offset > f->size) memset(f->data + f->size, 0, h->offset - f->size);
        f->size = end;
    }
    memcpy(f->data + h->offset, ptr, n);
    h->offset = end;
    return n;
}

int ram_getc(void *, void *fp) {
    auto h = static_cast<vexo_raw_fd_t *>(fp);
    ram_file *f = file_of(h);
    if (f == nullptr || h->offset >= f->size) return -1;
    return f->data[h->offset++];
}

// Positions stay within 0..size; SEEK_END counts from the end like stdio.
int ram_fseek(void *, void *fp, long offset, int origin) {
    auto h = static_cast<vexo_raw_fd_t *>(fp);
    ram_file *f = file_of(h);
    if (f == nullptr) return -1;
    long size = static_cast<long>(f->size);
    long base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? static_cast<long>(h->offset) : size;
    long pos = base + offset;
    if (pos < 0) pos = 0;
    if (pos > size) pos = size;
    h->offset = static_cast<size_t>(pos);
    return 0;
}

long ram_ftell(void *, void *fp) {
    return static_cast<long>(static_cast<vexo_raw_fd_t *>(fp)->offset);
}

int ram_feof(void *, void *fp) {
    auto h = static_cast<vexo_raw_fd_t *>(fp);
    ram_file *f = file_of(h);
    return f == nullptr || h->offset >= f->size;
}

// A handle whose file was removed reports an error.
int ram_ferror(void *, void *fp) {
    return file_of(static_cast<vexo_raw_fd_t *>(fp)) == nullptr;
}

} // namespace

extern "C" const vexo_vfs_filesystem_t vfs_fs_ram = {
    "ram",
    {
        .remove = ram_remove,
        .rename = ram_rename,
        .fsize = ram_fsize,
        .fexist = ram_fexist,
        .mkfs = nullptr,
        .mount = ram_mount,
        .umount = ram_umount,
        .info = ram_info,
        .mkdir = nullptr,
        .rmdir = nullptr,
        .lsdir = ram_lsdir,
        .truncate = ram_truncate,
    },
    {
        .fopen = ram_fopen,
        .getc = ram_getc,
        .fseek = ram_fseek,
        .ftell = ram_ftell,
        .fclose = ram_fclose,
        .feof = ram_feof,
        .ferror = ram_ferror,
        .fread = ram_fread,
        .fwrite = ram_fwrite,
        .mmap = nullptr,
    },
};
