// The flash file system. Nothing on flash is ever changed in place: a file's
// blocks are rewritten to erased blocks, and the whole tree (names, sizes,
// block lists) is written as a new snapshot with a higher sequence number to
// erased blocks as well. A snapshot counts once its last page is programmed,
// so a power cut at any point leaves the previous snapshot whole, and the
// blocks it refers to untouched. Blocks are handed out round-robin from a
// cursor, which spreads erases over every free block.
#include "flashfs.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

// This code keeps a tree of files and directories in RAM and stores it on flash as checksummed
// snapshots. Mounting scans the blocks for the newest whole snapshot and loads its tree. Each open
// file works on its own copy of the size and block list through a one-block buffer; a sync or
// close flushes that buffer, puts the copy into a new tree and commits it. Path operations such as
// remove, rename and mkdir likewise edit a copy of the tree and commit. The volume's tree, cursor
// and scratch block are shared, so the public calls take the configured lock around their work.
constexpr uint32_t kMagic = 0x53465856; // "VXFS"
constexpr uint32_t kVersion = 2;        // 2: small files kept in the snapshot
constexpr uint32_t kOldVersion = 1;
constexpr uint8_t kKindMeta = 1;
constexpr uint8_t kKindData = 2;
constexpr uint32_t kHeader = 32; // every block starts with one
// The root has no entry in the tree. Formatting starts the ids at 1, so 0 stays free to mean the
// root as a parent.
constexpr uint32_t kRootId = 0;

// Built at compile time: entry i is the CRC-32 remainder of the single byte i, which lets crc32
// take a byte per step instead of a bit.
constexpr std::array<uint32_t, 256> kCrcTable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t r = i;
        for (int k = 0; k < 8; k++)
            r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
        t[i] = r;
    }
    return t;
}();

// The complement at both ends lets a caller pass an earlier result as crc and continue over the
// next piece. The default 0 becomes the usual all-ones start value.
uint32_t crc32(const uint8_t *p, size_t n, uint32_t crc = 0) {
    crc = ~crc;
    for (size_t i = 0; i < n; i++)
        crc = kCrcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// Working byte by byte fixes the on-flash order as little-endian on any CPU and allows unaligned
// addresses, which the variable-length names in a snapshot produce.
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
uint32_t get16(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
}

// Block header, little-endian:
//   0 magic, 4 kind, 5 reserved, 6 part, 8 parts, 10 reserved,
//   12 sequence, 16 payload length, 20 payload crc, 24 header crc (of 0..23).
struct BlockHeader {
    uint8_t kind = 0;
    uint32_t part = 0, parts = 0, seq = 0, len = 0, crc = 0;
};

void encode_header(uint8_t *p, const BlockHeader &h) {
    memset(p, 0, kHeader);
    put32(p, kMagic);
    p[4] = h.kind;
    put16(p + 6, h.part);
    put16(p + 8, h.parts);
    put32(p + 12, h.seq);
    put32(p + 16, h.len);
    put32(p + 20, h.crc);
    // This must come last, since it covers the 24 bytes filled in above.
    put32(p + 24, crc32(p, 24));
}

bool decode_header(const uint8_t *p, BlockHeader *h) {
    // An erased block reads as 0xFF and fails the magic test. On failure h is left untouched, so
    // callers must not use it then.
    if (get32(p) != kMagic || get32(p + 24) != crc32(p, 24)) return false;
    h->kind = p[4];
    h->part = get16(p + 6);
    h->parts = get16(p + 8);
    h->seq = get32(p + 12);
    h->len = get32(p + 16);
    h->crc = get32(p + 20);
    return true;
}

// A regular file's contents are in blocks or in data, not both. When blocks is empty, size equals
// the number of bytes in data.
struct Entry {
    uint32_t id = 0, parent = 0;
    uint8_t type = FLASHFS_TYPE_REG;
    std::string name;
    uint32_t size = 0;
    std::vector<uint32_t> blocks;
    std::vector<uint8_t> data; // a small file's bytes, kept in the snapshot (no blocks)
};

using Tree = std::vector<Entry>;

} // namespace

// The private state of one open. Size, blocks and inl start as copies of the tree entry and may
// run ahead of it; other opens and flashfs_stat see the changes only after a commit.
struct flashfs_open {
    uint32_t id = 0;
    int flags = 0;
    uint32_t pos = 0, size = 0;
    std::vector<uint32_t> blocks;
    std::vector<uint8_t> inl; // the file's bytes while it has no blocks
    bool changed = false;     // differs from the committed tree
    std::vector<uint8_t> buf;
    // Signed and wider than a block index, so -1 can mean that nothing is held without clashing
    // with a real index.
    int64_t buf_index = -1; // file block held in buf
    bool buf_dirty = false;
    int error = 0; // a write the volume refused: nothing more of this open is committed
};

struct flashfs_volume {
    const flashfs_config *cfg = nullptr;
    Tree tree;
    uint32_t next_id = 1;
    // seq belongs to the committed snapshot, while next_seq moves on with each commit attempt. A
    // failed attempt may have left a readable record on flash, so its number must not be used
    // again.
    uint32_t seq = 0, next_seq = 1;
    std::vector<uint32_t> meta_blocks;
    // Mounting leaves this at 0, so the first commit afterwards takes a fresh block. Pages behind
    // the last whole record may be partly programmed by an interrupted append.
    uint32_t meta_end = 0; // next free page of a one-block snapshot; 0: none to append to
    uint32_t cursor = 0;
    std::vector<flashfs_open *> opens;
    std::vector<uint8_t> scratch; // one block
    uint32_t payload = 0;         // file bytes per block
    uint32_t inline_max = 0;      // files up to this size live in the snapshot
    uint32_t name_max = 255;
};

namespace {

using Vol = flashfs_volume;
using Open = flashfs_open;

// Holds the optional lock for a scope, so early error returns release it too. It keeps the
// configuration pointer rather than the volume, which lets unmount delete the volume while the
// lock is held.
class Guard {
  public:
    explicit Guard(const flashfs_config *c) : c_(c) {
        if (c_ && c_->lock) c_->lock(c_);
    }
    ~Guard() {
        if (c_ && c_->unlock) c_->unlock(c_);
    }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

  private:
    const flashfs_config *c_;
};

uint32_t round_up(uint32_t v, uint32_t unit) {
    // For example, round_up(100, 64) is 163 / 64 * 64 = 128, and a multiple of the unit stays as
    // it is.
    return (v + unit - 1) / unit * unit;
}

int check_config(const flashfs_config *c) {
    if (!c || !c->read || !c->prog || !c->erase) return FLASHFS_ERR_INVAL;
    // The upper bound lets a part number fit the 16-bit header fields. Zero sizes are refused
    // here, before the modulo tests below divide by them.
    if (c->read_size == 0 || c->prog_size == 0 || c->block_count < 4 || c->block_count > 0xFFFF)
        return FLASHFS_ERR_INVAL;
    if (c->block_size % c->read_size || c->block_size % c->prog_size || c->block_size < 2 * kHeader + 64)
        return FLASHFS_ERR_INVAL;
    // A snapshot stores the name length in one byte.
    if (c->name_max > 255) return FLASHFS_ERR_INVAL;
    return 0;
}

Vol *new_volume(const flashfs_config *c) {
    Vol *v = new (std::nothrow) Vol;
    if (!v) return nullptr;
    v->cfg = c;
    // With 4096-byte blocks, payload is 4064 and inline_max is 256. The configuration itself is
    // not copied, so it must outlive the volume.
    v->payload = c->block_size - kHeader;
    v->inline_max = c->block_size / 16;
    v->name_max = c->name_max ? c->name_max : 255;
    v->scratch.assign(c->block_size, 0xFF);
    return v;
}

int dev_sync(Vol *v) {
    return v->cfg->sync ? v->cfg->sync(v->cfg) : 0;
}

// Programs [0, len) of an image already in place in an erased block.
int program_block(Vol *v, uint32_t block, const uint8_t *image, uint32_t len) {
    // The block is erased first and then programmed in prog_size steps up to len rounded up. The
    // image must therefore be readable to that rounded end: a len of 132 with 256-byte pages reads
    // 256 bytes. Positive driver errors become FLASHFS_ERR_IO, as callers expect negative codes.
    const flashfs_config *c = v->cfg;
    int err = c->erase(c, block);
    if (err) return err < 0 ? err : FLASHFS_ERR_IO;
    uint32_t end = std::min(round_up(len, c->prog_size), c->block_size);
    for (uint32_t off = 0; off < end; off += c->prog_size) {
        err = c->prog(c, block, off, image + off, c->prog_size);
        if (err) return err < 0 ? err : FLASHFS_ERR_IO;
    }
    return 0;
}

int dev_read(Vol *v, uint32_t block, uint32_t len, uint8_t *out) {
    const flashfs_config *c = v->cfg;
    // The length is rounded up to read_size, so out needs room for more than len. Callers pass a
    // whole block buffer.
    uint32_t n = std::min(round_up(len, c->read_size), c->block_size);
    int err = c->read(c, block, 0, out, n);
    return err ? (err < 0 ? err : FLASHFS_ERR_IO) : 0;
}

// Blocks something still needs: the committed tree and snapshot, and every
// open file's own (possibly uncommitted) blocks.
std::vector<bool> used_map(const Vol *v, const Tree *extra) {
    // The map is rebuilt from the block lists on each call, so freeing a block needs no step of
    // its own: it is free once no list names it. Counting the open files keeps the blocks of a
    // file that was removed or replaced while still open.
    std::vector<bool> used(v->cfg->block_count, false);
    for (const Entry &e : v->tree)
        for (uint32_t b : e.blocks)
            used[b] = true;
    if (extra)
        for (const Entry &e : *extra)
            for (uint32_t b : e.blocks)
                used[b] = true;
    for (uint32_t b : v->meta_blocks)
        used[b] = true;
    for (const Open *o : v->opens)
        for (uint32_t b : o->blocks)
            used[b] = true;
    return used;
}

// The next free block from the cursor on. File data leaves room for the
// metadata of the next commit, so a full volume can still remove files.
int alloc_block(Vol *v, const Tree *extra, bool for_meta, uint32_t *out) {
    std::vector<bool> used = used_map(v, extra);
    uint32_t n = v->cfg->block_count;
    uint32_t free_count = static_cast<uint32_t>(std::count(used.begin(), used.end(), false));
    // With one snapshot block the reserve is 2, so file data is refused unless at least 3 blocks
    // are free. Metadata may take the last one.
    uint32_t reserve = for_meta ? 0 : static_cast<uint32_t>(v->meta_blocks.size()) + 1;
    if (free_count <= reserve) return FLASHFS_ERR_NOSPC;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t b = (v->cursor + i) % n;
        if (!used[b]) {
            // The cursor moves on even if the caller then fails to program the block, so a retry
            // tries another one first. Nothing marks the block as used here: the caller must put
            // it in a block list before the next allocation.
            v->cursor = (b + 1) % n;
            *out = b;
            return 0;
        }
    }
    return FLASHFS_ERR_NOSPC;
}

// Snapshot payload: magic, version, block size, block count, name max,
// next id, entry count; each entry: id, parent, type, name length, name,
// size, block count, blocks (4 bytes each).
std::vector<uint8_t> serialize(const Vol *v, const Tree &t, uint32_t next_id) {
    // The size is worked out first and must match the writes below byte for byte, because they go
    // through a bare pointer. Per entry that is four 32-bit fields, two single bytes, the name,
    // the block numbers and the inline bytes.
    size_t size = 7 * 4;
    for (const Entry &e : t)
        size += 4 * 4 + 2 + e.name.size() + 4 * e.blocks.size() + e.data.size();
    std::vector<uint8_t> out(size);
    uint8_t *p = out.data();
    auto w32 = [&](uint32_t x) {
        put32(p, x);
        p += 4;
    };
    w32(kMagic);
    w32(kVersion);
    w32(v->cfg->block_size);
    w32(v->cfg->block_count);
    w32(v->name_max);
    w32(next_id);
    w32(static_cast<uint32_t>(t.size()));
    for (const Entry &e : t) {
        w32(e.id);
        w32(e.parent);
        *p++ = e.type;
        *p++ = static_cast<uint8_t>(e.name.size());
        memcpy(p, e.name.data(), e.name.size());
        p += e.name.size();
        w32(e.size);
        w32(static_cast<uint32_t>(e.blocks.size()));
        for (uint32_t b : e.blocks)
            w32(b);
        // No length precedes these bytes. The reader takes it from the entry size when the block
        // count is 0.
        if (!e.data.empty()) {
            memcpy(p, e.data.data(), e.data.size());
            p += e.data.size();
        }
    }
    return out;
}

bool deserialize(const Vol *v, const std::vector<uint8_t> &in, Tree *t, uint32_t *next_id) {
    size_t at = 0;
    bool ok = true;
    // Reading past the end clears ok and yields 0, so several fields can be read in a row and
    // tested once.
    auto r32 = [&]() -> uint32_t {
        if (at + 4 > in.size()) {
            ok = false;
            return 0;
        }
        uint32_t x = get32(in.data() + at);
        at += 4;
        return x;
    };
    if (r32() != kMagic) return false;
    uint32_t version = r32();
    if ((version != kVersion && version != kOldVersion) || r32() != v->cfg->block_size ||
        r32() != v->cfg->block_count)
        return false;
    r32(); // name max it was formatted with
    *next_id = r32();
    uint32_t count = r32();
    // A plausibility bound, as each entry takes more than one byte. It stops a bad count before
    // the loop starts.
    if (!ok || count > in.size()) return false;
    t->clear();
    for (uint32_t i = 0; i < count && ok; i++) {
        Entry e;
        e.id = r32();
        e.parent = r32();
        if (at + 2 > in.size()) return false;
        e.type = in[at];
        uint8_t nl = in[at + 1];
        at += 2;
        if (at + nl > in.size()) return false;
        e.name.assign(reinterpret_cast<const char *>(in.data() + at), nl);
        at += nl;
        e.size = r32();
        uint32_t nb = r32();
        if (!ok || nb > v->cfg->block_count) return false;
        for (uint32_t k = 0; k < nb; k++) {
            uint32_t b = r32();
            // used_map indexes its vector with these numbers unchecked, so one that is out of
            // range must not get into the tree.
            if (b >= v->cfg->block_count) return false;
            e.blocks.push_back(b);
        }
        // A file with bytes and no blocks keeps them here.
        if (ok && e.type == FLASHFS_TYPE_REG && nb == 0 && e.size > 0) {
            // Version 1 had no inline files, so there a size without blocks is an error.
            // inline_max comes from the block size, which was already found equal to the one
            // stored.
            if (version == kOldVersion || e.size > v->inline_max || at + e.size > in.size()) return false;
            e.data.assign(in.data() + at, in.data() + at + e.size);
            at += e.size;
        }
        t->push_back(std::move(e));
    }
    // Leftover bytes mean the entries were not read as they were written, so the snapshot is
    // refused as well.
    return ok && at == in.size();
}

// Writes the tree as the next snapshot; only on success does it become the
// volume's tree.
int commit(Vol *v, Tree t, uint32_t next_id) {
    // flashfs_dir_read relies on this order to list a directory by name.
    std::sort(t.begin(), t.end(), [](const Entry &a, const Entry &b) {
        return a.parent != b.parent ? a.parent < b.parent : a.name < b.name;
    });
    std::vector<uint8_t> bytes = serialize(v, t, next_id);
    // The payload is at least the 28 fixed bytes, so parts is never 0. With a payload of 4064,
    // 5000 bytes need 2 parts.
    uint32_t parts = static_cast<uint32_t>((bytes.size() + v->payload - 1) / v->payload);
    if (parts > 0xFFFF) return FLASHFS_ERR_NOSPC;
    const flashfs_config *c = v->cfg;
    // With 256-byte pages, 300 bytes of tree make a record of round_up(332, 256) = 512 bytes. A
    // 4096-byte block then takes eight such snapshots before a new block must be erased.
    uint32_t record = round_up(kHeader + static_cast<uint32_t>(bytes.size()), c->prog_size);
    if (parts == 1 && v->meta_end != 0 && v->meta_blocks.size() == 1 &&
        v->meta_end + record <= c->block_size) {
        // A small snapshot goes into the erased pages after the current one,
        // which stays whole until this one is.
        uint32_t seq = v->next_seq++;
        uint8_t *img = v->scratch.data();
        memset(img, 0xFF, record);
        memcpy(img + kHeader, bytes.data(), bytes.size());
        BlockHeader h;
        h.kind = kKindMeta;
        h.parts = 1;
        h.seq = seq;
        h.len = static_cast<uint32_t>(bytes.size());
        h.crc = crc32(img + kHeader, h.len);
        encode_header(img, h);
        int err = 0;
        for (uint32_t off = 0; off < record && !err; off += c->prog_size)
            err = c->prog(c, v->meta_blocks[0], v->meta_end + off, img + off, c->prog_size);
        if (!err) err = dev_sync(v);
        if (err) {
            // The pages after the current snapshot may now be partly programmed and cannot be
            // written again without an erase. Clearing this sends the next commit to a fresh
            // block.
            v->meta_end = 0;
            return err < 0 ? err : FLASHFS_ERR_IO;
        }
        v->tree = std::move(t);
        v->next_id = next_id;
        v->seq = seq;
        v->meta_end += record;
        return 0;
    }
    uint32_t seq = v->next_seq++;
    std::vector<uint32_t> blocks;
    Tree pending = t; // its blocks are taken while the snapshot is written
    for (uint32_t p = 0; p < parts; p++) {
        uint32_t b = 0;
        std::vector<uint32_t> saved = v->meta_blocks;
        // alloc_block only knows the blocks in the volume's lists, so the parts already written
        // are added for the call and taken out again. Without this it could hand out one of them
        // twice. On an error they are in no list and count as free again.
        v->meta_blocks.insert(v->meta_blocks.end(), blocks.begin(), blocks.end());
        int err = alloc_block(v, &pending, true, &b);
        v->meta_blocks = saved;
        if (err) return err;
        uint32_t off = p * v->payload;
        uint32_t len = std::min<uint32_t>(v->payload, static_cast<uint32_t>(bytes.size()) - off);
        uint8_t *img = v->scratch.data();
        memset(img, 0xFF, v->cfg->block_size);
        memcpy(img + kHeader, bytes.data() + off, len);
        BlockHeader h;
        h.kind = kKindMeta;
        h.part = p;
        h.parts = parts;
        h.seq = seq;
        h.len = len;
        h.crc = crc32(img + kHeader, len);
        encode_header(img, h);
        err = program_block(v, b, img, kHeader + len);
        if (err) return err;
        blocks.push_back(b);
    }
    // The sync must succeed before the switch below, because the switch releases the old
    // snapshot's blocks for reuse.
    int err = dev_sync(v);
    if (err) return err;
    v->tree = std::move(t);
    v->next_id = next_id;
    v->seq = seq;
    v->meta_blocks = std::move(blocks);
    // Only a one-block snapshot can be appended to. If its record fills the block, the size test
    // in the next commit fails and a new block is taken.
    v->meta_end = parts == 1 ? record : 0;
    return 0;
}

// ------------------------------------------------------------- paths

Entry *find_id(Tree &t, uint32_t id) {
    // The pointer goes into the vector, so adding, erasing or sorting entries makes it invalid.
    // The root id gives null, as it has no entry.
    for (Entry &e : t)
        if (e.id == id) return &e;
    return nullptr;
}
const Entry *find_child(const Tree &t, uint32_t parent, std::string_view name) {
    for (const Entry &e : t)
        if (e.parent == parent && e.name == name) return &e;
    return nullptr;
}
bool has_children(const Tree &t, uint32_t id) {
    for (const Entry &e : t)
        if (e.parent == id) return true;
    return false;
}

// A path split into its directory and last name. id is the entry the path
// names (kRootId for the root), or none when only the parent exists.
struct Where {
    uint32_t parent = kRootId;
    std::string name;
    bool exists = false;
    uint32_t id = kRootId;
    uint8_t type = FLASHFS_TYPE_DIR;
};

int resolve(const Vol *v, const char *path, Where *w) {
    if (!path) return FLASHFS_ERR_INVAL;
    std::vector<std::string> parts;
    std::string_view p(path);
    while (!p.empty()) {
        size_t slash = p.find('/');
        std::string_view comp = p.substr(0, slash);
        p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
        if (comp.empty() || comp == ".") continue;
        // ".." is resolved on the text alone, before any lookup, and is ignored at the root.
        // "/a//./b/../c" becomes a, c without a check that b exists.
        if (comp == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        if (comp.size() > v->name_max) return FLASHFS_ERR_NAMETOOLONG;
        parts.emplace_back(comp);
    }
    *w = Where{};
    w->exists = true;
    for (size_t i = 0; i < parts.size(); i++) {
        if (w->type != FLASHFS_TYPE_DIR) return FLASHFS_ERR_NOTDIR;
        const Entry *e = find_child(v->tree, w->id, parts[i]);
        if (!e) {
            // Only the last name may be absent. That case returns 0 with exists false and the
            // parent filled in, which is what create, mkdir and rename need; other callers must
            // test exists themselves.
            if (i + 1 != parts.size()) return FLASHFS_ERR_NOENT;
            w->parent = w->id;
            w->name = parts[i];
            w->exists = false;
            return 0;
        }
        w->parent = w->id;
        w->name = parts[i];
        w->id = e->id;
        w->type = e->type;
    }
    return 0;
}

// ------------------------------------------------------------- files

bool readable(const Open *o) {
    return (o->flags & FLASHFS_O_RDONLY) != 0;
}
bool writable(const Open *o) {
    return (o->flags & FLASHFS_O_WRONLY) != 0;
}

// A file that has no blocks and fits inline_max keeps its bytes in the
// snapshot; its block 0 image is the buffer.
bool stays_inline(const Vol *v, const Open *o, uint32_t size) {
    // A file that has got blocks keeps using them even when it shrinks below inline_max. Only
    // cutting it to 0, which empties the list, makes it eligible again.
    return o->blocks.empty() && size <= v->inline_max;
}

// Writes the held block to a fresh block; the one it replaces stays on flash
// until the next commit no longer refers to it. A small file's only block
// goes to its inline bytes instead, unless it is about to grow past it.
int flush_buf(Vol *v, Open *o, bool allow_inline = true) {
    if (!o->buf_dirty) return 0;
    if (allow_inline && o->buf_index == 0 && stays_inline(v, o, o->size)) {
        o->inl.assign(o->buf.data() + kHeader, o->buf.data() + kHeader + o->size);
        o->buf_dirty = false;
        o->changed = true;
        return 0;
    }
    uint32_t b = 0;
    int err = alloc_block(v, nullptr, false, &b);
    if (err) return err;
    uint8_t *img = o->buf.data();
    BlockHeader h;
    // Only the kind is set, which is enough for the mount scan to pass over data blocks. The other
    // header fields stay 0.
    h.kind = kKindData;
    encode_header(img, h);
    // Only the bytes inside the file are programmed. With a payload of 4064 and a size of 5000,
    // block 1 starts at 4064 and holds 936 bytes; the rest of the block is not file content and
    // load_buf clears it when reading.
    uint64_t start = static_cast<uint64_t>(o->buf_index) * v->payload;
    uint32_t len =
        static_cast<uint32_t>(std::min<uint64_t>(v->payload, o->size > start ? o->size - start : 0));
    err = program_block(v, b, img, kHeader + len);
    if (err) return err;
    size_t i = static_cast<size_t>(o->buf_index);
    // push_back is right only when the index equals the list length. extend and materialise keep
    // that true by creating the blocks in order, with no holes.
    if (i < o->blocks.size()) {
        o->blocks[i] = b;
    } else {
        o->blocks.push_back(b);
    }
    if (o->buf_index == 0) o->inl.clear();
    o->buf_dirty = false;
    o->changed = true;
    return 0;
}

// Declared ahead because materialise and load_buf call each other. The recursion ends at once, as
// load_buf calls materialise only for an index above 0 and materialise asks for block 0.
int load_buf(Vol *v, Open *o, uint32_t index);

// A small file that grows past block 0 first gets its block 0 on flash.
int materialise(Vol *v, Open *o) {
    if (!o->blocks.empty() || o->size == 0) return 0;
    int err = load_buf(v, o, 0);
    if (err) return err;
    // Marked dirty even if nothing changed, since flush_buf would otherwise write nothing and
    // block 1 would end up in the list's first place.
    o->buf_dirty = true;
    return flush_buf(v, o, false);
}

// Brings file block index into the buffer; bytes at and past the file's end
// read as zero, so a file that grows shows zeros in the gap.
int load_buf(Vol *v, Open *o, uint32_t index) {
    if (o->buf_index == index) return 0;
    int err = index > 0 ? materialise(v, o) : 0;
    if (!err) err = flush_buf(v, o);
    if (err) return err;
    if (o->buf.empty()) o->buf.resize(v->cfg->block_size);
    // The old contents are about to be overwritten. If the read fails, the buffer must not pass
    // for either block.
    o->buf_index = -1;
    uint64_t start = static_cast<uint64_t>(index) * v->payload;
    if (index < o->blocks.size()) {
        err = dev_read(v, o->blocks[index], v->cfg->block_size, o->buf.data());
        if (err) return err;
    } else {
        memset(o->buf.data(), 0, v->cfg->block_size);
        if (index == 0 && o->blocks.empty() && !o->inl.empty())
            memcpy(o->buf.data() + kHeader, o->inl.data(), std::min<size_t>(o->inl.size(), v->payload));
    }
    // Bytes past the file's end may be erased flash or left from before a truncate. With a size of
    // 5000, block 1 keeps 936 bytes and the remaining 3128 are cleared.
    uint32_t valid =
        static_cast<uint32_t>(std::min<uint64_t>(v->payload, o->size > start ? o->size - start : 0));
    memset(o->buf.data() + kHeader + valid, 0, v->payload - valid);
    o->buf_index = index;
    return 0;
}

// Grows the file to size with zeros: the old last block's stale tail is
// rewritten as zeros and every block up to the new end exists.
int extend(Vol *v, Open *o, uint32_t size) {
    if (size <= o->size) return 0;
    if (stays_inline(v, o, size)) {
        int err = load_buf(v, o, 0);
        if (err) return err;
        o->size = size;
        o->buf_dirty = true;
        return flush_buf(v, o);
    }
    int err = flush_buf(v, o);
    if (err) return err;
    if (o->size % v->payload != 0) {
        // This load must happen while size is still the old one, because load_buf uses it to
        // decide which bytes to clear. With the new size, the stale tail would count as file
        // content.
        err = load_buf(v, o, o->size / v->payload);
        if (err) return err;
        o->buf_dirty = true;
    }
    o->size = size;
    o->changed = true;
    err = flush_buf(v, o);
    if (err) return err;
    // Growing to 10000 bytes with a payload of 4064 needs 3 blocks. Each pass loads the index just
    // past the list, which gives zeros, and the flush appends it.
    uint32_t need = (size + v->payload - 1) / v->payload;
    while (o->blocks.size() < need) {
        err = load_buf(v, o, static_cast<uint32_t>(o->blocks.size()));
        if (err) return err;
        o->buf_dirty = true;
        err = flush_buf(v, o);
        if (err) return err;
    }
    return 0;
}

// Whether a clean held block could be written once it is changed: the dirty
// blocks other open files hold are owed a free block first, and the reserve
// for the next commit stays untouched. Checked before a write changes a
// block, so a write that could never be stored fails at once, not at close.
bool block_for_write(Vol *v, const Open *self) {
    std::vector<bool> used = used_map(v, nullptr);
    auto free_count = static_cast<uint32_t>(std::count(used.begin(), used.end(), false));
    // This is the same reserve alloc_block keeps for file data, plus one block for each other
    // dirty buffer. With one snapshot block and one such buffer, owed is 3 and at least 4 blocks
    // must be free.
    auto owed = static_cast<uint32_t>(v->meta_blocks.size()) + 1;
    for (const Open *o : v->opens)
        if (o != self && o->buf_dirty) owed++;
    return free_count > owed;
}

int sync_open(Vol *v, Open *o) {
    if (o->error) return o->error;
    int err = flush_buf(v, o);
    if (err) return err;
    if (!o->changed) return 0;
    // The edit is made on a copy, so a failed commit leaves the volume's tree as it was. changed
    // then stays true and a later sync tries again.
    Tree t = v->tree;
    Entry *e = find_id(t, o->id);
    if (!e) return FLASHFS_ERR_NOENT; // removed while open
    e->size = o->size;
    e->blocks = o->blocks;
    e->data = o->blocks.empty() ? o->inl : std::vector<uint8_t>();
    err = commit(v, std::move(t), v->next_id);
    if (err) return err;
    o->changed = false;
    return 0;
}

Vol *vol_of(flashfs_t *fs) {
    return fs ? fs->vol : nullptr;
}

// Held under the volume's lock: another task may be opening or closing.
bool valid_open(Vol *v, flashfs_file_t *f) {
    // The handle is only compared with the list and never followed, so one that was already closed
    // is refused without touching its memory.
    return v && f && f->h && std::find(v->opens.begin(), v->opens.end(), f->h) != v->opens.end();
}

} // namespace

extern "C" {

int flashfs_format(flashfs_t *fs, const flashfs_config *cfg) {
    if (!fs) return FLASHFS_ERR_INVAL;
    int err = check_config(cfg);
    if (err) return err;
    Guard g(cfg);
    Vol *v = new_volume(cfg);
    if (!v) return FLASHFS_ERR_NOMEM;
    // Every block has to be erased because a new volume counts sequence numbers from 1. A snapshot
    // left from earlier use could have a higher number and win the next mount.
    for (uint32_t b = 0; b < cfg->block_count && !err; b++) {
        err = cfg->erase(cfg, b);
        if (err > 0) err = FLASHFS_ERR_IO;
    }
    // An empty tree is committed as the first snapshot. The volume object is temporary, so the
    // caller still has to mount.
    if (!err) err = commit(v, Tree{}, 1);
    delete v;
    return err;
}

int flashfs_mount(flashfs_t *fs, const flashfs_config *cfg) {
    if (!fs) return FLASHFS_ERR_INVAL;
    int err = check_config(cfg);
    if (err) return err;
    Guard g(cfg);
    Vol *v = new_volume(cfg);
    if (!v) return FLASHFS_ERR_NOMEM;
    struct Seen {
        uint32_t block, off;
        BlockHeader h;
    };
    std::vector<Seen> metas;
    uint32_t max_seq = 0;
    uint8_t *buf = v->scratch.data();
    for (uint32_t b = 0; b < cfg->block_count; b++) {
        err = dev_read(v, b, kHeader, buf);
        if (err) {
            delete v;
            return err;
        }
        BlockHeader h;
        if (!decode_header(buf, &h) || h.kind != kKindMeta) continue;
        // Raised even for snapshots that turn out to be incomplete, so that new ones are numbered
        // above anything still on flash.
        max_seq = std::max(max_seq, h.seq);
        // The length bound keeps the later read of header plus payload within the one-block
        // scratch buffer.
        if (h.parts == 0 || h.part >= h.parts || h.len > v->payload) continue;
        if (h.parts > 1) {
            metas.push_back({b, 0, h});
            continue;
        }
        // A one-block snapshot may have later ones appended: the log ends at
        // the first record that is not whole.
        err = dev_read(v, b, cfg->block_size, buf);
        if (err) {
            delete v;
            return err;
        }
        // Records start on program-page boundaries, as commit wrote them. A record of 332 bytes
        // with 256-byte pages puts the next one 512 bytes further on.
        for (uint32_t off = 0; off + kHeader <= cfg->block_size;) {
            if (!decode_header(buf + off, &h) || h.kind != kKindMeta || h.parts != 1 || h.part != 0) break;
            max_seq = std::max(max_seq, h.seq);
            if (h.len > cfg->block_size - off - kHeader || crc32(buf + off + kHeader, h.len) != h.crc) break;
            metas.push_back({b, off, h});
            off += round_up(kHeader + h.len, cfg->prog_size);
        }
    }
    // Newest first, and by part within one sequence number, so each snapshot forms a run that the
    // loop below takes as i up to j.
    std::sort(metas.begin(), metas.end(), [](const Seen &a, const Seen &b) {
        return a.h.seq != b.h.seq ? a.h.seq > b.h.seq : a.h.part < b.h.part;
    });
    // The newest snapshot that is whole wins.
    bool found = false;
    for (size_t i = 0; i < metas.size() && !found;) {
        size_t j = i;
        while (j < metas.size() && metas[j].h.seq == metas[i].h.seq)
            j++;
        uint32_t parts = metas[i].h.parts;
        std::vector<uint8_t> bytes;
        std::vector<uint32_t> blocks;
        bool whole = true;
        for (uint32_t p = 0; p < parts && whole; p++) {
            const Seen *s = nullptr;
            for (size_t k = i; k < j; k++)
                if (metas[k].h.part == p && metas[k].h.parts == parts) {
                    s = &metas[k];
                    break;
                }
            // The parts of a larger snapshot have had only their headers checked so far, so the
            // payload is read and its crc compared here. One absent or damaged part rejects the
            // whole snapshot, and the search goes on with the next older one.
            if (!s || dev_read(v, s->block, s->off + kHeader + s->h.len, buf) != 0 ||
                crc32(buf + s->off + kHeader, s->h.len) != s->h.crc) {
                whole = false;
                break;
            }
            bytes.insert(bytes.end(), buf + s->off + kHeader, buf + s->off + kHeader + s->h.len);
            blocks.push_back(s->block);
        }
        Tree t;
        uint32_t next_id = 0;
        if (whole && deserialize(v, bytes, &t, &next_id)) {
            v->tree = std::move(t);
            v->next_id = next_id;
            v->seq = metas[i].h.seq;
            v->meta_blocks = std::move(blocks);
            found = true;
        }
        i = j;
    }
    if (!found) {
        delete v;
        return FLASHFS_ERR_CORRUPT;
    }
    v->next_seq = max_seq + 1;
    // The cursor is not stored on flash. Starting behind the snapshot carries the round-robin on
    // from about where the last commit left it, instead of from block 0 at each mount.
    v->cursor = (v->meta_blocks.back() + 1) % cfg->block_count;
    fs->cfg = cfg;
    fs->vol = v;
    return 0;
}

int flashfs_unmount(flashfs_t *fs) {
    Vol *v = vol_of(fs);
    if (!v) return FLASHFS_ERR_INVAL;
    Guard g(fs->cfg);
    // Open files are dropped without a sync, so uncommitted changes are lost. Callers close their
    // files first.
    for (Open *o : v->opens)
        delete o;
    delete v;
    fs->vol = nullptr;
    return 0;
}

int flashfs_remove(flashfs_t *fs, const char *path) {
    Vol *v = vol_of(fs);
    if (!v) return FLASHFS_ERR_INVAL;
    Guard g(fs->cfg);
    Where w;
    int err = resolve(v, path, &w);
    if (err) return err;
    if (!w.exists) return FLASHFS_ERR_NOENT;
    if (w.id == kRootId) return FLASHFS_ERR_INVAL;
    if (w.type == FLASHFS_TYPE_DIR && has_children(v->tree, w.id)) return FLASHFS_ERR_NOTEMPTY;
    Tree t = v->tree;
    // The blocks are not erased here; after the commit they are simply in no list. An open of this
    // file keeps its own list and can still read, but its sync then gives FLASHFS_ERR_NOENT if it
    // has changes.
    t.erase(std::remove_if(t.begin(), t.end(), [&](const Entry &e) { return e.id == w.id; }), t.end());
    return commit(v, std::move(t), v->next_id);
}

int flashfs_rename(flashfs_t *fs, const char *oldpath, const char *newpath) {
    Vol *v = vol_of(fs);
    if (!v) return FLASHFS_ERR_INVAL;
    Guard g(fs->cfg);
    Where from, to;
    int err = resolve(v, oldpath, &from);
    if (err) return err;
    if (!from.exists) return FLASHFS_ERR_NOENT;
    err = resolve(v, newpath, &to);
    if (err) return err;
    if (from.id == kRootId || (to.exists && to.id == kRootId)) return FLASHFS_ERR_INVAL;
    if (to.exists && to.id == from.id) return 0;
    // A directory cannot move below itself.
    for (uint32_t p = to.parent; p != kRootId;) {
        if (p == from.id) return FLASHFS_ERR_INVAL;
        const Entry *e = find_id(v->tree, p);
        p = e ? e->parent : kRootId;
    }
    Tree t = v->tree;
    if (to.exists) {
        if (to.type != from.type) return to.type == FLASHFS_TYPE_DIR ? FLASHFS_ERR_ISDIR : FLASHFS_ERR_NOTDIR;
        if (to.type == FLASHFS_TYPE_DIR && has_children(t, to.id)) return FLASHFS_ERR_NOTEMPTY;
        // Dropping the old target and moving the source land in the same snapshot, so a power cut
        // leaves either the old state or the new one.
        t.erase(std::remove_if(t.begin(), t.end(), [&](const Entry &e) { return e.id == to.id; }), t.end());
    }
    // Looked up after the erase, which may have shifted the entries. The id does not change, so
    // files open under the old name still find their entry at sync.
    Entry *e = find_id(t, from.id);
    e->parent = to.parent;
    e->name = to.name;
    return commit(v, std::move(t), v->next_id);
}

int flashfs_stat(flashfs_t *fs, const char *path, flashfs_info *info) {
    Vol *v = vol_of(fs);
    if (!v || !info) return FLASHFS_ERR_INVAL;
    Guard g(fs->cfg);
    Where w;
    int err = resolve(v, path, &w);
    if (err) return err;
    if (!w.exists) return FLASHFS_ERR_NOENT;
    info->type = w.type;
    info->size = 0;
    snprintf(info->name, sizeof info->name, "%s", w.id == kRootId ? "/" : w.name.c_str());
    if (w.id != kRootId) {
        // This is the committed size; bytes an open file has not synced are not counted.
        const Entry *e = find_id(v->tree, w.id);
        info->size = e->type == FLASHFS_TYPE_REG ? e->size : 0;
    }
    return 0;
}

int flashfs_mkdir(flashfs_t *fs, const char *path) {
    Vol *v = vol_of(fs);
    if (!v) return FLASHFS_ERR_INVAL;
    Guard g(fs->cfg);
    Where w;
    int err = resolve(v, path, &w);
    if (err) return err;
    if (w.exists) return FLASHFS_ERR_EXIST;
    Tree t = v->tree;
    Entry e;
    e.id = v->next_id;
    e.parent = w.parent;
    e.type = FLASHFS_TYPE_DIR;
    e.name = w.name;
    t.push_back(std::move(e));
    // The raised id counter is passed to commit and becomes the volume's only on success, so a
    // failed mkdir uses up no id.
    return commit(v, std::move(t), v->next_id + 1);
}

int flashfs_file_open(flashfs_t *fs, flashfs_file_t *file, const char *path, int flags) {
    Vol *v = vol_of(fs);
    if (!v || !file) return FLASHFS_ERR_INVAL;
    // Cleared before the checks, so after a failed open the handle is refused by the other file
    // calls.
    file->h = nullptr;
    if ((flags & FLASHFS_O_RDWR) == 0) return FLASHFS_ERR_INVAL;
    Guard g(fs->cfg);
    Where w;
    int err = resolve(v, path, &w);
    if (err) return err;
    if (w.exists && w.type == FLASHFS_TYPE_DIR) return FLASHFS_ERR_ISDIR;
    if (w.exists && (flags & FLASHFS_O_CREAT) && (flags & FLASHFS_O_EXCL)) return FLASHFS_ERR_EXIST;
    if (!w.exists && !(flags & FLASHFS_O_CREAT)) return FLASHFS_ERR_NOENT;
    if (!w.exists) {
        Tree t = v->tree;
        Entry e;
        e.id = v->next_id;
        e.parent = w.parent;
        e.name = w.name;
        t.push_back(std::move(e));
        // Creation is committed at once as an empty file, so the name exists even if the data is
        // never synced.
        err = commit(v, std::move(t), v->next_id + 1);
        if (err) return err;
        // The commit has already advanced next_id, so the new file's id is one below it.
        w.id = v->next_id - 1;
    }
    Open *o = new (std::nothrow) Open;
    if (!o) return FLASHFS_ERR_NOMEM;
    const Entry *e = find_id(v->tree, w.id);
    o->id = w.id;
    o->flags = flags;
    o->size = e->size;
    o->blocks = e->blocks;
    o->inl = e->data;
    // The cut is made only in this open's copy. The committed contents, and their blocks, stay
    // until the sync or close that follows.
    if ((flags & FLASHFS_O_TRUNC) && writable(o) && o->size != 0) {
        o->size = 0;
        o->blocks.clear();
        o->inl.clear();
        o->changed = true;
    }
    v->opens.push_back(o);
    file->h = o;
    return 0;
}

int flashfs_file_sync(flashfs_t *fs, flashfs_file_t *file) {
    Vol *v = vol_of(fs);
    if (!v) return FLASHFS_ERR_BADF;
    Guard g(fs->cfg);
    if (!valid_open(v, file)) return FLASHFS_ERR_BADF;
    return sync_open(v, file->h);
}

int flashfs_file_close(flashfs_t *fs, flashfs_file_t *file) {
    Vol *v = vol_of(fs);
    if (!v) return FLASHFS_ERR_BADF;
    Guard g(fs->cfg);
    if (!valid_open(v, file)) return FLASHFS_ERR_BADF;
    Open *o = file->h;
    // The handle is released whether or not this sync succeeds. The returned error is the caller's
    // only notice that the last changes were not stored.
    int err = writable(o) ? sync_open(v, o) : 0;
    v->opens.erase(std::find(v->opens.begin(), v->opens.end(), o));
    delete o;
    file->h = nullptr;
    return err;
}

int32_t flashfs_file_read(flashfs_t *fs, flashfs_file_t *file, void *buffer, uint32_t size) {
    Vol *v = vol_of(fs);
    if (!v) return FLASHFS_ERR_BADF;
    Guard g(fs->cfg);
    if (!valid_open(v, file)) return FLASHFS_ERR_BADF;
    Open *o = file->h;
    if (!readable(o)) return FLASHFS_ERR_BADF;
    uint8_t *out = static_cast<uint8_t *>(buffer);
    uint32_t done = 0;
    while (done < size && o->pos < o->size) {
        uint32_t index = o->pos / v->payload, off = o->pos % v->payload;
        int err = load_buf(v, o, index);
        if (err) return err;
        // Each step stops at the request, the block's end or the file's end. With a payload of
        // 4064 and a size of 5000, reading 200 bytes at 4000 takes 64 from block 0 and then 136
        // from block 1.
        uint32_t n = std::min({size - done, v->payload - off, o->size - o->pos});
        memcpy(out + done, o->buf.data() + kHeader + off, n);
        done += n;
        o->pos += n;
    }
    return static_cast<int32_t>(done);
}

int32_t flashfs_file_write(flashfs_t *fs, flashfs_file_t *file, const void *buffer, uint32_t size) {
    Vol *v = vol_of(fs);
    if (!v) return FLASHFS_ERR_BADF;
    Guard g(fs->cfg);
    if (!valid_open(v, file)) return FLASHFS_ERR_BADF;
    Open *o = file->h;
    if (!writable(o)) return FLASHFS_ERR_BADF;
    if (o->error) return o->error;
    if (o->flags & FLASHFS_O_APPEND) o->pos = o->size;
    // Positions and sizes are returned as int32_t, so the file may not grow beyond the largest
    // positive value.
    if (static_cast<uint64_t>(o->pos) + size > 0x7FFFFFFF) return FLASHFS_ERR_FBIG;
    // After a seek past the end, this fills the gap with zeros before any new byte goes in. It
    // does nothing when the position is inside the file or at its end.
    int err = extend(v, o, o->pos);
    if (err) return o->error = err;
    const uint8_t *in = static_cast<const uint8_t *>(buffer);
    uint32_t done = 0;
    while (done < size) {
        uint32_t index = o->pos / v->payload, off = o->pos % v->payload;
        err = load_buf(v, o, index);
        uint32_t n = std::min(size - done, v->payload - off);
        // A small file staying inline needs no block, only the next snapshot.
        bool inline_write = index == 0 && stays_inline(v, o, std::max(o->size, o->pos + n));
        // A dirty buffer has passed this test before, so only the first change to a clean block is
        // checked. Writing 300 bytes to an empty file with inline_max 256 already needs a block.
        if (!err && !o->buf_dirty && !inline_write && !block_for_write(v, o)) err = FLASHFS_ERR_NOSPC;
        if (err) {
            o->error = err;
            // Bytes accepted before the failure are reported as a short count. The stored error is
            // then returned by the next write or sync.
            return done ? static_cast<int32_t>(done) : err;
        }
        memcpy(o->buf.data() + kHeader + off, in + done, n);
        o->buf_dirty = true;
        o->changed = true;
        done += n;
        o->pos += n;
        o->size = std::max(o->size, o->pos);
    }
    return static_cast<int32_t>(done);
}

int32_t flashfs_file_seek(flashfs_t *fs, flashfs_file_t *file, int32_t off, int whence) {
    Vol *v = vol_of(fs);
    if (!v) return FLASHFS_ERR_BADF;
    Guard g(fs->cfg);
    if (!valid_open(v, file)) return FLASHFS_ERR_BADF;
    Open *o = file->h;
    int64_t base = whence == FLASHFS_SEEK_SET   ? 0
                   : whence == FLASHFS_SEEK_CUR ? o->pos
                   : whence == FLASHFS_SEEK_END ? o->size
                                                : -1;
    if (base < 0) return FLASHFS_ERR_INVAL;
    // Computed in 64 bits so the sum cannot overflow. Going past the end is allowed and changes
    // nothing on its own: reads there give 0 bytes and the next write fills the gap.
    int64_t pos = base + off;
    if (pos < 0 || pos > 0x7FFFFFFF) return FLASHFS_ERR_INVAL;
    o->pos = static_cast<uint32_t>(pos);
    return static_cast<int32_t>(pos);
}

int32_t flashfs_file_tell(flashfs_t *fs, flashfs_file_t *file) {
    Vol *v = vol_of(fs);
    if (!v) return FLASHFS_ERR_BADF;
    Guard g(fs->cfg);
    if (!valid_open(v, file)) return FLASHFS_ERR_BADF;
    return static_cast<int32_t>(file->h->pos);
}

int32_t flashfs_file_size(flashfs_t *fs, flashfs_file_t *file) {
    Vol *v = vol_of(fs);
    if (!v) return FLASHFS_ERR_BADF;
    Guard g(fs->cfg);
    if (!valid_open(v, file)) return FLASHFS_ERR_BADF;
    // Unlike flashfs_stat, this includes what has been written through this handle but not synced.
    return static_cast<int32_t>(file->h->size);
}

int flashfs_file_truncate(flashfs_t *fs, flashfs_file_t *file, uint32_t size) {
    Vol *v = vol_of(fs);
    if (!v) return FLASHFS_ERR_BADF;
    Guard g(fs->cfg);
    if (!valid_open(v, file)) return FLASHFS_ERR_BADF;
    Open *o = file->h;
    if (!writable(o)) return FLASHFS_ERR_BADF;
    if (size > 0x7FFFFFFF) return FLASHFS_ERR_FBIG;
    if (size >= o->size) return extend(v, o, size);
    // The held block may contain changes to bytes that survive the cut, so it is flushed while the
    // old size still applies.
    int err = flush_buf(v, o);
    if (err) return err;
    // Forces a reload, in which load_buf clears everything past the new size. Otherwise the cut
    // bytes could come back if the file grew again.
    o->buf_index = -1;
    o->size = size;
    if (o->blocks.empty())
        o->inl.resize(size); // a small file stays inline
    else
        o->blocks.resize((size + v->payload - 1) / v->payload);
    o->changed = true;
    return 0;
}

int flashfs_dir_open(flashfs_t *fs, flashfs_dir_t *dir, const char *path) {
    Vol *v = vol_of(fs);
    if (!v || !dir) return FLASHFS_ERR_INVAL;
    Guard g(fs->cfg);
    Where w;
    int err = resolve(v, path, &w);
    if (err) return err;
    if (!w.exists) return FLASHFS_ERR_NOENT;
    if (w.type != FLASHFS_TYPE_DIR) return FLASHFS_ERR_NOTDIR;
    // Only the directory's id and a counter are kept, so an open directory holds no memory and
    // nothing needs to be released.
    dir->id = w.id;
    dir->index = 0;
    return 0;
}

int flashfs_dir_read(flashfs_t *fs, flashfs_dir_t *dir, flashfs_info *info) {
    Vol *v = vol_of(fs);
    if (!v || !dir || !info) return FLASHFS_ERR_INVAL;
    Guard g(fs->cfg);
    if (dir->index < 2) {
        info->type = FLASHFS_TYPE_DIR;
        info->size = 0;
        snprintf(info->name, sizeof info->name, "%s", dir->index == 0 ? "." : "..");
        dir->index++;
        return 1;
    }
    // The tree is kept sorted by parent then name.
    uint32_t n = 0;
    for (const Entry &e : v->tree) {
        if (e.parent != dir->id) continue;
        // Positions 0 and 1 are the two dot entries, so index 2 is the first child. The tree is
        // searched afresh on each call, and entries added or removed in between shift the ones
        // that follow.
        if (n++ == dir->index - 2) {
            info->type = e.type;
            info->size = e.type == FLASHFS_TYPE_REG ? e.size : 0;
            snprintf(info->name, sizeof info->name, "%s", e.name.c_str());
            dir->index++;
            return 1;
        }
    }
    return 0;
}

int flashfs_dir_close(flashfs_t *, flashfs_dir_t *) {
    return 0;
}

int32_t flashfs_fs_size(flashfs_t *fs) {
    Vol *v = vol_of(fs);
    if (!v) return FLASHFS_ERR_INVAL;
    Guard g(fs->cfg);
    // The result is a number of blocks, not bytes. It includes the snapshot's blocks and those
    // held by open files; inline files add none of their own.
    std::vector<bool> used = used_map(v, nullptr);
    return static_cast<int32_t>(std::count(used.begin(), used.end(), true));
}

} // extern "C"
