// "make_key" and "encrypt_bin": key files made from a pass phrase, and
// firmware images encrypted in place with the key such a file holds.
#include "keyfile.h"

#include <chrono>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

// ---------------------------------------------------------------------------
// Replacing a file safely
// ---------------------------------------------------------------------------
static bool RemoveFile(const std::string &path) {
#ifdef _WIN32
    return _wremove(OS_ConvertPath(path.c_str()).c_str()) == 0;
#else
    return remove(OS_ConvertPath(path.c_str()).c_str()) == 0;
#endif
}

// Both branches replace an existing target. On Windows that takes MOVEFILE_REPLACE_EXISTING, since
// a plain move fails when the target exists; POSIX rename replaces it by itself.
static bool MoveOver(const std::string &from, const std::string &to) {
#ifdef _WIN32
    return MoveFileExW(OS_ConvertPath(from.c_str()).c_str(), OS_ConvertPath(to.c_str()).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
    return rename(OS_ConvertPath(from.c_str()).c_str(), OS_ConvertPath(to.c_str()).c_str()) == 0;
#endif
}

// The temporary name only adds a suffix to the target path, so both share a directory and the
// final move needs no copy between volumes. Opening with "wb" truncates a ".tmp" left by an
// earlier run.
bool SafeFile_Open(SafeFile *out, const char *path) {
    out->target = path;
    out->temp = out->target + ".tmp";
    out->file = OS_FOpen(out->temp.c_str(), "wb");
    return out->file != nullptr;
}

bool SafeFile_Write(SafeFile *out, const void *data, size_t len) {
    return out->file && (len == 0 || fwrite(data, 1, len, out->file) == len);
}

bool SafeFile_Commit(SafeFile *out) {
    if (!out->file) return false;
    // Buffered bytes may reach the disk only at the flush or the close, so an error can first show
    // up here, after every SafeFile_Write returned true.
    bool ok = fflush(out->file) == 0 && !ferror(out->file);
    // fclose stands before "&& ok" so that the file is closed even when the flush failed.
    ok = fclose(out->file) == 0 && ok;
    // A null file marks the output as finished, which turns a later SafeFile_Abort into a no-op.
    // The commands rely on this when they abort after a failed commit. The move also has to come
    // after the close, because Windows refuses to move a file that stdio still holds open.
    out->file = nullptr;
    if (ok) ok = MoveOver(out->temp, out->target);
    if (!ok) RemoveFile(out->temp);
    return ok;
}

void SafeFile_Abort(SafeFile *out) {
    if (!out->file) return;
    fclose(out->file);
    out->file = nullptr;
    RemoveFile(out->temp);
}

// ---------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------
int32_t Key_FromPhrase(const FlashpadSecrets &s, const uint8_t *phrase, size_t len, uint8_t iv[16],
                       uint8_t key[16]) {
    // The steps form a chain: the key is derived from the finished iv, not from the phrase
    // directly, so iv must be written first. The same phrase and k1 give the same pair every time.
    // On -1, iv may already be filled.
    uint8_t digest[16];
    Crypto_MD5(phrase, len, digest);
    if (Crypto_AES_ECB(true, s.k1, 128, digest, iv) != 0) return -1;
    Crypto_MD5(iv, 16, digest);
    return Crypto_AES_ECB(true, s.k1, 128, digest, key);
}

int32_t Key_MakeText(const FlashpadSecrets &s, const uint8_t *phrase, size_t len, uint64_t tick_ms,
                     uint64_t salt, char text[kKeyTextSize + 1]) {
    uint8_t value[4][16]; // image IV, filler, image key, filler
    if (Key_FromPhrase(s, phrase, len, value[0], value[2]) != 0) return -1;
    uint8_t seed[16];
    Put_U64LE(seed, tick_ms);
    Put_U64LE(seed + 8, salt);
    // The second filler is the MD5 of the first, so both change whenever the tick or the salt
    // does.
    Crypto_MD5(seed, sizeof(seed), value[1]);
    Crypto_MD5(value[1], 16, value[3]);
    uint8_t blob[kKeyBlobSize], cipher[kKeyBlobSize];
    // Interleaves the four values bytewise: blob starts with IV[0], filler[0], key[0], second
    // filler[0], and key byte 5 lands at 4 * 5 + 2 = 22. Filler thus sits in the first cipher
    // block, and CBC chaining carries its change through the rest of the text.
    for (int i = 0; i < 16; i++) {
        for (int j = 0; j < 4; j++)
            blob[4 * i + j] = value[j][i];
    }
    if (Crypto_AES_CBC(true, s.k2, 256, s.iv2, blob, sizeof(blob), cipher) != 0) return -1;
    Hex_Encode(cipher, sizeof(cipher), text);
    text[kKeyTextSize] = 0;
    return 0;
}

// Applying this twice restores the unit. Each pass stops at 8 because going on to 16 would swap
// every pair back.
static void ReverseHalves(uint8_t unit[kImageUnit]) {
    for (int h = 0; h < 2; h++) {
        uint8_t *p = unit + 16 * h;
        for (int i = 0; i < 8; i++) {
            uint8_t t = p[i];
            p[i] = p[15 - i];
            p[15 - i] = t;
        }
    }
}

int32_t Image_EncryptUnits(uint8_t *data, uint32_t data_len, uint32_t start, uint64_t end,
                           const uint8_t key[16], const uint8_t iv[16]) {
    // A unit that begins before end is encrypted whole, even past end: start 32, end 100 and
    // data_len 128 cover the units at 32, 64 and 96. With data_len 120 the unit at 96 does not fit
    // and stays plain. The 64-bit offset keeps the additions from wrapping near 4 GiB.
    for (uint64_t off = start; off < end && off + kImageUnit <= data_len; off += kImageUnit) {
        uint8_t unit[kImageUnit];
        memcpy(unit, data + off, kImageUnit);
        ReverseHalves(unit);
        // A failure here leaves earlier units already encrypted in data, so the caller must
        // discard the buffer.
        if (Crypto_AES_CBC(true, key, 128, iv, unit, kImageUnit, data + off) != 0) return -1;
        ReverseHalves(data + off);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------
int EncryptKey(int argc, char **argv) {
    // Only missing arguments give exit code -1; later failures print a report line and still
    // return 0.
    if (argc < 4) {
        FP_REPORT("operation error:param error");
        return -1;
    }
    const uint64_t tick = OS_GetTickMS();
    FlashpadSecrets secrets;
    if (Secrets_Load(&secrets) != 0) {
        FP_REPORT("operation error:key setting error");
        return 0;
    }
    // The tick alone can repeat within a millisecond; the clock's finer count
    // keeps two key files apart anyway.
    const uint64_t salt = uint64_t(std::chrono::high_resolution_clock::now().time_since_epoch().count());
    char text[kKeyTextSize + 1];
    const char *phrase = argv[3];
    if (Key_MakeText(secrets, reinterpret_cast<const uint8_t *>(phrase), strlen(phrase), tick, salt, text) !=
        0) {
        FP_REPORT("operation error:encrypt error");
        return 0;
    }
    SafeFile out;
    if (!SafeFile_Open(&out, argv[2])) {
        FP_REPORT("operation error:open file error");
        return 0;
    }
    // Only the 128 characters are written, without the terminator.
    if (!SafeFile_Write(&out, text, kKeyTextSize) || !SafeFile_Commit(&out)) {
        SafeFile_Abort(&out);
        FP_REPORT("operation error:write file error");
    }
    return 0;
}

int EncryptBin(int argc, char **argv) {
    if (argc < 4) {
        FP_REPORT("operation error:param error");
        return -1;
    }
    // Any other mode, including text that is not a number, only reports the sizes and leaves the
    // file alone.
    const bool encrypt = Arg_Dec(argv[3]) == 1;
    if (encrypt && argc < 7) {
        FP_REPORT("operation error:param error");
        return -1;
    }
    // The bases differ: "100" means 256 as the start but 100 as the length.
    const uint32_t start = argc > 5 ? Arg_Hex(argv[5]) : 0;
    const uint32_t length = argc > 6 ? Arg_Dec(argv[6]) : 0;
    // Units are encrypted in place from the start: one that began inside a
    // unit would straddle two of the boot loader's, leaving bytes it cannot
    // recover.
    if (encrypt && start % kImageUnit != 0) {
        FP_REPORT("operation error:start offset not a multiple of 32");
        return 0;
    }
    uint8_t iv[16], key[16];
    if (encrypt) {
        FlashpadSecrets secrets;
        if (Secrets_Load(&secrets) != 0) {
            FP_REPORT("operation error:key setting error");
            return 0;
        }
        // A key that is not 128 hex characters is refused rather than ignored:
        // the image must not be left plain when encryption was asked for.
        if (Key_Decode(secrets, argv[4], iv, key) != 0) {
            FP_REPORT("operation error:key error");
            return 0;
        }
    }
    FP_REPORT("Encrypt mode:%u", encrypt ? 1u : 0u);

    const char *path = argv[2];
    FILE *probe = OS_FOpen(path, "rb");
    if (!probe) {
        FP_REPORT("operation error:open file error");
        return 0;
    }
    fseek(probe, 0, SEEK_END);
    const long file_size = ftell(probe);
    fclose(probe);
    ByteBuffer image{};
    if (file_size < 0 || OS_ReadFile(path, &image, kImageUnit, 0xFF) != FP_OK) {
        FP_REPORT("operation error:read file error");
        return 0;
    }
    FP_REPORT("param,%u,%u,%u,%u", unsigned(file_size), unsigned(image.length), unsigned(start),
              unsigned(length));
    if (!encrypt) {
        Buffer_Free(&image);
        return 0;
    }
    if (image.length == 0) {
        FP_REPORT("operation error:empty file");
        Buffer_Free(&image);
        return 0;
    }

    // Length 0 means up to the end of the image. Otherwise the sum is taken in 64 bits so that a
    // large start plus length cannot wrap to a small end.
    const uint64_t end = length == 0 ? image.length : uint64_t(start) + length;
    bool ok = Image_EncryptUnits(image.data, image.length, start, end, key, iv) == 0;
    if (!ok) FP_REPORT("operation error:encrypt error");
    // A nonzero start is at least 32 here, so bytes 24 to 31 lie before the encrypted range and
    // overwriting them damages no ciphertext.
    if (ok && start != 0) {
        // Written in plain so the boot loader can find the region.
        Put_U32LE(image.data + kHeaderRegionStart, start);
        // The argument is stored as given, so a region running to the end of the image is recorded
        // with length 0.
        Put_U32LE(image.data + kHeaderRegionLength, length);
    }
    // The file is replaced only after every unit succeeded, so an encryption error leaves the
    // original on disk.
    if (ok) {
        SafeFile out;
        if (!SafeFile_Open(&out, path) || !SafeFile_Write(&out, image.data, image.length) ||
            !SafeFile_Commit(&out)) {
            SafeFile_Abort(&out);
            FP_REPORT("operation error:write file error");
        }
    }
    Buffer_Free(&image);
    return 0;
}
