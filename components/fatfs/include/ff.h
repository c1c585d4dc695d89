// Our FAT12/16/32 file system: one volume on drive 0, the long-name (VFAT)
// extension with UTF-8 names at the API and UTF-16 names on disk, 512-byte
// sectors, the volume's disk reached through the disk interface (diskio.h).
// Result codes, open modes and the call surface are those the disk glue, the
// VFS driver and the fatfs library rely on.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned int UINT;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint64_t QWORD;
typedef uint16_t WCHAR;
typedef char TCHAR;
typedef DWORD LBA_t;
typedef DWORD FSIZE_t;

#define FF_MAX_SS 512
#define FF_LFN_BUF 255
#define FF_SFN_BUF 12
// Files open at once on the volume (the VFS has 16 descriptors).
#define FF_FS_LOCK 16

typedef enum {
    FR_OK = 0,
    FR_DISK_ERR,            // the disk reported an error
    FR_INT_ERR,             // the volume's structures are inconsistent
    FR_NOT_READY,           // the disk is not ready
    FR_NO_FILE,             // no such file
    FR_NO_PATH,             // no such directory on the way
    FR_INVALID_NAME,        // the name is not valid
    FR_DENIED,              // refused (full, read-only, not empty, ...)
    FR_EXIST,               // the name is taken
    FR_INVALID_OBJECT,      // the file or directory object is not valid
    FR_WRITE_PROTECTED,     // the disk is write-protected
    FR_INVALID_DRIVE,       // no such drive
    FR_NOT_ENABLED,         // no volume registered on the drive
    FR_NO_FILESYSTEM,       // no FAT volume on the disk
    FR_MKFS_ABORTED,        // format refused (volume too small or bad parameters)
    FR_TIMEOUT,             // the volume lock was not obtained in time
    FR_LOCKED,              // the file is open and the operation needs it closed
    FR_NOT_ENOUGH_CORE,     // work area too small
    FR_TOO_MANY_OPEN_FILES, // the open-file table is full
    FR_INVALID_PARAMETER,   // a parameter is not valid
} FRESULT;

// Open modes (f_open).
#define FA_READ 0x01
#define FA_WRITE 0x02
#define FA_OPEN_EXISTING 0x00
#define FA_CREATE_NEW 0x04
#define FA_CREATE_ALWAYS 0x08
#define FA_OPEN_ALWAYS 0x10
#define FA_OPEN_APPEND 0x30

// Attributes.
#define AM_RDO 0x01
#define AM_HID 0x02
#define AM_SYS 0x04
#define AM_VOL 0x08
#define AM_LFN 0x0F
#define AM_DIR 0x10
#define AM_ARC 0x20

// Format selectors (f_mkfs); exFAT is never chosen here.
#define FM_FAT 0x01
#define FM_FAT32 0x02
#define FM_EXFAT 0x04
#define FM_ANY 0x07
#define FM_SFD 0x08

// fs_type
#define FS_FAT12 1
#define FS_FAT16 2
#define FS_FAT32 3

struct ff_lock_entry {
    LBA_t sect; // the directory entry of the open file
    UINT ofs;
    WORD ctr; // 0 free, 0x100 open for writing, else readers
};

typedef struct {
    BYTE fs_type; // 0: not mounted
    BYTE pdrv;
    BYTE n_fats;
    BYTE wflag;    // the window holds unwritten changes
    BYTE fsi_flag; // bit 0: FSInfo to be written; bit 7: no FSInfo
    WORD id;       // mount generation; objects of an older one are invalid
    WORD n_rootdir;
    WORD csize;      // sectors per cluster
    DWORD last_clst; // where the next free-cluster search starts
    DWORD free_clst; // 0xFFFFFFFF: not known
    DWORD n_fatent;  // clusters + 2
    DWORD fsize;     // sectors per FAT
    LBA_t volbase;
    LBA_t fatbase;
    LBA_t dirbase; // FAT12/16: root sector; FAT32: root cluster
    LBA_t database;
    LBA_t fsi_sect;
    LBA_t winsect;
    struct ff_lock_entry locks[FF_FS_LOCK];
    WCHAR lfn[FF_LFN_BUF + 1];  // the name being looked for or created
    WCHAR elfn[FF_LFN_BUF + 1]; // the long name of the entry being read
    BYTE win[FF_MAX_SS];
} FATFS;

typedef struct {
    FATFS *fs;
    WORD id;
    BYTE attr;
    BYTE flag; // open mode bits; 0x40 modified
    BYTE err;  // the error that aborted the file, else 0
    BYTE lockid;
    FSIZE_t fptr;
    FSIZE_t obj_size;
    DWORD sclust;
    DWORD clust; // cluster of byte fptr - 1 (0 while fptr is 0)
    LBA_t dir_sect;
    UINT dir_ofs;
} FIL;

typedef struct {
    FATFS *fs;
    WORD id;
    DWORD sclust; // 0: the root directory
    DWORD clust;
    LBA_t sect;
    DWORD dptr; // byte offset of the current entry
} DIR;

typedef struct {
    FSIZE_t fsize;
    WORD fdate;
    WORD ftime;
    BYTE fattrib;
    TCHAR altname[FF_SFN_BUF * 2 + 1]; // UTF-8 of the short name
    // UTF-8: up to 255 UTF-16 units, at most 3 bytes each
    TCHAR fname[FF_LFN_BUF * 3 + 1];
} FILINFO;

typedef struct {
    BYTE fmt;      // FM_* (0: FM_ANY)
    BYTE n_fat;    // 1 or 2 (0: 2)
    UINT align;    // not used
    UINT n_root;   // root entries on FAT12/16 (0: 512)
    DWORD au_size; // cluster size in bytes (0: by volume size)
} MKFS_PARM;

// Registers fs on the drive named by path ("", "/" or "0:"); opt 1 mounts at
// once and returns the result, opt 0 mounts at the first access. A null fs
// unregisters the drive.
FRESULT f_mount(FATFS *fs, const TCHAR *path, BYTE opt);
FRESULT f_mkfs(const TCHAR *path, const MKFS_PARM *opt, void *work, UINT len);
FRESULT f_getfree(const TCHAR *path, DWORD *nclst, FATFS **fatfs);

FRESULT f_open(FIL *fp, const TCHAR *path, BYTE mode);
FRESULT f_close(FIL *fp);
FRESULT f_read(FIL *fp, void *buff, UINT btr, UINT *br);
// A full volume gives FR_OK with *bw short.
FRESULT f_write(FIL *fp, const void *buff, UINT btw, UINT *bw);
// Past the end: read-only files stop at the size; writable ones keep the
// position, and the next write fills the gap with zeros.
FRESULT f_lseek(FIL *fp, FSIZE_t ofs);
// Cuts the file at the position.
FRESULT f_truncate(FIL *fp);
FRESULT f_sync(FIL *fp);

FRESULT f_opendir(DIR *dp, const TCHAR *path);
// The next entry ("." and ".." are skipped); fname[0] == 0 at the end. A null
// fno rewinds.
FRESULT f_readdir(DIR *dp, FILINFO *fno);
FRESULT f_closedir(DIR *dp);

FRESULT f_stat(const TCHAR *path, FILINFO *fno);
// Files, and directories that are empty.
FRESULT f_unlink(const TCHAR *path);
// The new name must not exist (a change of case only is allowed).
FRESULT f_rename(const TCHAR *path_old, const TCHAR *path_new);
FRESULT f_mkdir(const TCHAR *path);

#define f_eof(fp) ((int)((fp)->fptr >= (fp)->obj_size))
#define f_error(fp) ((fp)->err)
#define f_tell(fp) ((fp)->fptr)
#define f_size(fp) ((fp)->obj_size)
#define f_rewind(fp) f_lseek((fp), 0)
#define f_rewinddir(dp) f_readdir((dp), 0)

// Provided by the disk glue: a FAT time stamp of now, and the volume lock
// (1 on success).
DWORD get_fattime(void);
int ff_mutex_create(int vol);
void ff_mutex_delete(int vol);
int ff_mutex_take(int vol);
void ff_mutex_give(int vol);

#ifdef __cplusplus
}
#endif
