// The FAT file system: volume detection (a boot sector at sector 0 or in the
// first FAT partition of an MBR), FAT12/16/32 allocation tables kept in step
// in every copy, FSInfo on FAT32, directories of 32-byte entries with long
// names in UTF-16, and a format routine.
//
// All sector traffic except whole-sector file data goes through one sector
// window per volume, so every open file sees the same bytes. The order of
// writes keeps a power cut as harmless as FAT allows: a file's data and its
// allocation chain reach the disk before the directory entry that gives its
// size, new directory clusters are zeroed before they are linked, and a
// chain is freed only after the entry that named it is gone or points
// elsewhere. A cut can leave lost clusters, never an entry that names freed
// clusters.
#include "ff.h"

#include <string.h>

#include "diskio.h"

namespace {

// ------------------------------------------------------------------ layout
constexpr UINT SS = FF_MAX_SS;
constexpr DWORD kMaxDirBytes = 0x200000; // 65,536 entries
constexpr int kMaxLfnEntries = 20;       // 20 × 13 > 255 units

// Boot sector and BPB
constexpr UINT BS_JmpBoot = 0;
constexpr UINT BS_OEMName = 3;
constexpr UINT BPB_BytsPerSec = 11;
constexpr UINT BPB_SecPerClus = 13;
constexpr UINT BPB_RsvdSecCnt = 14;
constexpr UINT BPB_NumFATs = 16;
constexpr UINT BPB_RootEntCnt = 17;
constexpr UINT BPB_TotSec16 = 19;
constexpr UINT BPB_Media = 21;
constexpr UINT BPB_FATSz16 = 22;
constexpr UINT BPB_SecPerTrk = 24;
constexpr UINT BPB_NumHeads = 26;
constexpr UINT BPB_HiddSec = 28;
constexpr UINT BPB_TotSec32 = 32;
constexpr UINT BS_DrvNum = 36;
constexpr UINT BS_BootSig = 38;
constexpr UINT BS_VolID = 39;
constexpr UINT BS_VolLab = 43;
constexpr UINT BS_FilSysType = 54;
constexpr UINT BPB_FATSz32 = 36;
constexpr UINT BPB_FSVer32 = 42;
constexpr UINT BPB_RootClus32 = 44;
constexpr UINT BPB_FSInfo32 = 48;
constexpr UINT BPB_BkBootSec32 = 50;
constexpr UINT BS_DrvNum32 = 64;
constexpr UINT BS_BootSig32 = 66;
constexpr UINT BS_VolID32 = 67;
constexpr UINT BS_VolLab32 = 71;
constexpr UINT BS_FilSysType32 = 82;
constexpr UINT BS_55AA = 510;
constexpr UINT MBR_Table = 446;

// FSInfo
constexpr UINT FSI_LeadSig = 0;
constexpr UINT FSI_StrucSig = 484;
constexpr UINT FSI_Free_Count = 488;
constexpr UINT FSI_Nxt_Free = 492;
constexpr UINT FSI_TrailSig = 508;

// Directory entry
constexpr UINT DIR_Name = 0;
constexpr UINT DIR_Attr = 11;
constexpr UINT DIR_NTres = 12;
constexpr UINT DIR_CrtTime = 14;
constexpr UINT DIR_LstAccDate = 18;
constexpr UINT DIR_FstClusHI = 20;
constexpr UINT DIR_ModTime = 22;
constexpr UINT DIR_FstClusLO = 26;
constexpr UINT DIR_FileSize = 28;
constexpr UINT LDIR_Ord = 0;
constexpr UINT LDIR_Attr = 11;
constexpr UINT LDIR_Type = 12;
constexpr UINT LDIR_Chksum = 13;
constexpr UINT LDIR_FstClusLO = 26;
constexpr BYTE LLEF = 0x40; // last long-name entry
constexpr BYTE DDEM = 0xE5; // deleted entry
// A short name whose first byte really is 0xE5 is stored with 0x05 there, since 0xE5 would mark
// the entry deleted. sfn_to_wide turns it back.
constexpr BYTE RDDEM = 0x05;
constexpr BYTE NT_BODY = 0x08; // lower-case body
constexpr BYTE NT_EXT = 0x10;  // lower-case extension
constexpr BYTE AM_MASK = 0x3F;
// Where the 13 UTF-16 units of a long-name entry lie: five from 1, six from 14 and two from 28.
// The gaps hold the attribute, type, checksum and cluster fields, which must stay where short
// entries have them.
constexpr UINT kLfnOfs[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// Name status (sfn[11])
constexpr BYTE NS_LOSS = 0x01;   // lossy conversion: needs a numeric tail
constexpr BYTE NS_LFN = 0x02;    // needs long-name entries
constexpr BYTE NS_LAST = 0x04;   // last segment of the path
constexpr BYTE NS_BODY = 0x08;   // body in lower case
constexpr BYTE NS_EXT = 0x10;    // extension in lower case
constexpr BYTE NS_NONAME = 0x80; // the path names a directory itself

// Kept in FIL.flag beside the caller's mode bits: set when the size, chain or data changed, and
// cleared by f_sync once the directory entry is on disk.
constexpr BYTE FA_MODIFIED = 0x40;
constexpr BYTE FA_SEEKEND = 0x20;

// ------------------------------------------------------------------ state
FATFS *g_fs;       // the volume registered on drive 0
bool g_mutex_made; // the volume lock exists
// Goes up with each mount and is copied into every opened file and directory, so validate can tell
// objects from an earlier mount.
WORD g_mount_id;

// ------------------------------------------------------------------ bytes
WORD ld_word(const BYTE *p) {
    return static_cast<WORD>(p[0] | p[1] << 8);
}
DWORD ld_dword(const BYTE *p) {
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
           static_cast<DWORD>(p[3]) << 24;
}
void st_word(BYTE *p, WORD v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
}
void st_dword(BYTE *p, DWORD v) {
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<BYTE>(v >> (8 * i));
}

// ------------------------------------------------------------------ lock
// Holds the volume lock from a successful take to the end of the call.
class Locked {
  public:
    Locked() = default;
    ~Locked() {
        if (held_) ff_mutex_give(0);
    }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
    bool take() {
        // Before the first f_mount there is no mutex. The call then goes on unlocked and held_
        // stays false, so the destructor gives nothing back.
        if (!g_mutex_made) return true;
        held_ = ff_mutex_take(0) != 0;
        return held_;
    }

  private:
    bool held_ = false;
};

// ------------------------------------------------------------------ text
// Upper case for matching names: ASCII, Latin-1, Latin Extended-A, Greek,
// Cyrillic, Armenian and full-width Latin letters.
WCHAR wtoupper(WCHAR c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? static_cast<WCHAR>(c - 0x20) : c;
    if (c < 0x100) {
        if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<WCHAR>(c - 0x20);
        // The capital of U+00FF lies outside Latin-1, as does that of U+00B5, so neither follows
        // the minus 0x20 rule. U+00F7 is the division sign and has no case.
        if (c == 0xFF) return 0x178;
        if (c == 0xB5) return 0x39C;
        return c;
    }
    if (c < 0x180) {
        if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return static_cast<WCHAR>(c & ~1);
        // In these two ranges the capitals are the odd codes, the reverse of the ranges above:
        // U+013A becomes U+0139, while U+0101 becomes U+0100.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
            return (c & 1) ? c : static_cast<WCHAR>(c - 1);
        return c;
    }
    if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return static_cast<WCHAR>(c - 0x20);
    if (c == 0x3C2) return 0x3A3;
    if (c == 0x3AC) return 0x386;
    if (c >= 0x3AD && c <= 0x3AF) return static_cast<WCHAR>(c - 0x25);
    if (c == 0x3CC) return 0x38C;
    if (c == 0x3CD || c == 0x3CE) return static_cast<WCHAR>(c - 0x3F);
    if (c >= 0x430 && c <= 0x44F) return static_cast<WCHAR>(c - 0x20);
    if (c >= 0x450 && c <= 0x45F) return static_cast<WCHAR>(c - 0x50);
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF)) return static_cast<WCHAR>(c & ~1);
    if (c >= 0x561 && c <= 0x586) return static_cast<WCHAR>(c - 0x30);
    if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<WCHAR>(c - 0x20);
    return c;
}

bool wide_eq_ci(const WCHAR *a, const WCHAR *b) {
    for (;; a++, b++) {
        if (wtoupper(*a) != wtoupper(*b)) return false;
        // Reached only when both characters fold to the same value, so a zero here means both
        // strings end together; a shorter string has already failed the test above.
        if (*a == 0) return true;
    }
}

// One code point from UTF-8, advancing s; -1 for a malformed sequence.
int32_t utf8_next(const BYTE *&s) {
    BYTE c = *s++;
    if (c < 0x80) return c;
    int n;
    int32_t cp;
    if ((c & 0xE0) == 0xC0) {
        n = 1;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 2;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 3;
        cp = c & 0x07;
    } else {
        return -1;
    }
    for (int i = 0; i < n; i++) {
        // The string's terminating zero is not a continuation byte either, so a sequence cut off
        // by the end of the path fails here and nothing past the terminator is read.
        if ((*s & 0xC0) != 0x80) return -1;
        cp = cp << 6 | (*s++ & 0x3F);
    }
    // The smallest code point for each sequence length. C0 AF would decode to 0x2F, a slash in
    // disguise; being below 0x80 it is refused, so each character has one accepted spelling.
    constexpr int32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    return cp;
}

// UTF-16 to UTF-8 into out (room for cap bytes, terminator included);
// unpaired surrogates become U+FFFD. The length written.
size_t wide_to_utf8(const WCHAR *w, char *out, size_t cap) {
    size_t n = 0;
    // Appends one code point as one to four bytes, U+20AC as E2 82 AC for example. It returns
    // false and writes nothing when the bytes do not fit.
    auto put = [&](uint32_t cp) -> bool {
        char b[4];
        size_t k;
        if (cp < 0x80) {
            b[0] = static_cast<char>(cp);
            k = 1;
        } else if (cp < 0x800) {
            b[0] = static_cast<char>(0xC0 | cp >> 6);
            b[1] = static_cast<char>(0x80 | (cp & 0x3F));
            k = 2;
        } else if (cp < 0x10000) {
            b[0] = static_cast<char>(0xE0 | cp >> 12);
            b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            b[2] = static_cast<char>(0x80 | (cp & 0x3F));
            k = 3;
        } else {
            b[0] = static_cast<char>(0xF0 | cp >> 18);
            b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            b[3] = static_cast<char>(0x80 | (cp & 0x3F));
            k = 4;
        }
        // The extra 1 keeps room for the terminator. A code point goes in whole or not at all, so
        // a shortened name never ends in half a character; cap must be at least 1.
        if (n + k + 1 > cap) return false;
        memcpy(out + n, b, k);
        n += k;
        return true;
    };
    for (size_t i = 0; w[i] != 0; i++) {
        uint32_t cp = w[i];
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        // Looking at w[i + 1] is in bounds, since at worst it is the terminator.
        if (cp >= 0xD800 && cp <= 0xDBFF && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00);
            i++;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (!put(cp)) break;
    }
    out[n] = '\0';
    return n;
}

// The short name of an entry as text ("NAME.EXT"), with the entry's
// lower-case flags applied; bytes above 0x7F stand for U+0080 to U+00FF.
void sfn_to_wide(const BYTE *e, WCHAR *out) {
    size_t n = 0;
    for (int i = 0; i < 8 && e[i] != ' '; i++) {
        WCHAR c = e[i];
        // Done on the first byte alone; 0x05 has the special meaning nowhere else.
        if (i == 0 && c == RDDEM) c = DDEM;
        if ((e[DIR_NTres] & NT_BODY) && c >= 'A' && c <= 'Z') c = static_cast<WCHAR>(c + 0x20);
        out[n++] = c;
    }
    if (e[8] != ' ') {
        out[n++] = '.';
        for (int i = 8; i < 11 && e[i] != ' '; i++) {
            WCHAR c = e[i];
            if ((e[DIR_NTres] & NT_EXT) && c >= 'A' && c <= 'Z') c = static_cast<WCHAR>(c + 0x20);
            out[n++] = c;
        }
    }
    out[n] = 0;
}

// Rotates the sum right by one bit and adds the next byte, modulo 256. Each long-name entry
// carries this value for its short name, so dir_read can notice a long name left behind by an
// entry that was since replaced.
BYTE sfn_sum(const BYTE *sfn) {
    BYTE sum = 0;
    for (int i = 0; i < 11; i++)
        sum = static_cast<BYTE>(((sum & 1) << 7) + (sum >> 1) + sfn[i]);
    return sum;
}

// ------------------------------------------------------------------ window
FRESULT sync_window(FATFS *fs) {
    if (!fs->wflag) return FR_OK;
    LBA_t s = fs->winsect;
    if (disk_write(fs->pdrv, fs->win, s, 1) != RES_OK) return FR_DISK_ERR;
    // A FAT sector goes to every copy.
    if (s - fs->fatbase < fs->fsize) {
        // The test above is unsigned: a sector before the FAT wraps to a huge number and fails it
        // like one after the FAT. With fsize 100, sector fatbase + 5 is written again at fatbase +
        // 105.
        for (BYTE i = 1; i < fs->n_fats; i++) {
            if (disk_write(fs->pdrv, fs->win, s + i * fs->fsize, 1) != RES_OK) return FR_DISK_ERR;
        }
    }
    fs->wflag = 0;
    return FR_OK;
}

// Brings a sector into the window, saving the old one first. Pointers into fs->win keep their
// address but show another sector afterwards, so callers take what they need from an entry before
// any call that may get here.
FRESULT move_window(FATFS *fs, LBA_t sect) {
    if (sect == fs->winsect) return FR_OK;
    FRESULT res = sync_window(fs);
    if (res != FR_OK) return res;
    if (disk_read(fs->pdrv, fs->win, sect, 1) != RES_OK) {
        // The read may have overwritten part of the buffer, so the window is marked as holding no
        // sector; otherwise a later call for the old sector would be served damaged bytes.
        fs->winsect = 0xFFFFFFFF;
        return FR_DISK_ERR;
    }
    fs->winsect = sect;
    return FR_OK;
}

// The window at sect without reading it: its bytes become zeros.
FRESULT fresh_window(FATFS *fs, LBA_t sect) {
    FRESULT res = sync_window(fs);
    if (res != FR_OK) return res;
    // The zeros are not marked changed. The caller sets wflag once it has put its own bytes in.
    memset(fs->win, 0, SS);
    fs->winsect = sect;
    return FR_OK;
}

// The last step of each change: the window, then FSInfo if its counts moved, then the driver's own
// flush. FSInfo is only a hint, so it follows the data it describes.
FRESULT sync_fs(FATFS *fs) {
    FRESULT res = sync_window(fs);
    if (res != FR_OK) return res;
    // Exactly 1 means usable and changed. Bit 0x80, set by load_volume when there is no valid
    // FSInfo sector, keeps the value from being 1 even after create_chain sets bit 0.
    if (fs->fs_type == FS_FAT32 && fs->fsi_flag == 1) {
        memset(fs->win, 0, SS);
        st_dword(fs->win + FSI_LeadSig, 0x41615252);
        st_dword(fs->win + FSI_StrucSig, 0x61417272);
        st_dword(fs->win + FSI_Free_Count, fs->free_clst);
        st_dword(fs->win + FSI_Nxt_Free, fs->last_clst);
        st_dword(fs->win + FSI_TrailSig, 0xAA550000);
        // The window now holds the FSInfo sector's new content, so winsect has to say so, or the
        // buffer would pass for the sector it held before.
        fs->winsect = fs->fsi_sect;
        if (disk_write(fs->pdrv, fs->win, fs->fsi_sect, 1) != RES_OK) {
            fs->winsect = 0xFFFFFFFF;
            return FR_DISK_ERR;
        }
        fs->fsi_flag = 0;
    }
    return disk_ioctl(fs->pdrv, CTRL_SYNC, nullptr) == RES_OK ? FR_OK : FR_DISK_ERR;
}

// ------------------------------------------------------------------ FAT
LBA_t clst2sect(const FATFS *fs, DWORD clst) {
    // The data area starts with cluster 2. For 0 and 1 the subtraction wraps to a huge value, so
    // the range test below catches them as well; 0 is the error result, which callers check before
    // using the sector.
    clst -= 2;
    if (clst >= fs->n_fatent - 2) return 0;
    return fs->database + clst * fs->csize;
}

// The FAT entry of clst: 0xFFFFFFFF on a disk error, 1 for a cluster out of
// range; values at or above n_fatent end a chain.
DWORD get_fat(FATFS *fs, DWORD clst) {
    if (clst < 2 || clst >= fs->n_fatent) return 1;
    switch (fs->fs_type) {
    case FS_FAT12: {
        // An entry takes a byte and a half. Cluster 5 starts at byte 7 and uses that byte's high
        // half and all of byte 8; cluster 4 uses byte 6 and the low half of byte 7.
        UINT bc = clst + clst / 2;
        if (move_window(fs, fs->fatbase + bc / SS) != FR_OK) return 0xFFFFFFFF;
        UINT wc = fs->win[bc % SS];
        bc++;
        // The two bytes can lie in different sectors: cluster 341 starts at byte 511. That is why
        // the first byte is saved in wc before the window may move.
        if (move_window(fs, fs->fatbase + bc / SS) != FR_OK) return 0xFFFFFFFF;
        wc |= fs->win[bc % SS] << 8;
        return (clst & 1) ? wc >> 4 : wc & 0xFFF;
    }
    case FS_FAT16:
        if (move_window(fs, fs->fatbase + clst / (SS / 2)) != FR_OK) return 0xFFFFFFFF;
        return ld_word(fs->win + clst * 2 % SS);
    default:
        if (move_window(fs, fs->fatbase + clst / (SS / 4)) != FR_OK) return 0xFFFFFFFF;
        // The top four bits of a FAT32 entry are reserved and not part of the cluster number.
        return ld_dword(fs->win + clst * 4 % SS) & 0x0FFFFFFF;
    }
}

// Changes the entry in the window only; the sector reaches the disk when the window moves or is
// synced. Clusters 0 and 1 are refused, since their entries are not links.
FRESULT put_fat(FATFS *fs, DWORD clst, DWORD val) {
    if (clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
    FRESULT res;
    switch (fs->fs_type) {
    case FS_FAT12: {
        UINT bc = clst + clst / 2;
        res = move_window(fs, fs->fatbase + bc / SS);
        if (res != FR_OK) return res;
        BYTE *p = fs->win + bc % SS;
        *p = (clst & 1) ? static_cast<BYTE>((*p & 0x0F) | (val << 4)) : static_cast<BYTE>(val);
        // Set before the second half is written, because move_window may go on to the next sector
        // and must save this one first. The shared half-byte belongs to the neighbouring cluster
        // and is kept.
        fs->wflag = 1;
        bc++;
        res = move_window(fs, fs->fatbase + bc / SS);
        if (res != FR_OK) return res;
        p = fs->win + bc % SS;
        *p = (clst & 1) ? static_cast<BYTE>(val >> 4) : static_cast<BYTE>((*p & 0xF0) | ((val >> 8) & 0x0F));
        break;
    }
    case FS_FAT16:
        res = move_window(fs, fs->fatbase + clst / (SS / 2));
        if (res != FR_OK) return res;
        st_word(fs->win + clst * 2 % SS, static_cast<WORD>(val));
        break;
    default: {
        res = move_window(fs, fs->fatbase + clst / (SS / 4));
        if (res != FR_OK) return res;
        BYTE *p = fs->win + clst * 4 % SS;
        // Keeps the reserved top four bits as they are on the disk.
        st_dword(p, (val & 0x0FFFFFFF) | (ld_dword(p) & 0xF0000000));
        break;
    }
    }
    fs->wflag = 1;
    return FR_OK;
}

// A volume has n_fatent - 2 clusters, so a larger count cannot be true. The 0xFFFFFFFF set by
// load_volume, or a nonsense value from FSInfo, therefore counts as unknown.
bool free_known(const FATFS *fs) {
    return fs->free_clst <= fs->n_fatent - 2;
}

// Frees the chain from clst; with pclst, that cluster becomes the chain's end.
FRESULT remove_chain(FATFS *fs, DWORD clst, DWORD pclst) {
    if (clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
    FRESULT res;
    // The kept part gets its end mark before the tail is freed, so it does not lead into freed
    // clusters in between.
    if (pclst != 0) {
        res = put_fat(fs, pclst, 0x0FFFFFFF);
        if (res != FR_OK) return res;
    }
    do {
        // The link has to be read before the entry is cleared, or the rest of the chain would be
        // lost.
        DWORD nxt = get_fat(fs, clst);
        if (nxt == 0) break; // already free: a damaged chain ends here
        if (nxt == 1) return FR_INT_ERR;
        if (nxt == 0xFFFFFFFF) return FR_DISK_ERR;
        res = put_fat(fs, clst, 0);
        if (res != FR_OK) return res;
        // An unknown count stays unknown; f_getfree then finds it by scanning.
        if (free_known(fs)) {
            fs->free_clst++;
            fs->fsi_flag |= 1;
        }
        clst = nxt;
    } while (clst < fs->n_fatent);
    return FR_OK;
}

// A free cluster, marked as a chain's end and linked after clst when clst is
// not 0; an existing next cluster of clst is returned as it is. 0: the volume
// is full; 1: internal error; 0xFFFFFFFF: disk error.
DWORD create_chain(FATFS *fs, DWORD clst) {
    DWORD ncl = 0;
    if (clst != 0) {
        DWORD cs = get_fat(fs, clst);
        // 0, 1 and the disk error value go straight back as the results they already are; a link
        // to a real cluster is the next cluster and nothing is allocated.
        if (cs < 2 || cs == 0xFFFFFFFF) return cs;
        if (cs < fs->n_fatent) return cs;
        // Right after the chain's end first, for contiguous files.
        if (clst + 1 < fs->n_fatent) {
            DWORD st = get_fat(fs, clst + 1);
            if (st == 0xFFFFFFFF) return st;
            if (st == 0) ncl = clst + 1;
        }
    }
    if (ncl == 0) {
        if (fs->free_clst == 0) return 0;
        // The search goes round the volume once, starting after the last cluster handed out.
        // Without a valid hint scl is 1, so it starts at cluster 2 and ends at the wrap, as 2 > 1.
        // With scl 50 it runs from 51 to the end, then from 2 to 50.
        DWORD scl = fs->last_clst;
        if (scl < 2 || scl >= fs->n_fatent) scl = 1;
        ncl = scl;
        for (;;) {
            ncl++;
            if (ncl >= fs->n_fatent) {
                ncl = 2;
                if (ncl > scl) return 0;
            }
            DWORD cs = get_fat(fs, ncl);
            if (cs == 0) break;
            if (cs == 1 || cs == 0xFFFFFFFF) return cs;
            // The starting cluster itself has been tested too, so the whole volume is in use.
            if (ncl == scl) return 0;
        }
    }
    // The new cluster gets its end mark before anything links to it. In the other order an
    // interrupted write could leave a chain running into a cluster marked free.
    if (put_fat(fs, ncl, 0x0FFFFFFF) != FR_OK) return 0xFFFFFFFF;
    if (clst != 0 && put_fat(fs, clst, ncl) != FR_OK) return 0xFFFFFFFF;
    // The hint for the next search, also saved as FSInfo's next-free value.
    fs->last_clst = ncl;
    // The test for more than 0 keeps a wrong stored count from wrapping round to a huge one.
    if (free_known(fs) && fs->free_clst > 0) fs->free_clst--;
    fs->fsi_flag |= 1;
    return ncl;
}

// Writes zeros over a cluster (through the window, which ends holding the
// cluster's last sector).
FRESULT zero_cluster(FATFS *fs, DWORD clst) {
    LBA_t sect = clst2sect(fs, clst);
    if (sect == 0) return FR_INT_ERR;
    // The old window content has to be saved before the buffer is cleared and reused.
    FRESULT res = sync_window(fs);
    if (res != FR_OK) return res;
    memset(fs->win, 0, SS);
    for (UINT i = 0; i < fs->csize; i++) {
        // The window follows each sector written, so its address and its zero content agree at
        // every step and no copy of the old content stays cached.
        fs->winsect = sect + i;
        if (disk_write(fs->pdrv, fs->win, sect + i, 1) != RES_OK) {
            fs->winsect = 0xFFFFFFFF;
            return FR_DISK_ERR;
        }
    }
    return FR_OK;
}

DWORD ld_clust(const FATFS *fs, const BYTE *e) {
    DWORD cl = ld_word(e + DIR_FstClusLO);
    // FAT12 and FAT16 have no upper half of the cluster number, so that field is ignored there.
    if (fs->fs_type == FS_FAT32) cl |= static_cast<DWORD>(ld_word(e + DIR_FstClusHI)) << 16;
    return cl;
}

void st_clust(const FATFS *fs, BYTE *e, DWORD cl) {
    st_word(e + DIR_FstClusLO, static_cast<WORD>(cl));
    if (fs->fs_type == FS_FAT32) st_word(e + DIR_FstClusHI, static_cast<WORD>(cl >> 16));
}

// ------------------------------------------------------------------ directories
struct Name {
    BYTE sfn[12]; // 11 bytes and the status (NS_*)
};

// Where a lookup ended: the directory position of the object's short entry
// and the offset of its first long-name entry (0xFFFFFFFF: none).
struct Found {
    DWORD blk_ofs = 0xFFFFFFFF;
};

// The entry at dptr, valid only while the window holds dp->sect; callers run move_window or
// dir_read first. A sector is a multiple of 32 bytes, so an entry never straddles two.
BYTE *dir_entry(DIR *dp) {
    return dp->fs->win + dp->dptr % SS;
}

// Places dp at a byte offset of the directory whose first cluster is sclust, with 0 for the root.
// It sets the position but does not load the sector.
FRESULT dir_sdi(DIR *dp, DWORD ofs) {
    FATFS *fs = dp->fs;
    if (ofs >= kMaxDirBytes || ofs % 32 != 0) return FR_INT_ERR;
    dp->dptr = ofs;
    DWORD clst = dp->sclust;
    // The FAT32 root is an ordinary chain from dirbase. On FAT12 and FAT16 the root is a fixed run
    // of sectors, marked by clust 0, and there dirbase is a sector number.
    if (clst == 0 && fs->fs_type == FS_FAT32) clst = fs->dirbase;
    if (clst == 0) {
        if (ofs / 32 >= fs->n_rootdir) return FR_INT_ERR;
        dp->clust = 0;
        dp->sect = fs->dirbase + ofs / SS;
        return FR_OK;
    }
    DWORD csz = static_cast<DWORD>(fs->csize) * SS;
    // Walks one link for each full cluster. With 8 sectors to a cluster, offset 5120 follows one
    // link and leaves 1024, which is the third sector of the second cluster.
    while (ofs >= csz) {
        clst = get_fat(fs, clst);
        if (clst == 0xFFFFFFFF) return FR_DISK_ERR;
        if (clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
        ofs -= csz;
    }
    dp->clust = clst;
    dp->sect = clst2sect(fs, clst);
    if (dp->sect == 0) return FR_INT_ERR;
    dp->sect += ofs / SS;
    return FR_OK;
}

// The next entry; with stretch a full directory grows by a zeroed cluster
// (FR_DENIED when it cannot). FR_NO_FILE at the end.
FRESULT dir_next(DIR *dp, bool stretch) {
    FATFS *fs = dp->fs;
    DWORD ofs = dp->dptr + 32;
    // sect 0 marks a directory read to its end. Staying there lets a further call report the end
    // again.
    if (dp->sect == 0) return FR_NO_FILE;
    if (ofs >= kMaxDirBytes) {
        dp->sect = 0;
        return stretch ? FR_DENIED : FR_NO_FILE;
    }
    // Work is needed only at a sector's edge, every 16 entries; in between, just dptr moves. dptr
    // itself is set last, so it still names the old entry after an error.
    if (ofs % SS == 0) {
        if (dp->clust == 0) {
            if (ofs / 32 >= fs->n_rootdir) {
                dp->sect = 0;
                return stretch ? FR_DENIED : FR_NO_FILE;
            }
            dp->sect++;
        } else if ((ofs / SS) % fs->csize == 0) {
            // The last sector of the cluster is used up, so the chain gives the next one.
            DWORD clst = get_fat(fs, dp->clust);
            if (clst == 0xFFFFFFFF) return FR_DISK_ERR;
            if (clst < 2) return FR_INT_ERR;
            if (clst >= fs->n_fatent) {
                if (!stretch) {
                    dp->sect = 0;
                    return FR_NO_FILE;
                }
                // Zero the new cluster before linking it, so a cut never
                // shows stale bytes as entries.
                clst = create_chain(fs, 0);
                if (clst == 0) return FR_DENIED;
                if (clst == 1) return FR_INT_ERR;
                if (clst == 0xFFFFFFFF) return FR_DISK_ERR;
                FRESULT res = zero_cluster(fs, clst);
                if (res == FR_OK) res = put_fat(fs, dp->clust, clst);
                if (res != FR_OK) return res;
            } else if (clst2sect(fs, clst) == 0) {
                return FR_INT_ERR;
            }
            dp->clust = clst;
            dp->sect = clst2sect(fs, clst);
        } else {
            dp->sect++;
        }
    }
    dp->dptr = ofs;
    return FR_OK;
}

// Takes one long-name entry's 13 units into buf at its place; false when the
// entry is not well formed.
bool pick_lfn(WCHAR *buf, const BYTE *e) {
    // Both fields are 0 in a real long-name entry. A nonzero cluster would mean the entry is
    // something else.
    if (e[LDIR_Type] != 0 || ld_word(e + LDIR_FstClusLO) != 0) return false;
    // The order number gives the place: entry 1 fills units 0 to 12, entry 2 units 13 to 25, so
    // the entries can be stored last part first as they come.
    UINT i = ((e[LDIR_Ord] & 0x3F) - 1) * 13u;
    WCHAR wc = 1;
    for (UINT s = 0; s < 13; s++) {
        WCHAR uc = ld_word(e + kLfnOfs[s]);
        if (wc != 0) {
            // Room for 255 units and the terminator.
            if (i > FF_LFN_BUF || (i == FF_LFN_BUF && uc != 0)) return false;
            buf[i++] = wc = uc;
        } else if (uc != 0xFFFF) {
            return false;
        }
    }
    // A name whose length is a multiple of 13 fills its last entry and has no zero in it. A name
    // of 13 units gets its terminator here, at buf[13].
    if ((e[LDIR_Ord] & LLEF) && wc != 0) {
        if (i > FF_LFN_BUF) return false;
        buf[i] = 0;
    }
    return true;
}

// Fills everything in the entry but the name's own order among others: ord 1 holds the first 13
// units. The zero type and cluster are what pick_lfn checks on reading.
void put_lfn(const WCHAR *lfn, BYTE *e, BYTE ord, BYTE sum) {
    e[LDIR_Attr] = AM_LFN;
    e[LDIR_Type] = 0;
    e[LDIR_Chksum] = sum;
    st_word(e + LDIR_FstClusLO, 0);
    UINT i = (ord - 1) * 13u;
    WCHAR wc = 0;
    for (UINT s = 0; s < 13; s++) {
        // After the last character comes one zero and then 0xFFFF to the end of the entry. A
        // 5-unit name is stored as 5 units, a zero and seven times 0xFFFF.
        if (wc != 0xFFFF) wc = lfn[i++];
        st_word(e + kLfnOfs[s], wc);
        if (wc == 0) wc = 0xFFFF;
    }
    // This entry holds the end of the name, either inside it or exactly at its edge, so it gets
    // the last-entry mark. It is the first of the run on the disk.
    if (wc == 0xFFFF || lfn[i] == 0) ord |= LLEF;
    e[LDIR_Ord] = ord;
}

// Reads on from the current entry to the next file or directory entry
// (deleted entries, labels and broken long names are passed over); its long
// name, if it has a valid one, is in fs->elfn. FR_NO_FILE at the end.
FRESULT dir_read(DIR *dp, bool *has_lfn, Found *found) {
    FATFS *fs = dp->fs;
    // ord is the number expected next, 0 when the whole long name has been read, and 0xFF when
    // there is none. A name in three entries comes as 0x43, 2, 1, and ord is then 0 at the short
    // entry.
    BYTE ord = 0xFF, sum = 0xFF;
    DWORD blk = 0xFFFFFFFF;
    FRESULT res = FR_NO_FILE;
    while (dp->sect != 0) {
        res = move_window(fs, dp->sect);
        if (res != FR_OK) break;
        const BYTE *e = dir_entry(dp);
        BYTE c = e[DIR_Name];
        // A zero first byte means that neither this entry nor any after it was ever used, so
        // reading stops.
        if (c == 0) {
            res = FR_NO_FILE;
            break;
        }
        BYTE a = e[DIR_Attr] & AM_MASK;
        if (c == DDEM) {
            ord = 0xFF;
        } else if (a == AM_LFN) {
            // The marked entry starts a new run, even in the middle of another one. Its checksum
            // and position are kept: the rest must match the checksum, and dir_remove starts from
            // the position.
            if (c & LLEF) {
                c &= static_cast<BYTE>(~LLEF);
                if (c >= 1 && c <= kMaxLfnEntries) {
                    sum = e[LDIR_Chksum];
                    ord = c;
                    blk = dp->dptr;
                } else {
                    ord = 0xFF;
                }
            }
            // Each entry must carry the expected number and the run's checksum. One mismatch drops
            // the long name, and the short entry that follows is then reported by its short name
            // alone.
            if (ord != 0xFF && c == ord && sum == e[LDIR_Chksum] && pick_lfn(fs->elfn, e)) {
                ord--;
            } else {
                ord = 0xFF;
            }
        } else if (a & AM_VOL) {
            ord = 0xFF;
        } else {
            *has_lfn = ord == 0 && sum == sfn_sum(e) && fs->elfn[0] != 0;
            // The position is handed out only with a valid long name, so dir_remove does not
            // delete entries that belong to something else.
            found->blk_ofs = *has_lfn ? blk : 0xFFFFFFFF;
            return FR_OK;
        }
        res = dir_next(dp, false);
        if (res != FR_OK) break;
    }
    // Ends the read for good: later calls skip the loop and return FR_NO_FILE.
    if (res != FR_OK) dp->sect = 0;
    return res;
}

// Finds the entry whose long name or short name equals fs->lfn (case
// insensitive) in the directory dp->sclust.
FRESULT dir_find(DIR *dp, Found *found) {
    FATFS *fs = dp->fs;
    FRESULT res = dir_sdi(dp, 0);
    if (res != FR_OK) return res;
    // A short name needs at most 13 units: 8, a dot, 3 and the terminator.
    WCHAR sname[16];
    for (;;) {
        bool has_lfn = false;
        res = dir_read(dp, &has_lfn, found);
        if (res != FR_OK) return res;
        const BYTE *e = dir_entry(dp);
        // The dot entries are left out, because follow_path handles "." and ".." itself.
        if (e[DIR_Name] != '.') {
            // On success the window still holds the entry's sector and dp stands at the short
            // entry. Callers read the entry through dir_entry without loading it again.
            if (has_lfn && wide_eq_ci(fs->lfn, fs->elfn)) return FR_OK;
            sfn_to_wide(e, sname);
            if (wide_eq_ci(fs->lfn, sname)) return FR_OK;
        }
        res = dir_next(dp, false);
        if (res != FR_OK) return res;
    }
}

// Calls hit(d) on each file and directory entry of the directory at sclust
// until it returns true: FR_OK then, FR_NO_FILE after the last entry.
template <class Hit> FRESULT scan_dir(FATFS *fs, DWORD sclust, Hit hit) {
    DIR d{};
    d.fs = fs;
    d.sclust = sclust;
    Found f;
    FRESULT res = dir_sdi(&d, 0);
    while (res == FR_OK) {
        bool has_lfn = false;
        res = dir_read(&d, &has_lfn, &f);
        if (res != FR_OK) break;
        // The window holds the entry while hit runs, so hit may read it through dir_entry.
        if (hit(d)) return FR_OK;
        res = dir_next(&d, false);
    }
    return res;
}

// The ".." entry's cluster of the directory at sclust (0: the root).
FRESULT parent_of(FATFS *fs, DWORD sclust, DWORD *parent) {
    FRESULT res = scan_dir(fs, sclust, [&](DIR &d) {
        // The first dot entry, ".", fails this comparison, as the name must be two dots padded to
        // 11 bytes.
        if (memcmp(dir_entry(&d), "..         ", 11) != 0) return false;
        *parent = ld_clust(fs, dir_entry(&d));
        // The root is 0 throughout this code. A disk may give the FAT32 root's real cluster
        // instead, and without this step a path going up would not be recognised as having reached
        // the root.
        if (fs->fs_type == FS_FAT32 && *parent == fs->dirbase) *parent = 0;
        return true;
    });
    return res == FR_NO_FILE ? FR_INT_ERR : res;
}

// Whether a short entry other than the one at (xsect, xofs) has this name.
FRESULT sfn_taken(FATFS *fs, DWORD sclust, const BYTE *sfn, LBA_t xsect, UINT xofs, bool *taken) {
    FRESULT res = scan_dir(fs, sclust, [&](DIR &d) {
        // The names are compared as raw 11 bytes, since stored short names are in upper case. The
        // entry at (xsect, xofs) is passed over because a rename is about to delete it.
        return memcmp(dir_entry(&d), sfn, 11) == 0 && !(d.sect == xsect && d.dptr % SS == xofs);
    });
    *taken = res == FR_OK;
    return res == FR_NO_FILE ? FR_OK : res;
}

// The short name with numeric tail seq: "~1" to "~5" in turn, then tails
// derived from a hash of the long name.
void gen_numname(BYTE *dst, const BYTE *src, const WCHAR *lfn, UINT seq) {
    memcpy(dst, src, 11);
    char tail[8];
    int n = 0;
    // Five plain numbers come first; after that a hash spreads the tails, so a directory with many
    // similar names does not need a long run of attempts.
    if (seq <= 5) {
        tail[n++] = static_cast<char>('0' + seq);
    } else {
        // seq is the starting value of the hash, so each attempt for the same long name begins
        // from a different value.
        DWORD sreg = seq;
        for (const WCHAR *p = lfn; *p; p++) {
            WCHAR wc = *p;
            for (int i = 0; i < 16; i++) {
                sreg = (sreg << 1) + (wc & 1);
                wc >>= 1;
                if (sreg & 0x10000) sreg ^= 0x11021;
            }
        }
        // The low 16 bits become four hexadecimal digits, lowest first; the loop that writes them
        // runs backwards.
        for (int i = 0; i < 4; i++) {
            BYTE d = static_cast<BYTE>(sreg & 0xF);
            tail[n++] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
            sreg >>= 4;
        }
    }
    int len = 0;
    while (len < 8 && dst[len] != ' ')
        len++;
    // The tail goes right after the name, or cuts it to fit in 8. LONGFILE with tail 1 gives
    // LONGFI~1, with four digits it keeps LON, and AB becomes AB~1.
    int pos = len + n + 1 > 8 ? 8 - (n + 1) : len;
    dst[pos++] = '~';
    for (int i = n - 1; i >= 0; i--)
        dst[pos++] = static_cast<BYTE>(tail[i]);
    while (pos < 8)
        dst[pos++] = ' ';
}

// A run of n free entries, growing the directory if needed; dp ends at the
// run's first entry.
FRESULT dir_alloc(DIR *dp, UINT n) {
    FATFS *fs = dp->fs;
    FRESULT res = dir_sdi(dp, 0);
    UINT run = 0;
    while (res == FR_OK) {
        res = move_window(fs, dp->sect);
        if (res != FR_OK) break;
        BYTE c = dir_entry(dp)[DIR_Name];
        if (c == DDEM || c == 0) {
            // dptr is at the run's last entry, so the start is n - 1 entries back: for n = 3 and
            // dptr 160 it is 96. A run may cross sectors or clusters, which dir_sdi resolves.
            if (++run == n) return dir_sdi(dp, dp->dptr - (n - 1) * 32);
        } else {
            run = 0;
        }
        // Growing with a zeroed cluster supplies free entries, so the loop ends with a run, an
        // error, or a directory that cannot grow.
        res = dir_next(dp, true);
    }
    return res == FR_NO_FILE ? FR_DENIED : res;
}

// Writes the long-name entries and the short entry for fs->lfn / name into
// the directory; dp ends at the short entry (in the window, otherwise zero).
// The old entry of a rename (xsect, xofs) does not count as a clash.
FRESULT dir_register(DIR *dp, Name *name, LBA_t xsect = 0, UINT xofs = 0) {
    FATFS *fs = dp->fs;
    BYTE ns = name->sfn[11];
    BYTE sfn[11];
    memcpy(sfn, name->sfn, 11);
    // Only a lossy short name needs a tail and a clash check. A name without loss equals its short
    // form apart from case, so the caller's dir_find has already shown that no entry has it.
    if (ns & NS_LOSS) {
        UINT seq = 1;
        for (; seq <= 100; seq++) {
            gen_numname(sfn, name->sfn, fs->lfn, seq);
            bool taken = false;
            FRESULT res = sfn_taken(fs, dp->sclust, sfn, xsect, xofs, &taken);
            if (res != FR_OK) return res;
            if (!taken) break;
        }
        // After 100 attempts the name is given up rather than stored twice.
        if (seq > 100) return FR_DENIED;
    }
    UINT len = 0;
    while (fs->lfn[len])
        len++;
    // One entry for each 13 units, rounded up, plus the short entry: 13 units take 2 entries and
    // 14 take 3.
    UINT n_ent = (ns & NS_LFN) ? (len + 12) / 13 + 1 : 1;
    FRESULT res = dir_alloc(dp, n_ent);
    if (res != FR_OK) return res;
    if (n_ent > 1) {
        // Taken from the final short name, tail included; a checksum of the name before
        // gen_numname would make dir_read reject the long name.
        BYTE sum = sfn_sum(sfn);
        // The highest part goes first, so that part 1 lies directly before the short entry, the
        // order dir_read expects.
        for (UINT ord = n_ent - 1; ord > 0; ord--) {
            res = move_window(fs, dp->sect);
            if (res != FR_OK) return res;
            put_lfn(fs->lfn, dir_entry(dp), static_cast<BYTE>(ord), sum);
            fs->wflag = 1;
            res = dir_next(dp, false);
            if (res != FR_OK) return res == FR_NO_FILE ? FR_INT_ERR : res;
        }
    }
    res = move_window(fs, dp->sect);
    if (res != FR_OK) return res;
    BYTE *e = dir_entry(dp);
    // The slot may hold a deleted entry's old bytes. Everything but name and case flags starts as
    // zero; the caller fills in attributes, times, cluster and size.
    memset(e, 0, 32);
    memcpy(e + DIR_Name, sfn, 11);
    e[DIR_NTres] = static_cast<BYTE>(((ns & NS_BODY) ? NT_BODY : 0) | ((ns & NS_EXT) ? NT_EXT : 0));
    fs->wflag = 1;
    return FR_OK;
}

// Marks the object's entries (its long-name run, then the short entry at dp)
// deleted.
FRESULT dir_remove(DIR *dp, const Found &found) {
    FATFS *fs = dp->fs;
    // dp stands at the short entry, the last one to delete. Its offset is saved because dir_sdi
    // moves dp back to the start of the long name.
    DWORD last = dp->dptr;
    FRESULT res = found.blk_ofs != 0xFFFFFFFF ? dir_sdi(dp, found.blk_ofs) : FR_OK;
    while (res == FR_OK) {
        res = move_window(fs, dp->sect);
        if (res != FR_OK) break;
        // Only the first byte changes. The rest stays, so the cluster number must be read before
        // the window moves away, or be kept by the caller as f_unlink does.
        dir_entry(dp)[DIR_Name] = DDEM;
        fs->wflag = 1;
        if (dp->dptr >= last) break;
        res = dir_next(dp, false);
        if (res == FR_NO_FILE) res = FR_INT_ERR;
    }
    return res;
}

// ------------------------------------------------------------------ names
bool is_sep(char c) {
    return c == '/' || c == '\\';
}

// The next path segment into fs->lfn (UTF-16) and its short-name form.
FRESULT create_name(FATFS *fs, const TCHAR **path, Name *name) {
    WCHAR *lfn = fs->lfn;
    const BYTE *p = reinterpret_cast<const BYTE *>(*path);
    UINT di = 0;
    // A zero byte or a separator ends the segment, so the decoded characters never include a slash
    // of either kind.
    while (*p != 0 && !is_sep(static_cast<char>(*p))) {
        int32_t cp = utf8_next(p);
        if (cp < 0 || cp < 0x20 || cp == 0x7F) return FR_INVALID_NAME;
        if (cp < 0x80 && strchr("\"*:<>?|", static_cast<int>(cp))) return FR_INVALID_NAME;
        // Characters above U+FFFF take two units, and both must fit: U+1F600 is stored as D83D
        // DE00.
        if (cp >= 0x10000) {
            if (di + 2 > FF_LFN_BUF) return FR_INVALID_NAME;
            cp -= 0x10000;
            lfn[di++] = static_cast<WCHAR>(0xD800 + (cp >> 10));
            lfn[di++] = static_cast<WCHAR>(0xDC00 + (cp & 0x3FF));
        } else {
            if (di >= FF_LFN_BUF) return FR_INVALID_NAME;
            lfn[di++] = static_cast<WCHAR>(cp);
        }
    }
    // Repeated and trailing separators are skipped, so "a//b/" has the same segments as "a/b", and
    // b is marked as the last.
    while (is_sep(static_cast<char>(*p)))
        p++;
    *path = reinterpret_cast<const TCHAR *>(p);
    BYTE ns = *p == 0 ? NS_LAST : 0;
    BYTE *sfn = name->sfn;
    memset(sfn, ' ', 11);
    // These two are kept as dots in sfn. Any other name loses its leading dots in the short form,
    // so a dot in sfn[0] tells follow_path it has "." or "..".
    if ((di == 1 && lfn[0] == '.') || (di == 2 && lfn[0] == '.' && lfn[1] == '.')) {
        lfn[di] = 0;
        for (UINT i = 0; i < di; i++)
            sfn[i] = '.';
        sfn[11] = ns;
        return FR_OK;
    }
    // Trailing dots and spaces are not part of a name.
    while (di > 0 && (lfn[di - 1] == ' ' || lfn[di - 1] == '.'))
        di--;
    lfn[di] = 0;
    // Nothing was left, as for "..." or a name of spaces only.
    if (di == 0) return FR_INVALID_NAME;

    // Leading dots and spaces have no place in a short name. ".profile" gets the body PROFILE with
    // no extension, and the real name goes into long-name entries.
    UINT si = 0;
    while (lfn[si] == ' ' || lfn[si] == '.')
        si++;
    if (si > 0) ns |= NS_LOSS | NS_LFN;
    // The last dot starts the extension. In "My.File.txt" the body is "My.File", whose inner dot
    // is dropped, giving MYFILE and TXT; the loss then brings the tail, MYFILE~1.TXT.
    int dot = -1;
    for (int k = static_cast<int>(di) - 1; k >= static_cast<int>(si); k--) {
        if (lfn[k] == '.') {
            dot = k;
            break;
        }
    }
    UINT body_end = dot >= 0 ? static_cast<UINT>(dot) : di;
    UINT ext_start = dot >= 0 ? static_cast<UINT>(dot) + 1 : di;
    BYTE cases[2] = {0, 0}; // per part: bit 0 upper seen, bit 1 lower seen
    auto conv = [&](WCHAR wc, int part) -> BYTE {
        if (wc >= 0x80 || strchr("+,;=[]", wc)) {
            ns |= NS_LOSS | NS_LFN; // no code page: a substitute
            return '_';
        }
        if (wc >= 'a' && wc <= 'z') {
            cases[part] |= 2;
            return static_cast<BYTE>(wc - 0x20);
        }
        if (wc >= 'A' && wc <= 'Z') cases[part] |= 1;
        return static_cast<BYTE>(wc);
    };
    UINT nb = 0;
    for (UINT k = si; k < body_end; k++) {
        if (lfn[k] == ' ' || lfn[k] == '.') {
            ns |= NS_LOSS | NS_LFN;
            continue;
        }
        // A ninth character does not fit, so the name is cut and marked lossy. The test comes
        // before the store, so exactly 8 characters pass without a mark.
        if (nb == 8) {
            ns |= NS_LOSS | NS_LFN;
            break;
        }
        sfn[nb++] = conv(lfn[k], 0);
    }
    UINT ne = 0;
    for (UINT k = ext_start; k < di; k++) {
        if (lfn[k] == ' ') {
            ns |= NS_LOSS | NS_LFN;
            continue;
        }
        if (ne == 3) {
            ns |= NS_LOSS | NS_LFN;
            break;
        }
        sfn[8 + ne++] = conv(lfn[k], 1);
    }
    // The body had no usable character, and a short name may not begin with a space.
    if (nb == 0) {
        sfn[0] = '_';
        ns |= NS_LOSS | NS_LFN;
    }
    // The short entry has one case flag for each part. "readme.TXT" needs just the body flag and
    // one entry, while "ReadMe.txt" mixes cases in one part and needs long-name entries.
    if (cases[0] == 3 || cases[1] == 3) ns |= NS_LFN;
    if (!(ns & NS_LFN)) {
        if (cases[0] == 2) ns |= NS_BODY;
        if (cases[1] == 2) ns |= NS_EXT;
    }
    sfn[11] = ns;
    return FR_OK;
}

// Drive 0 is the only drive: "", "/..." or "0:...". -1 for any other drive.
int get_ldnumber(const TCHAR **path) {
    const TCHAR *p = *path;
    if (p == nullptr) return -1;
    const TCHAR *tt = p;
    // The whole path is searched for a colon, so one further along, as in "/a:b", makes the drive
    // invalid.
    while (*tt != 0 && *tt != ':')
        tt++;
    if (*tt == ':') {
        if (tt - p == 1 && p[0] == '0') {
            *path = tt + 1;
            return 0;
        }
        return -1;
    }
    return 0;
}

// Follows the path from the root. The result is the last segment's entry
// (dp at it), FR_NO_FILE when only that is missing, or NS_NONAME in
// name->sfn[11] when the path names a directory itself (dp->sclust).
FRESULT follow_path(DIR *dp, const TCHAR *path, Name *name, Found *found) {
    FATFS *fs = dp->fs;
    while (is_sep(*path))
        path++;
    // Cluster 0 stands for the root on every FAT type. There is no current directory, so a path
    // without a leading slash starts here too.
    dp->sclust = 0;
    if (*path == 0) {
        name->sfn[11] = NS_NONAME;
        return dir_sdi(dp, 0);
    }
    for (int depth = 0;; depth++) {
        // Limits the work on a path made of endless "." and ".." segments.
        if (depth > 128) return FR_INVALID_NAME;
        FRESULT res = create_name(fs, &path, name);
        if (res != FR_OK) return res;
        BYTE ns = name->sfn[11];
        if (name->sfn[0] == '.') {
            // "." stays; ".." goes up (and stays at the root).
            if (name->sfn[1] == '.' && dp->sclust != 0) {
                DWORD parent = 0;
                res = parent_of(fs, dp->sclust, &parent);
                if (res != FR_OK) return res;
                dp->sclust = parent;
            }
            if (ns & NS_LAST) {
                name->sfn[11] = NS_NONAME;
                // The path ended in a dot segment, so there is no entry to report, just the
                // directory now in sclust.
                return dir_sdi(dp, 0);
            }
            continue;
        }
        res = dir_find(dp, found);
        if (res != FR_OK) {
            // A missing directory on the way is FR_NO_PATH. FR_NO_FILE is kept for the last
            // segment, with sclust at its parent, which lets f_open and f_mkdir create the entry
            // there.
            if (res == FR_NO_FILE && !(ns & NS_LAST)) res = FR_NO_PATH;
            return res;
        }
        if (ns & NS_LAST) return FR_OK;
        const BYTE *e = dir_entry(dp);
        if (!(e[DIR_Attr] & AM_DIR)) return FR_NO_PATH;
        DWORD cl = ld_clust(fs, e);
        // Checked before descending: a damaged entry with cluster 0 would otherwise lead back to
        // the root.
        if (clst2sect(fs, cl) == 0) return FR_INT_ERR;
        dp->sclust = cl;
    }
}

// A path's lookup: where it ended and the name of its last segment.
struct Lookup {
    DIR dj{};
    Name name;
    Found found;
    bool names_dir_itself() const { return (name.sfn[11] & NS_NONAME) != 0; }
};

// Leaves the last segment's long name in fs->lfn, which dir_register reads. Any entry must be
// registered before another path is looked up.
FRESULT find(FATFS *fs, const TCHAR *path, Lookup *lu) {
    lu->dj = DIR{};
    lu->dj.fs = fs;
    return follow_path(&lu->dj, path, &lu->name, &lu->found);
}

// ------------------------------------------------------------------ open files
FRESULT chk_lock(const FATFS *fs, LBA_t sect, UINT ofs, int acc) {
    bool room = false;
    for (const ff_lock_entry &l : fs->locks) {
        if (l.ctr == 0) {
            room = true;
        } else if (l.sect == sect && l.ofs == ofs) {
            // Several readers may share a file. A writer shares with nobody, and an open file can
            // be neither deleted nor renamed.
            return (acc == 0 && l.ctr != 0x100) ? FR_OK : FR_LOCKED;
        }
    }
    // Deleting and renaming take no slot, so a full table does not stop them.
    return (room || acc == 2) ? FR_OK : FR_TOO_MANY_OPEN_FILES;
}

// Used before a new file's entry is made, so that f_open does not leave behind a file it then
// cannot open.
bool lock_room(const FATFS *fs) {
    for (const ff_lock_entry &l : fs->locks)
        if (l.ctr == 0) return true;
    return false;
}

// 1-based index of the entry taken, 0 when none.
UINT inc_lock(FATFS *fs, LBA_t sect, UINT ofs, bool write) {
    UINT i;
    // An entry that already exists is shared by its readers, so each open file takes one slot
    // however many handles it has.
    for (i = 0; i < FF_FS_LOCK; i++)
        if (fs->locks[i].ctr != 0 && fs->locks[i].sect == sect && fs->locks[i].ofs == ofs) break;
    if (i == FF_FS_LOCK) {
        for (i = 0; i < FF_FS_LOCK && fs->locks[i].ctr != 0; i++) {
        }
        if (i == FF_FS_LOCK) return 0;
        fs->locks[i] = {sect, ofs, 0};
    }
    // chk_lock has been asked before, so this is a second guard: a writer needs a fresh slot.
    if (write && fs->locks[i].ctr != 0) return 0;
    // 0x100 marks a writer, and smaller values count the readers.
    fs->locks[i].ctr = write ? 0x100 : static_cast<WORD>(fs->locks[i].ctr + 1);
    return i + 1;
}

void dec_lock(FATFS *fs, UINT i) {
    if (i == 0 || i > FF_FS_LOCK) return;
    ff_lock_entry &l = fs->locks[i - 1];
    // The writer or the last reader frees the slot; otherwise one reader fewer remains.
    if (l.ctr == 0x100 || l.ctr <= 1) {
        l.ctr = 0;
    } else {
        l.ctr--;
    }
}

// ------------------------------------------------------------------ mounting
bool bpb_sane(const BYTE *b) {
    BYTE spc = b[BPB_SecPerClus];
    return ld_word(b + BPB_BytsPerSec) == SS && spc != 0 && (spc & (spc - 1)) == 0 &&
           ld_word(b + BPB_RsvdSecCnt) != 0 && (b[BPB_NumFATs] == 1 || b[BPB_NumFATs] == 2) &&
           (ld_word(b + BPB_TotSec16) != 0 || ld_dword(b + BPB_TotSec32) != 0) &&
           (ld_word(b + BPB_FATSz16) != 0 || ld_dword(b + BPB_FATSz32) != 0);
}

// 0: a FAT boot sector; 2: a signed sector that is not one (an MBR?);
// 3: neither; 4: disk error.
int check_fs(FATFS *fs, LBA_t sect) {
    // Whatever the window held belongs to an earlier mount or disk, so it is dropped unsaved and
    // the sector is really read.
    fs->wflag = 0;
    fs->winsect = 0xFFFFFFFF;
    if (move_window(fs, sect) != FR_OK) return 4;
    BYTE b = fs->win[BS_JmpBoot];
    // Tested before the signature, because an MBR carries 0xAA55 as well. The jump byte and a sane
    // parameter block tell the two apart.
    if ((b == 0xEB || b == 0xE9 || b == 0xE8) && bpb_sane(fs->win)) return 0;
    return ld_word(fs->win + BS_55AA) == 0xAA55 ? 2 : 3;
}

FRESULT load_volume(FATFS *fs) {
    int fmt = check_fs(fs, 0);
    LBA_t bsect = 0;
    if (fmt == 2) {
        // All four start sectors are copied first, because check_fs loads other sectors into the
        // window that holds the table.
        LBA_t parts[4];
        for (int i = 0; i < 4; i++) {
            const BYTE *pt = fs->win + MBR_Table + 16 * i;
            parts[i] = pt[4] != 0 ? ld_dword(pt + 8) : 0;
        }
        for (LBA_t p : parts) {
            if (p == 0) continue;
            fmt = check_fs(fs, p);
            if (fmt == 0) {
                bsect = p;
                break;
            }
            // A disk error ends the search and is reported as such. A partition that is merely not
            // FAT lets the next one be tried.
            if (fmt == 4) break;
        }
    }
    if (fmt == 4) return FR_DISK_ERR;
    if (fmt != 0) return FR_NO_FILESYSTEM;

    const BYTE *b = fs->win;
    DWORD fasize = ld_word(b + BPB_FATSz16);
    // FAT32 leaves the 16-bit FAT size at 0 and uses the 32-bit field.
    bool fat32 = fasize == 0;
    if (fat32) fasize = ld_dword(b + BPB_FATSz32);
    fs->fsize = fasize;
    fs->n_fats = b[BPB_NumFATs];
    fs->csize = b[BPB_SecPerClus];
    fs->n_rootdir = ld_word(b + BPB_RootEntCnt);
    // The fixed root directory must fill whole sectors, 16 entries each, or the data area's start
    // would be wrong.
    if (fs->n_rootdir % (SS / 32) != 0) return FR_NO_FILESYSTEM;
    QWORD tsect = ld_word(b + BPB_TotSec16);
    if (tsect == 0) tsect = ld_dword(b + BPB_TotSec32);
    WORD nrsv = ld_word(b + BPB_RsvdSecCnt);
    // Reserved sectors, all FAT copies and the fixed root: everything before the first data
    // cluster. 64-bit sums keep damaged values from wrapping into a plausible size.
    QWORD sysect = nrsv + static_cast<QWORD>(fasize) * fs->n_fats + fs->n_rootdir / (SS / 32);
    if (tsect < sysect) return FR_NO_FILESYSTEM;
    QWORD nclst = (tsect - sysect) / fs->csize;
    if (nclst == 0) return FR_NO_FILESYSTEM;
    // The type follows from the number of clusters, not from the label in the boot sector: 4084
    // clusters are FAT12 and 4085 are FAT16. A FAT32 volume is known first by its zero 16-bit FAT
    // size.
    BYTE type;
    if (fat32) {
        if (fs->n_rootdir != 0 || ld_word(b + BPB_FSVer32) != 0 || nclst > 0x0FFFFFF5)
            return FR_NO_FILESYSTEM;
        type = FS_FAT32;
    } else if (nclst <= 4084) {
        type = FS_FAT12;
    } else if (nclst <= 65524) {
        type = FS_FAT16;
    } else {
        return FR_NO_FILESYSTEM;
    }
    // Sector numbers have 32 bits here, so the whole volume must lie below that limit.
    if (static_cast<QWORD>(bsect) + tsect > 0xFFFFFFFFull) return FR_NO_FILESYSTEM;
    // Stays 0 until every check has passed, so a failure below leaves the volume unmounted and the
    // next access tries again.
    fs->fs_type = 0;
    fs->n_fatent = static_cast<DWORD>(nclst) + 2;
    fs->volbase = bsect;
    fs->fatbase = bsect + nrsv;
    fs->database = bsect + static_cast<DWORD>(sysect);
    QWORD fat_bytes;
    if (type == FS_FAT32) {
        // For FAT32 dirbase is a cluster number, for the other types a sector number; dir_sdi uses
        // it accordingly.
        fs->dirbase = ld_dword(b + BPB_RootClus32);
        if (fs->dirbase < 2 || fs->dirbase >= fs->n_fatent) return FR_NO_FILESYSTEM;
        fat_bytes = static_cast<QWORD>(fs->n_fatent) * 4;
    } else {
        fs->dirbase = fs->fatbase + fasize * fs->n_fats;
        fat_bytes = type == FS_FAT16 ? fs->n_fatent * 2ull : (fs->n_fatent * 3ull + 1) / 2;
    }
    // The FAT must have an entry for each cluster. A FAT12 volume of 4084 clusters has 4086
    // entries in 6129 bytes and needs 12 sectors; with fewer, get_fat would read past the FAT.
    if (fs->fsize < (fat_bytes + SS - 1) / SS) return FR_NO_FILESYSTEM;

    fs->last_clst = fs->free_clst = 0xFFFFFFFF;
    // 0x80 means no FSInfo in use. It is cleared below only when the sector lies in the reserved
    // area and all three signatures match; otherwise counts live in memory alone.
    fs->fsi_flag = 0x80;
    if (type == FS_FAT32) {
        WORD fsi = ld_word(b + BPB_FSInfo32);
        if (fsi >= 1 && fsi < nrsv && move_window(fs, bsect + fsi) == FR_OK &&
            ld_dword(fs->win + FSI_LeadSig) == 0x41615252 && ld_dword(fs->win + FSI_StrucSig) == 0x61417272 &&
            ld_dword(fs->win + FSI_TrailSig) == 0xAA550000) {
            fs->fsi_sect = bsect + fsi;
            fs->fsi_flag = 0;
            fs->free_clst = ld_dword(fs->win + FSI_Free_Count);
            fs->last_clst = ld_dword(fs->win + FSI_Nxt_Free);
        }
    }
    fs->fs_type = type;
    // A new id makes files and directories of the previous mount fail validate, so their slots in
    // the lock table can be cleared.
    fs->id = ++g_mount_id;
    memset(fs->locks, 0, sizeof fs->locks);
    return FR_OK;
}

// Resolves the drive of *path, takes the volume lock and mounts the volume
// when it is not (or no longer: the disk was re-initialised) mounted.
FRESULT mount_volume(const TCHAR **path, FATFS **rfs, BYTE mode, Locked &lk) {
    *rfs = nullptr;
    if (get_ldnumber(path) < 0) return FR_INVALID_DRIVE;
    FATFS *fs = g_fs;
    if (fs == nullptr) return FR_NOT_ENABLED;
    if (!lk.take()) return FR_TIMEOUT;
    *rfs = fs;
    // Every mode bit but FA_READ counts as a wish to write. FA_WRITE is how f_unlink, f_mkdir and
    // f_rename get the write-protect check.
    bool write = (mode & static_cast<BYTE>(~FA_READ)) != 0;
    // Already mounted, and the driver still reports the disk as initialised: nothing to load.
    // Otherwise the code below starts over, which also invalidates open files through the new id.
    if (fs->fs_type != 0) {
        DSTATUS st = disk_status(fs->pdrv);
        if (!(st & STA_NOINIT)) {
            if (write && (st & STA_PROTECT)) return FR_WRITE_PROTECTED;
            return FR_OK;
        }
    }
    fs->fs_type = 0;
    DSTATUS st = disk_initialize(fs->pdrv);
    if (st & STA_NOINIT) return FR_NOT_READY;
    if (write && (st & STA_PROTECT)) return FR_WRITE_PROTECTED;
    return load_volume(fs);
}

// The object's volume, locked, when the object is still valid.
FRESULT validate(FATFS *fs, WORD id, Locked &lk) {
    if (fs == nullptr || fs != g_fs) return FR_INVALID_OBJECT;
    // The lock belongs to the caller's Locked, so it is held until the API call returns, also on
    // the error paths.
    if (!lk.take()) return FR_TIMEOUT;
    // Checked under the lock, since another task could be mounting or formatting until then.
    if (fs->fs_type == 0 || fs->id != id) return FR_INVALID_OBJECT;
    if (disk_status(fs->pdrv) & STA_NOINIT) return FR_INVALID_OBJECT;
    return FR_OK;
}

// Needs the entry in the window, and with has_lfn its long name still in fs->elfn, so it must run
// before anything reads another entry.
void get_fileinfo(FATFS *fs, DIR *dp, bool has_lfn, FILINFO *fno) {
    const BYTE *e = dir_entry(dp);
    WCHAR sname[16];
    sfn_to_wide(e, sname);
    wide_to_utf8(sname, fno->altname, sizeof fno->altname);
    if (has_lfn) {
        wide_to_utf8(fs->elfn, fno->fname, sizeof fno->fname);
    } else {
        // A short name with its case flags applied serves as both names when there is no long one.
        memcpy(fno->fname, fno->altname, sizeof fno->altname);
    }
    fno->fattrib = e[DIR_Attr] & AM_MASK;
    fno->fsize = ld_dword(e + DIR_FileSize);
    fno->ftime = ld_word(e + DIR_ModTime);
    fno->fdate = ld_word(e + DIR_ModTime + 2);
}

// Positions fp->clust for byte position pos (cluster of byte pos - 1).
FRESULT seek_cluster(FIL *fp, FSIZE_t pos) {
    FATFS *fs = fp->fs;
    if (pos == 0) {
        // No byte lies before position 0, so there is no current cluster. f_read and write_bytes
        // start from sclust at position 0.
        fp->clust = 0;
        return FR_OK;
    }
    DWORD bcs = static_cast<DWORD>(fs->csize) * SS;
    // After a seek past the end fptr is larger than the size, but clust was placed for the size
    // itself, so the smaller of the two tells which cluster clust is.
    FSIZE_t cur = fp->fptr < fp->obj_size ? fp->fptr : fp->obj_size;
    DWORD clst;
    DWORD skip;
    // Going forward continues from the current cluster, going back starts at the first. With
    // 4096-byte clusters, position 4096 belongs to cluster index 0 and 4097 to index 1, because
    // the byte before the position counts.
    if (cur > 0 && fp->clust != 0 && (pos - 1) / bcs >= (cur - 1) / bcs) {
        clst = fp->clust;
        skip = (pos - 1) / bcs - (cur - 1) / bcs;
    } else {
        clst = fp->sclust;
        if (clst == 0) return FR_INT_ERR;
        skip = (pos - 1) / bcs;
    }
    while (skip-- > 0) {
        clst = get_fat(fs, clst);
        if (clst == 0xFFFFFFFF) return FR_DISK_ERR;
        if (clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
    }
    fp->clust = clst;
    return FR_OK;
}

constexpr BYTE kZeros[SS] = {};

// Writes n bytes from src (null: zeros) at fp->fptr; *done counts them. A
// full volume ends the write early with FR_OK.
FRESULT write_bytes(FIL *fp, const BYTE *src, UINT n, UINT *done) {
    FATFS *fs = fp->fs;
    *done = 0;
    while (n > 0) {
        // The sector within the cluster. The mask works because bpb_sane allows just powers of two
        // for csize.
        UINT csect = (fp->fptr / SS) & (fs->csize - 1u);
        // At a cluster's edge fp->clust still names the cluster before, so the next one is fetched
        // or added here.
        if (fp->fptr % SS == 0 && csect == 0) {
            DWORD clst;
            if (fp->fptr == 0) {
                clst = fp->sclust != 0 ? fp->sclust : create_chain(fs, 0);
            } else {
                // Follows the chain when overwriting and lengthens it at the end of the file;
                // create_chain does either.
                clst = create_chain(fs, fp->clust);
            }
            // A full volume ends the loop without an error; the caller sees it from *done being
            // smaller than n.
            if (clst == 0) break;
            if (clst == 1) return FR_INT_ERR;
            if (clst == 0xFFFFFFFF) return FR_DISK_ERR;
            fp->clust = clst;
            // The first cluster of an empty file. The directory entry learns of it in sync_entry.
            if (fp->sclust == 0) fp->sclust = clst;
            fp->flag |= FA_MODIFIED;
        }
        LBA_t sect = clst2sect(fs, fp->clust);
        if (sect == 0) return FR_INT_ERR;
        sect += csect;
        UINT cnt;
        // Whole sectors go straight from the caller's buffer, as many as remain in this cluster in
        // one transfer; the next cluster may lie elsewhere on the disk.
        if (fp->fptr % SS == 0 && n >= SS && src != nullptr) {
            UINT cc = n / SS;
            if (csect + cc > fs->csize) cc = fs->csize - csect;
            if (disk_write(fs->pdrv, src, sect, cc) != RES_OK) return FR_DISK_ERR;
            // The window may hold one of the sectors just written. It takes the new bytes and
            // loses its changed mark, or its old content would later overwrite them. The unsigned
            // difference rules out sectors before this range too.
            if (fs->winsect - sect < cc) {
                memcpy(fs->win, src + (fs->winsect - sect) * SS, SS);
                fs->wflag = 0;
            }
            cnt = cc * SS;
        } else if (fp->fptr % SS == 0 && n >= SS) {
            // Filling a gap goes sector by sector from the constant zeros, with no need for a
            // large buffer.
            if (disk_write(fs->pdrv, kZeros, sect, 1) != RES_OK) return FR_DISK_ERR;
            if (fs->winsect == sect) {
                memset(fs->win, 0, SS);
                fs->wflag = 0;
            }
            cnt = SS;
        } else {
            // Bytes past the end need not be read: they become zeros.
            FRESULT res = (fp->fptr % SS == 0 && fp->fptr >= fp->obj_size && fs->winsect != sect)
                              ? fresh_window(fs, sect)
                              : move_window(fs, sect);
            if (res != FR_OK) return res;
            UINT ofs = fp->fptr % SS;
            // Up to the end of the sector or of the data, whichever comes first: at offset 500
            // with 100 bytes left, 12 are taken now and 88 in the next round.
            cnt = SS - ofs < n ? SS - ofs : n;
            if (src != nullptr) {
                memcpy(fs->win + ofs, src, cnt);
            } else {
                memset(fs->win + ofs, 0, cnt);
            }
            fs->wflag = 1;
        }
        if (src != nullptr) src += cnt;
        n -= cnt;
        *done += cnt;
        fp->fptr += cnt;
        // The size grows in memory with each piece, so after an error it covers what was written
        // so far.
        if (fp->fptr > fp->obj_size) fp->obj_size = fp->fptr;
        fp->flag |= FA_MODIFIED;
    }
    return FR_OK;
}

// Brings the file's directory entry up to date after its data and chain.
FRESULT sync_entry(FIL *fp) {
    FATFS *fs = fp->fs;
    // Puts the last data or FAT sector on the disk before the entry that refers to it is changed.
    FRESULT res = sync_window(fs);
    if (res != FR_OK) return res;
    res = move_window(fs, fp->dir_sect);
    if (res != FR_OK) return res;
    BYTE *e = fs->win + fp->dir_ofs;
    DWORD tm = get_fattime();
    e[DIR_Attr] |= AM_ARC;
    st_clust(fs, e, fp->sclust);
    st_dword(e + DIR_FileSize, fp->obj_size);
    // One 32-bit store covers the time and the date after it, with the date in the upper half;
    // that half also serves as the access date.
    st_dword(e + DIR_ModTime, tm);
    st_word(e + DIR_LstAccDate, static_cast<WORD>(tm >> 16));
    fs->wflag = 1;
    return sync_fs(fs);
}

// Keeps a disk or structure error in the file, so later reads, writes, seeks and syncs return it
// at once. Other results, such as FR_DENIED, pass through and leave the file usable.
FRESULT abort_file(FIL *fp, FRESULT res) {
    if (res == FR_DISK_ERR || res == FR_INT_ERR) fp->err = static_cast<BYTE>(res);
    return res;
}

} // namespace

// ------------------------------------------------------------------ API
extern "C" {

FRESULT f_mount(FATFS *fs, const TCHAR *path, BYTE opt) {
    const TCHAR *rp = path;
    if (get_ldnumber(&rp) < 0) return FR_INVALID_DRIVE;
    // The lock is made once, at the first mount, and is kept when the volume is unmounted.
    if (!g_mutex_made) {
        if (!ff_mutex_create(0)) return FR_INT_ERR;
        g_mutex_made = true;
    }
    {
        Locked lk;
        if (!lk.take()) return FR_TIMEOUT;
        // The old volume is marked unmounted, so its open files stop working. Their unsaved
        // changes are not written here.
        if (g_fs != nullptr) g_fs->fs_type = 0;
        if (fs != nullptr) {
            memset(fs, 0, sizeof *fs);
            fs->winsect = 0xFFFFFFFF;
        }
        g_fs = fs;
    }
    // Without opt 1 the disk is not touched yet; the first call that needs the volume mounts it.
    // The lock above has been released by now, so it can be taken again below.
    if (fs == nullptr || opt != 1) return FR_OK;
    Locked lk;
    FATFS *vfs;
    return mount_volume(&path, &vfs, 0, lk);
}

FRESULT f_open(FIL *fp, const TCHAR *path, BYTE mode) {
    if (fp == nullptr) return FR_INVALID_OBJECT;
    // Cleared first, so that after a failed open the object is refused by validate.
    fp->fs = nullptr;
    mode &= FA_READ | FA_WRITE | FA_CREATE_ALWAYS | FA_CREATE_NEW | FA_OPEN_ALWAYS | FA_OPEN_APPEND;
    Locked lk;
    FATFS *fs;
    FRESULT res = mount_volume(&path, &fs, mode, lk);
    if (res != FR_OK) return res;
    Lookup lu;
    res = find(fs, path, &lu);
    auto &[dj, name, found] = lu;
    if (res == FR_OK && lu.names_dir_itself()) res = FR_INVALID_NAME;
    bool write = (mode & FA_WRITE) != 0;
    // Asked for an existing entry only; a new file has no lock entry yet and needs just a free
    // slot.
    if (res == FR_OK) res = chk_lock(fs, dj.sect, dj.dptr % SS, write ? 1 : 0);
    bool created = false;
    if (mode & (FA_CREATE_ALWAYS | FA_OPEN_ALWAYS | FA_CREATE_NEW)) {
        if (res == FR_NO_FILE) {
            // fs->lfn still holds the name from the lookup, and dj.sclust the directory it goes
            // into.
            res = lock_room(fs) ? dir_register(&dj, &name) : FR_TOO_MANY_OPEN_FILES;
            if (res == FR_OK) {
                BYTE *e = dir_entry(&dj);
                DWORD tm = get_fattime();
                e[DIR_Attr] = AM_ARC;
                st_dword(e + DIR_CrtTime, tm);
                st_dword(e + DIR_ModTime, tm);
                st_word(e + DIR_LstAccDate, static_cast<WORD>(tm >> 16));
                fs->wflag = 1;
                created = true;
            }
        } else if (res == FR_OK) {
            BYTE attr = dir_entry(&dj)[DIR_Attr];
            if (attr & (AM_RDO | AM_DIR)) {
                res = FR_DENIED;
            } else if (mode & FA_CREATE_NEW) {
                res = FR_EXIST;
            }
        }
        if (res == FR_OK && (mode & FA_CREATE_ALWAYS) && !created) {
            // The entry lets go of its chain before the chain is freed.
            BYTE *e = dir_entry(&dj);
            // Read before the entry is cleared, since nothing else names the old chain.
            DWORD cl = ld_clust(fs, e);
            DWORD tm = get_fattime();
            e[DIR_Attr] |= AM_ARC;
            st_clust(fs, e, 0);
            st_dword(e + DIR_FileSize, 0);
            st_dword(e + DIR_CrtTime, tm);
            st_dword(e + DIR_ModTime, tm);
            fs->wflag = 1;
            if (cl != 0) {
                // The emptied entry must be on the disk first. Otherwise a cut could leave it
                // naming clusters that are free already.
                res = sync_window(fs);
                if (res == FR_OK) res = remove_chain(fs, cl, 0);
                if (res == FR_OK) {
                    // create_chain starts one past the hint, so the freed clusters are the first
                    // to be used again.
                    fs->last_clst = cl - 1;
                    res = sync_fs(fs);
                }
            }
        }
    } else if (res == FR_OK) {
        BYTE attr = dir_entry(&dj)[DIR_Attr];
        if (attr & AM_DIR) {
            res = FR_NO_FILE;
        } else if (write && (attr & AM_RDO)) {
            res = FR_DENIED;
        }
    }
    if (res != FR_OK) return res;
    fp->dir_sect = dj.sect;
    fp->dir_ofs = dj.dptr % SS;
    // Freeing a chain moves the window over the FAT, so the entry's sector is brought back before
    // it is read.
    res = move_window(fs, fp->dir_sect);
    if (res != FR_OK) return res;
    const BYTE *e = fs->win + fp->dir_ofs;
    fp->lockid = static_cast<BYTE>(inc_lock(fs, fp->dir_sect, fp->dir_ofs, write));
    if (fp->lockid == 0) return FR_INT_ERR;
    fp->sclust = ld_clust(fs, e);
    fp->obj_size = ld_dword(e + DIR_FileSize);
    fp->attr = e[DIR_Attr];
    fp->fs = fs;
    fp->id = fs->id;
    fp->flag = mode;
    fp->err = 0;
    fp->fptr = 0;
    fp->clust = 0;
    // An empty new file has its entry written by f_sync or f_close even if nothing is written to
    // it.
    if (created) fp->flag |= FA_MODIFIED;
    if ((mode & FA_SEEKEND) && fp->obj_size > 0) {
        res = seek_cluster(fp, fp->obj_size);
        if (res != FR_OK) {
            // The lock slot is already taken, so a failed seek has to give it back.
            dec_lock(fs, fp->lockid);
            fp->fs = nullptr;
            return res;
        }
        fp->fptr = fp->obj_size;
    }
    return FR_OK;
}

FRESULT f_read(FIL *fp, void *buff, UINT btr, UINT *br) {
    if (br != nullptr) *br = 0;
    if (fp == nullptr || br == nullptr) return FR_INVALID_OBJECT;
    Locked lk;
    FRESULT res = validate(fp->fs, fp->id, lk);
    if (res != FR_OK) return res;
    if (fp->err) return static_cast<FRESULT>(fp->err);
    if (!(fp->flag & FA_READ)) return FR_DENIED;
    FATFS *fs = fp->fs;
    // Past the end there is nothing to read: the call succeeds with *br 0.
    FSIZE_t remain = fp->fptr < fp->obj_size ? fp->obj_size - fp->fptr : 0;
    if (btr > remain) btr = remain;
    BYTE *rbuff = static_cast<BYTE *>(buff);
    while (btr > 0) {
        UINT csect = (fp->fptr / SS) & (fs->csize - 1u);
        if (fp->fptr % SS == 0 && csect == 0) {
            // The first cluster comes from the entry, each further one from the FAT entry of the
            // cluster just finished. Since the request was cut to the file size, a chain that ends
            // here is damaged.
            DWORD clst = fp->fptr == 0 ? fp->sclust : get_fat(fs, fp->clust);
            if (clst == 0xFFFFFFFF) return abort_file(fp, FR_DISK_ERR);
            if (clst < 2 || clst >= fs->n_fatent) return abort_file(fp, FR_INT_ERR);
            fp->clust = clst;
        }
        LBA_t sect = clst2sect(fs, fp->clust);
        if (sect == 0) return abort_file(fp, FR_INT_ERR);
        sect += csect;
        UINT cnt;
        if (fp->fptr % SS == 0 && btr >= SS) {
            UINT cc = btr / SS;
            if (csect + cc > fs->csize) cc = fs->csize - csect;
            if (disk_read(fs->pdrv, rbuff, sect, cc) != RES_OK) return abort_file(fp, FR_DISK_ERR);
            // The direct read took the sector from the disk, but the window may hold a newer
            // version not yet written, so its copy replaces that part of the buffer.
            if (fs->wflag && fs->winsect - sect < cc) memcpy(rbuff + (fs->winsect - sect) * SS, fs->win, SS);
            cnt = cc * SS;
        } else {
            res = move_window(fs, sect);
            if (res != FR_OK) return abort_file(fp, res);
            UINT ofs = fp->fptr % SS;
            cnt = SS - ofs < btr ? SS - ofs : btr;
            memcpy(rbuff, fs->win + ofs, cnt);
        }
        rbuff += cnt;
        btr -= cnt;
        *br += cnt;
        fp->fptr += cnt;
    }
    return FR_OK;
}

FRESULT f_write(FIL *fp, const void *buff, UINT btw, UINT *bw) {
    if (bw != nullptr) *bw = 0;
    if (fp == nullptr || bw == nullptr) return FR_INVALID_OBJECT;
    Locked lk;
    FRESULT res = validate(fp->fs, fp->id, lk);
    if (res != FR_OK) return res;
    if (fp->err) return static_cast<FRESULT>(fp->err);
    if (!(fp->flag & FA_WRITE)) return FR_DENIED;
    if (fp->fptr > fp->obj_size) {
        // A seek past the end left a gap: zeros fill it first.
        FSIZE_t target = fp->fptr;
        // Writing resumes from the old end. fp->clust fits that place, because f_lseek positioned
        // the cluster for the file size, not for the wanted offset.
        fp->fptr = fp->obj_size;
        UINT done = 0;
        res = write_bytes(fp, nullptr, target - fp->obj_size, &done);
        if (res != FR_OK) return abort_file(fp, res);
        // The volume filled up within the gap. None of the caller's bytes were written, so *bw
        // stays 0, and the file keeps the zeros added so far.
        if (fp->fptr < target) return FR_OK; // full
    }
    // The size field holds at most 0xFFFFFFFF. At position 0xFFFFFF00 a write of 0x200 bytes would
    // wrap, so it is cut to 0xFF bytes.
    if (static_cast<FSIZE_t>(fp->fptr + btw) < fp->fptr) btw = 0xFFFFFFFF - fp->fptr;
    res = write_bytes(fp, static_cast<const BYTE *>(buff), btw, bw);
    return res != FR_OK ? abort_file(fp, res) : FR_OK;
}

FRESULT f_sync(FIL *fp) {
    if (fp == nullptr) return FR_INVALID_OBJECT;
    Locked lk;
    FRESULT res = validate(fp->fs, fp->id, lk);
    if (res != FR_OK) return res;
    if (fp->err) return static_cast<FRESULT>(fp->err);
    // A file that was not changed needs no disk access.
    if (!(fp->flag & FA_MODIFIED)) return FR_OK;
    res = sync_entry(fp);
    if (res != FR_OK) return abort_file(fp, res);
    fp->flag &= static_cast<BYTE>(~FA_MODIFIED);
    return FR_OK;
}

FRESULT f_close(FIL *fp) {
    if (fp == nullptr) return FR_INVALID_OBJECT;
    FRESULT res = f_sync(fp);
    // After a disk or structure error the file is still closed, so its lock slot is not held
    // forever. The error is returned at the end.
    if (res != FR_OK && res != FR_DISK_ERR && res != FR_INT_ERR) return res;
    Locked lk;
    FRESULT v = validate(fp->fs, fp->id, lk);
    if (v != FR_OK) return v;
    dec_lock(fp->fs, fp->lockid);
    fp->fs = nullptr;
    return res;
}

FRESULT f_lseek(FIL *fp, FSIZE_t ofs) {
    if (fp == nullptr) return FR_INVALID_OBJECT;
    Locked lk;
    FRESULT res = validate(fp->fs, fp->id, lk);
    if (res != FR_OK) return res;
    if (fp->err) return static_cast<FRESULT>(fp->err);
    // A reader cannot go past the end. A writer can; the size does not change until f_write fills
    // the gap.
    if (ofs > fp->obj_size && !(fp->flag & FA_WRITE)) ofs = fp->obj_size;
    // Runs before fptr changes, because seek_cluster uses the old position to know which cluster
    // fp->clust is.
    res = seek_cluster(fp, ofs < fp->obj_size ? ofs : fp->obj_size);
    if (res != FR_OK) return abort_file(fp, res);
    fp->fptr = ofs;
    return FR_OK;
}

FRESULT f_truncate(FIL *fp) {
    if (fp == nullptr) return FR_INVALID_OBJECT;
    Locked lk;
    FRESULT res = validate(fp->fs, fp->id, lk);
    if (res != FR_OK) return res;
    if (fp->err) return static_cast<FRESULT>(fp->err);
    if (!(fp->flag & FA_WRITE)) return FR_DENIED;
    if (fp->fptr >= fp->obj_size) return FR_OK;
    FATFS *fs = fp->fs;
    // The clusters past the new end are freed once the entry no longer
    // covers them.
    DWORD from = 0, last = 0;
    if (fp->fptr == 0) {
        from = fp->sclust;
        fp->sclust = 0;
    } else {
        // fp->clust holds the last byte kept, so the tail starts with its successor. With
        // 4096-byte clusters and fptr 4096, the first cluster stays and everything from the second
        // goes.
        DWORD nxt = get_fat(fs, fp->clust);
        if (nxt == 0xFFFFFFFF) return abort_file(fp, FR_DISK_ERR);
        if (nxt == 1) return abort_file(fp, FR_INT_ERR);
        if (nxt < fs->n_fatent) {
            from = nxt;
            last = fp->clust;
        }
    }
    fp->obj_size = fp->fptr;
    fp->flag |= FA_MODIFIED;
    // The shorter size is on the disk before the tail is freed; remove_chain then ends the kept
    // chain at last.
    res = sync_entry(fp);
    if (res == FR_OK && from != 0) res = remove_chain(fs, from, last);
    if (res == FR_OK) res = sync_fs(fs);
    return res != FR_OK ? abort_file(fp, res) : FR_OK;
}

FRESULT f_opendir(DIR *dp, const TCHAR *path) {
    if (dp == nullptr) return FR_INVALID_OBJECT;
    dp->fs = nullptr;
    Locked lk;
    FATFS *fs;
    FRESULT res = mount_volume(&path, &fs, 0, lk);
    if (res != FR_OK) return res;
    Lookup lu;
    res = find(fs, path, &lu);
    auto &[d, name, found] = lu;
    // A directory that does not exist is reported as a missing path, also when only the last
    // segment is missing.
    if (res == FR_NO_FILE) return FR_NO_PATH;
    if (res != FR_OK) return res;
    if (!lu.names_dir_itself()) {
        const BYTE *e = dir_entry(&d);
        if (!(e[DIR_Attr] & AM_DIR)) return FR_NO_PATH;
        DWORD cl = ld_clust(fs, e);
        if (clst2sect(fs, cl) == 0) return FR_INT_ERR;
        d.sclust = cl;
    }
    res = dir_sdi(&d, 0);
    if (res != FR_OK) return res;
    // Lets validate recognise the directory as one of this mount. dp is filled last, so a failed
    // call leaves it with fs null.
    d.id = fs->id;
    *dp = d;
    return FR_OK;
}

FRESULT f_readdir(DIR *dp, FILINFO *fno) {
    if (dp == nullptr) return FR_INVALID_OBJECT;
    Locked lk;
    FRESULT res = validate(dp->fs, dp->id, lk);
    if (res != FR_OK) return res;
    // A null fno starts the listing over from the first entry.
    if (fno == nullptr) return dir_sdi(dp, 0);
    for (;;) {
        bool has_lfn = false;
        Found found;
        res = dir_read(dp, &has_lfn, &found);
        // The end is shown by an empty name and not by an error, and stays so on further calls.
        if (res == FR_NO_FILE) {
            fno->fname[0] = 0;
            fno->altname[0] = 0;
            return FR_OK;
        }
        if (res != FR_OK) return res;
        bool dot = dir_entry(dp)[DIR_Name] == '.';
        if (!dot) get_fileinfo(dp->fs, dp, has_lfn, fno);
        // Moves on now, after the entry's data has been copied, so the next call starts at the
        // next entry. Reaching the end here is no error; the next call reports it.
        res = dir_next(dp, false);
        if (res != FR_OK && res != FR_NO_FILE) return res;
        if (!dot) return FR_OK;
    }
}

FRESULT f_closedir(DIR *dp) {
    if (dp == nullptr) return FR_INVALID_OBJECT;
    Locked lk;
    FRESULT res = validate(dp->fs, dp->id, lk);
    if (res != FR_OK) return res;
    dp->fs = nullptr;
    return FR_OK;
}

FRESULT f_stat(const TCHAR *path, FILINFO *fno) {
    Locked lk;
    FATFS *fs;
    FRESULT res = mount_volume(&path, &fs, 0, lk);
    if (res != FR_OK) return res;
    Lookup lu;
    res = find(fs, path, &lu);
    auto &[d, name, found] = lu;
    if (res != FR_OK) return res;
    if (lu.names_dir_itself()) return FR_INVALID_NAME;
    // dir_find's last dir_read left the long name in fs->elfn, and blk_ofs tells whether there was
    // one.
    if (fno != nullptr) get_fileinfo(fs, &d, found.blk_ofs != 0xFFFFFFFF, fno);
    return FR_OK;
}

FRESULT f_unlink(const TCHAR *path) {
    Locked lk;
    FATFS *fs;
    FRESULT res = mount_volume(&path, &fs, FA_WRITE, lk);
    if (res != FR_OK) return res;
    Lookup lu;
    res = find(fs, path, &lu);
    auto &[dj, name, found] = lu;
    if (res != FR_OK) return res;
    if (lu.names_dir_itself()) return FR_INVALID_NAME;
    res = chk_lock(fs, dj.sect, dj.dptr % SS, 2);
    if (res != FR_OK) return res;
    const BYTE *e = dir_entry(&dj);
    BYTE attr = e[DIR_Attr];
    if (attr & AM_RDO) return FR_DENIED;
    // Taken now, because the search for entries below moves the window away.
    DWORD dclst = ld_clust(fs, e);
    if (attr & AM_DIR) {
        if (dclst < 2 || dclst >= fs->n_fatent) return FR_INT_ERR;
        // A directory with any entry besides the dot entries stops the scan with FR_OK and is not
        // deleted; FR_NO_FILE means it is empty.
        res = scan_dir(fs, dclst, [](DIR &d) { return dir_entry(&d)[DIR_Name] != '.'; });
        if (res == FR_OK) return FR_DENIED; // not empty
        if (res != FR_NO_FILE) return res;
    }
    // The entry goes first and is written out, then the chain is freed. Stopping in between costs
    // lost clusters but leaves no name for freed ones.
    res = dir_remove(&dj, found);
    if (res == FR_OK) res = sync_window(fs);
    if (res == FR_OK && dclst != 0) res = remove_chain(fs, dclst, 0);
    if (res == FR_OK) res = sync_fs(fs);
    return res;
}

FRESULT f_mkdir(const TCHAR *path) {
    Locked lk;
    FATFS *fs;
    FRESULT res = mount_volume(&path, &fs, FA_WRITE, lk);
    if (res != FR_OK) return res;
    Lookup lu;
    res = find(fs, path, &lu);
    auto &[dj, name, found] = lu;
    if (res == FR_OK) return lu.names_dir_itself() ? FR_INVALID_NAME : FR_EXIST;
    if (res != FR_NO_FILE) return res;
    // The new directory's cluster is complete before its entry exists.
    DWORD dcl = create_chain(fs, 0);
    if (dcl == 0) return FR_DENIED;
    if (dcl == 1) return FR_INT_ERR;
    if (dcl == 0xFFFFFFFF) return FR_DISK_ERR;
    DWORD tm = get_fattime();
    // Zeros read as the end of the directory, so what the cluster held before cannot show up as
    // entries.
    res = zero_cluster(fs, dcl);
    if (res == FR_OK) res = move_window(fs, clst2sect(fs, dcl));
    if (res == FR_OK) {
        BYTE *e = fs->win;
        memset(e, ' ', 11);
        e[0] = '.';
        e[DIR_Attr] = AM_DIR;
        st_dword(e + DIR_CrtTime, tm);
        st_dword(e + DIR_ModTime, tm);
        st_word(e + DIR_LstAccDate, static_cast<WORD>(tm >> 16));
        st_clust(fs, e, dcl);
        // The second entry starts as a copy of "." and becomes ".." with its second byte; only the
        // cluster differs.
        memcpy(e + 32, e, 32);
        e[33] = '.';
        // sclust is 0 when the parent is the root, also on FAT32, the value FAT uses there.
        st_clust(fs, e + 32, dj.sclust);
        fs->wflag = 1;
        res = sync_window(fs);
    }
    if (res == FR_OK) res = dir_register(&dj, &name);
    if (res == FR_OK) {
        BYTE *e = dir_entry(&dj);
        e[DIR_Attr] = AM_DIR;
        st_dword(e + DIR_CrtTime, tm);
        st_dword(e + DIR_ModTime, tm);
        st_word(e + DIR_LstAccDate, static_cast<WORD>(tm >> 16));
        st_clust(fs, e, dcl);
        fs->wflag = 1;
        res = sync_fs(fs);
    } else {
        // No entry names the new cluster, so it is given back. The original error is returned,
        // whatever comes of this.
        remove_chain(fs, dcl, 0);
        sync_fs(fs);
    }
    return res;
}

FRESULT f_rename(const TCHAR *path_old, const TCHAR *path_new) {
    Locked lk;
    FATFS *fs;
    const TCHAR *pn = path_new;
    if (get_ldnumber(&pn) < 0) return FR_INVALID_DRIVE;
    FRESULT res = mount_volume(&path_old, &fs, FA_WRITE, lk);
    if (res != FR_OK) return res;
    Lookup lo;
    res = find(fs, path_old, &lo);
    auto &[djo, name, fo] = lo;
    if (res != FR_OK) return res;
    if (lo.names_dir_itself()) return FR_INVALID_NAME;
    res = chk_lock(fs, djo.sect, djo.dptr % SS, 2);
    if (res != FR_OK) return res;
    BYTE old[32];
    // The old entry is copied because the second lookup moves the window.
    memcpy(old, dir_entry(&djo), 32);
    LBA_t osect = djo.sect;
    UINT oofs = djo.dptr % SS;
    DWORD ocl = ld_clust(fs, old);

    Lookup ln;
    // Runs after the first lookup on purpose: fs->lfn must hold the new name when dir_register
    // reads it.
    res = find(fs, pn, &ln);
    DIR &djn = ln.dj;
    if (res == FR_OK) {
        if (ln.names_dir_itself()) return FR_INVALID_NAME;
        // Only the object itself may answer to the new name (a change of case).
        if (!(djn.sect == osect && djn.dptr % SS == oofs)) return FR_EXIST;
        res = FR_NO_FILE;
    }
    if (res != FR_NO_FILE) return res;
    if ((old[DIR_Attr] & AM_DIR) && djn.sclust != djo.sclust) {
        // A directory cannot move into itself or below itself.
        DWORD c = djn.sclust;
        // Climbs from the target directory to the root and refuses when it meets the directory
        // being moved, as for "/a" to "/a/b/c". The count ends the walk if damaged ".." entries
        // form a circle.
        for (DWORD n = 0; c != 0; n++) {
            if (c == ocl || n > fs->n_fatent) return FR_INVALID_NAME;
            res = parent_of(fs, c, &c);
            if (res != FR_OK) return res;
        }
    }
    // The old entry still exists at this point, so its place cannot be taken for the new one, and
    // its short name may be used again.
    res = dir_register(&djn, &ln.name, osect, oofs);
    if (res != FR_OK) return res;
    BYTE *e = dir_entry(&djn);
    // Creation time, cluster, size and the other times move over. Bytes 0 to 12 hold the new name,
    // the attribute and the case flags, so the attribute is copied by itself.
    memcpy(e + 13, old + 13, 32 - 13);
    e[DIR_Attr] = old[DIR_Attr];
    if (!(e[DIR_Attr] & AM_DIR)) e[DIR_Attr] |= AM_ARC;
    fs->wflag = 1;
    // A directory that changes its parent has a ".." entry, the second one in its first sector,
    // that still points to the old parent.
    if ((old[DIR_Attr] & AM_DIR) && djn.sclust != djo.sclust && ocl != 0) {
        LBA_t ds = clst2sect(fs, ocl);
        if (ds == 0) return FR_INT_ERR;
        res = move_window(fs, ds);
        if (res != FR_OK) return res;
        BYTE *dd = fs->win + 32;
        if (dd[0] == '.' && dd[1] == '.') {
            st_clust(fs, dd, djn.sclust);
            fs->wflag = 1;
        }
    }
    // The old entries go last: a cut before leaves both names, not neither.
    res = dir_remove(&djo, fo);
    if (res == FR_OK) res = sync_fs(fs);
    return res;
}

FRESULT f_getfree(const TCHAR *path, DWORD *nclst, FATFS **fatfs) {
    Locked lk;
    FATFS *fs;
    FRESULT res = mount_volume(&path, &fs, 0, lk);
    if (res != FR_OK) return res;
    if (fatfs != nullptr) *fatfs = fs;
    // Without a believable count the whole FAT is read once; create_chain and remove_chain keep
    // the result up to date from then on.
    if (!free_known(fs)) {
        DWORD n = 0;
        for (DWORD clst = 2; clst < fs->n_fatent; clst++) {
            DWORD st = get_fat(fs, clst);
            if (st == 0xFFFFFFFF) return FR_DISK_ERR;
            if (st == 1) return FR_INT_ERR;
            if (st == 0) n++;
        }
        fs->free_clst = n;
        // Saves the count with the next sync_fs, but only where load_volume found a valid FSInfo
        // sector.
        if (fs->fs_type == FS_FAT32 && !(fs->fsi_flag & 0x80)) fs->fsi_flag |= 1;
    }
    if (nclst != nullptr) *nclst = fs->free_clst;
    return FR_OK;
}

// ------------------------------------------------------------------ format
FRESULT f_mkfs(const TCHAR *path, const MKFS_PARM *opt, void *work, UINT len) {
    if (get_ldnumber(&path) < 0) return FR_INVALID_DRIVE;
    Locked lk;
    if (!lk.take()) return FR_TIMEOUT;
    if (g_fs != nullptr) g_fs->fs_type = 0; // mounted again at the next access
    BYTE local[SS];
    BYTE *buf = static_cast<BYTE *>(work);
    if (buf == nullptr) {
        buf = local;
        len = SS;
    }
    if (len < SS) return FR_NOT_ENOUGH_CORE;
    UINT bufsect = len / SS;
    // The buffer only makes the zero fill faster, with up to 128 sectors per write; a single
    // sector is enough.
    if (bufsect > 128) bufsect = 128;

    DSTATUS st = disk_initialize(0);
    if (st & STA_NOINIT) return FR_NOT_READY;
    if (st & STA_PROTECT) return FR_WRITE_PROTECTED;
    LBA_t sz_vol = 0;
    if (disk_ioctl(0, GET_SECTOR_COUNT, &sz_vol) != RES_OK) return FR_DISK_ERR;
    WORD ss = SS;
    // A driver that does not answer is taken to use SS-byte sectors; a different answer stops the
    // format.
    if (disk_ioctl(0, GET_SECTOR_SIZE, &ss) == RES_OK && ss != SS) return FR_MKFS_ABORTED;
    if (sz_vol < 128) return FR_MKFS_ABORTED;

    BYTE fmt = opt != nullptr && (opt->fmt & FM_ANY) ? opt->fmt & (FM_FAT | FM_FAT32) : (FM_FAT | FM_FAT32);
    if (fmt == 0) return FR_MKFS_ABORTED; // exFAT only
    UINT n_fats = opt != nullptr && opt->n_fat != 0 ? opt->n_fat : 2;
    if (n_fats > 2) return FR_INVALID_PARAMETER;
    UINT n_root = opt != nullptr && opt->n_root != 0 ? opt->n_root : 512;
    // Entries must fill whole sectors, 16 to a sector.
    if (n_root % 16 != 0 || n_root > 0x8000) return FR_INVALID_PARAMETER;
    DWORD au = opt != nullptr ? opt->au_size : 0;
    UINT au_sect = 0;
    if (au != 0) {
        if (au % SS != 0 || (au & (au - 1)) != 0 || au / SS > 128) return FR_INVALID_PARAMETER;
        au_sect = au / SS;
    }
    // A small volume keeps a smaller root directory.
    if (opt == nullptr || opt->n_root == 0) {
        // Halves the root until it takes at most an eighth of the disk. With 128 sectors the limit
        // is 16, so 512 entries (32 sectors) become 256.
        while (n_root > 16 && n_root / 16 > sz_vol / 8)
            n_root /= 2;
    }

    // Choose the type and the cluster size; the cluster count must lie in
    // the type's range, or the volume would be read as another type.
    BYTE type = 0;
    UINT csize = 0;
    DWORD fsz = 0, rsv = 0, n_clst = 0, root_sect = 0;
    // The FAT's size depends on the cluster count and the other way round, so it starts at one
    // sector and grows until it suffices. FAT16 on 32768 sectors with 1-sector clusters, two FATs
    // and 512 root entries: 1 sector needs 128; with 128, 32479 clusters need 127, which fits.
    auto layout = [&](BYTE t, UINT cs) -> bool {
        rsv = t == FS_FAT32 ? 32 : 1;
        root_sect = t == FS_FAT32 ? 0 : n_root / 16;
        fsz = 1;
        for (int i = 0; i < 64; i++) {
            if (rsv + n_fats * static_cast<QWORD>(fsz) + root_sect + cs > sz_vol) return false;
            DWORD data = sz_vol - rsv - n_fats * fsz - root_sect;
            DWORD nc = data / cs;
            QWORD bytes = t == FS_FAT32   ? (nc + 2ull) * 4
                          : t == FS_FAT16 ? (nc + 2ull) * 2
                                          : ((nc + 2ull) * 3 + 1) / 2;
            DWORD need = static_cast<DWORD>((bytes + SS - 1) / SS);
            if (need <= fsz) {
                n_clst = nc;
                return true;
            }
            fsz = need;
        }
        return false;
    };
    auto in_range = [&](BYTE t) {
        if (t == FS_FAT12) return n_clst >= 1 && n_clst <= 4084;
        if (t == FS_FAT16) return n_clst >= 4085 && n_clst <= 65524;
        return n_clst >= 65525 && n_clst <= 0x0FFFFFF5;
    };
    // With both types allowed, FAT32 is taken from 131072 sectors, which is 64 MiB.
    bool want32 = (fmt & FM_FAT32) && (!(fmt & FM_FAT) || sz_vol >= 131072);
    if (want32) {
        UINT cs = au_sect;
        if (cs == 0) {
            cs = sz_vol < 532480     ? 1
                 : sz_vol < 16777216 ? 8
                 : sz_vol < 33554432 ? 16
                 : sz_vol < 67108864 ? 32
                                     : 64;
        }
        // A smaller cluster gives more of them, so the size is halved until FAT32's minimum count
        // is reached. A size the caller asked for is tried once and not changed.
        for (; cs >= 1; cs /= 2) {
            if (layout(FS_FAT32, cs) && in_range(FS_FAT32)) {
                type = FS_FAT32;
                csize = cs;
                break;
            }
            if (au_sect != 0) break;
        }
        if (type == 0 && !(fmt & FM_FAT)) return FR_MKFS_ABORTED;
    }
    if (type == 0) {
        if (!(fmt & FM_FAT)) return FR_MKFS_ABORTED;
        // Clusters double until FAT16 can number them all. The first size that gets below its
        // upper limit decides between FAT16 and FAT12.
        for (UINT cs = au_sect != 0 ? au_sect : 1; cs <= 128; cs *= 2) {
            if (!layout(FS_FAT16, cs)) return FR_MKFS_ABORTED;
            if (n_clst <= 65524) {
                if (n_clst >= 4085) {
                    type = FS_FAT16;
                } else {
                    // FAT12 entries are smaller, so the layout is worked out again with a shorter
                    // FAT.
                    if (!layout(FS_FAT12, cs)) return FR_MKFS_ABORTED;
                    // A smaller FAT gives more clusters; stay below FAT16's range.
                    while (n_clst > 4084) {
                        fsz++;
                        n_clst = (sz_vol - rsv - n_fats * fsz - root_sect) / cs;
                    }
                    type = FS_FAT12;
                }
                csize = cs;
                break;
            }
            if (au_sect != 0) break;
        }
        if (type == 0 || !in_range(type)) return FR_MKFS_ABORTED;
    }
    if (type == FS_FAT32 && (fmt & FM_FAT32) == 0) return FR_MKFS_ABORTED;
    // Sectors left over after the last whole cluster are not part of the volume.
    DWORD tot = rsv + n_fats * fsz + root_sect + n_clst * csize;

    auto write_zeros = [&](LBA_t from, DWORD count) -> FRESULT {
        memset(buf, 0, bufsect * SS);
        while (count > 0) {
            UINT n = count < bufsect ? count : bufsect;
            if (disk_write(0, buf, from, n) != RES_OK) return FR_DISK_ERR;
            from += n;
            count -= n;
        }
        return FR_OK;
    };
    // Everything but the boot sector first: a cut before the end leaves a
    // disk that does not mount, not a half-made volume.
    FRESULT res = write_zeros(0, rsv + n_fats * fsz + root_sect + (type == FS_FAT32 ? csize : 0));
    if (res != FR_OK) return res;
    for (UINT i = 0; i < n_fats; i++) {
        // The first two FAT entries belong to no cluster. They hold the media byte 0xF8, filled up
        // with ones, and an end mark.
        memset(buf, 0, SS);
        if (type == FS_FAT12) {
            st_dword(buf, 0x00FFFFF8);
        } else if (type == FS_FAT16) {
            st_dword(buf, 0xFFFFFFF8);
        } else {
            st_dword(buf, 0x0FFFFFF8);
            st_dword(buf + 4, 0x0FFFFFFF);
            st_dword(buf + 8, 0x0FFFFFFF); // root directory
        }
        if (disk_write(0, buf, rsv + i * fsz, 1) != RES_OK) return FR_DISK_ERR;
    }
    DWORD vsn = get_fattime();
    if (type == FS_FAT32) {
        memset(buf, 0, SS);
        st_dword(buf + FSI_LeadSig, 0x41615252);
        st_dword(buf + FSI_StrucSig, 0x61417272);
        // One cluster is in use already, the root directory's cluster 2. The hint 2 makes the
        // first search start at 3.
        st_dword(buf + FSI_Free_Count, n_clst - 1);
        st_dword(buf + FSI_Nxt_Free, 2);
        st_dword(buf + FSI_TrailSig, 0xAA550000);
        // Sector 7 goes with the backup boot sector at 6, as sector 1 goes with sector 0.
        if (disk_write(0, buf, 1, 1) != RES_OK || disk_write(0, buf, 7, 1) != RES_OK) return FR_DISK_ERR;
    }
    memset(buf, 0, SS);
    buf[BS_JmpBoot] = 0xEB;
    buf[BS_JmpBoot + 1] = type == FS_FAT32 ? 0x58 : 0x3C;
    buf[BS_JmpBoot + 2] = 0x90;
    memcpy(buf + BS_OEMName, "MSWIN4.1", 8);
    st_word(buf + BPB_BytsPerSec, SS);
    buf[BPB_SecPerClus] = static_cast<BYTE>(csize);
    st_word(buf + BPB_RsvdSecCnt, static_cast<WORD>(rsv));
    buf[BPB_NumFATs] = static_cast<BYTE>(n_fats);
    st_word(buf + BPB_RootEntCnt, static_cast<WORD>(type == FS_FAT32 ? 0 : n_root));
    // The 16-bit total holds at most 65535. The unused one of the two fields stays 0, which is how
    // load_volume knows to read the other.
    if (tot < 0x10000 && type != FS_FAT32) {
        st_word(buf + BPB_TotSec16, static_cast<WORD>(tot));
    } else {
        st_dword(buf + BPB_TotSec32, tot);
    }
    buf[BPB_Media] = 0xF8;
    st_word(buf + BPB_SecPerTrk, 63);
    st_word(buf + BPB_NumHeads, 255);
    st_dword(buf + BPB_HiddSec, 0);
    if (type == FS_FAT32) {
        st_dword(buf + BPB_FATSz32, fsz);
        st_dword(buf + BPB_RootClus32, 2);
        st_word(buf + BPB_FSInfo32, 1);
        st_word(buf + BPB_BkBootSec32, 6);
        buf[BS_DrvNum32] = 0x80;
        buf[BS_BootSig32] = 0x29;
        // The format time serves as the serial number.
        st_dword(buf + BS_VolID32, vsn);
        memcpy(buf + BS_VolLab32, "NO NAME    ", 11);
        memcpy(buf + BS_FilSysType32, "FAT32   ", 8);
    } else {
        st_word(buf + BPB_FATSz16, static_cast<WORD>(fsz));
        buf[BS_DrvNum] = 0x80;
        buf[BS_BootSig] = 0x29;
        st_dword(buf + BS_VolID, vsn);
        memcpy(buf + BS_VolLab, "NO NAME    ", 11);
        memcpy(buf + BS_FilSysType, type == FS_FAT12 ? "FAT12   " : "FAT16   ", 8);
    }
    st_word(buf + BS_55AA, 0xAA55);
    if (type == FS_FAT32 && disk_write(0, buf, 6, 1) != RES_OK) return FR_DISK_ERR;
    // Sector 0 was zeroed at the start and gets its content last, after the backup copy, so the
    // volume can be recognised only from here on.
    if (disk_write(0, buf, 0, 1) != RES_OK) return FR_DISK_ERR;
    return disk_ioctl(0, CTRL_SYNC, nullptr) == RES_OK ? FR_OK : FR_DISK_ERR;
}

} // extern "C"
