// The two chip services beside the crypto backend: random bytes from the
// hardware generator and the calendar conversion for certificate dates.
#include <string.h>

#include "bsp_common.h"
#include "core_rng.h"
#include "vexo_crypto.h"
#include "vexo_log.h"

#define VEXO_LOG_TAG "crypto"

extern "C" {

// 128 bits per read; a final partial piece takes the first bytes of one more.
int vexo_crypto_trng(char *buff, size_t len) {
    uint32_t words[4];
    for (size_t off = 0; off < len; off += sizeof words) {
        if (RNG_GetData(words) != 0) {
            // Numbers from a generator under attack never reach a caller.
            memset(buff, 0, len);
            memset(words, 0, sizeof words);
            VLOGE("random generator failed");
            return -1;
        }
        size_t n = len - off < sizeof words ? len - off : sizeof words;
        memcpy(buff + off, words, n);
    }
    memset(words, 0, sizeof words);
    return 0;
}

struct tm *vexo_crypto_gmtime_r(const time_t *tt, struct tm *tm_buf) {
    if (tt == nullptr || tm_buf == nullptr || *tt < 0) return nullptr;
    Date_UserDataStruct date;
    Time_UserDataStruct time;
    Tamp2UTC(static_cast<uint64_t>(*tt), &date, &time, 0);
    memset(tm_buf, 0, sizeof *tm_buf);
    tm_buf->tm_year = date.Year - 1900;
    tm_buf->tm_mon = date.Mon - 1;
    tm_buf->tm_mday = date.Day;
    tm_buf->tm_hour = time.Hour;
    tm_buf->tm_min = time.Min;
    tm_buf->tm_sec = time.Sec;
    return tm_buf;
}

} // extern "C"
