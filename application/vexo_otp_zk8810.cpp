// The runtime's OTP on the zk8810: zone z starts at OTP byte z * 1024.
#include <stdint.h>
#include <string.h>

#include "core_otp.h"
#include "zk8810.h"
#include "vexo_otp.h"

namespace {

bool prvZoneOk(int zone) {
    return zone >= 0 && zone <= VEXO_OTP_ZONE_MAX;
}

} // namespace

extern "C" {

int vexo_otp_read(int zone, char *buff, size_t offset, size_t len) {
    if (!prvZoneOk(zone)) return -1;
    size_t addr = static_cast<size_t>(zone) * VEXO_OTP_ZONE_BYTES + offset;
    if (addr < offset || addr > UINT32_MAX || len > UINT32_MAX) return -1;
    if (OTP_Read(static_cast<uint32_t>(addr), reinterpret_cast<uint8_t *>(buff),
                 static_cast<uint32_t>(len)) != 0)
        return -1;
    return static_cast<int>(len);
}

// The block programs whole words, copied in small chunks to keep the stack
// small; a failed word (locked OTP, a bit that cannot go back) is reported.
int vexo_otp_write(int zone, const char *buff, size_t offset, size_t len) {
    if (!prvZoneOk(zone)) return -1;
    size_t addr = static_cast<size_t>(zone) * VEXO_OTP_ZONE_BYTES + offset;
    size_t words = len / 4;
    // Checked whole up front: a chunk refused half way would leave a part written.
    if (addr < offset || (addr & 3u) || addr > OTP_SIZE || words > (OTP_SIZE - addr) / 4)
        return -ERROR_PARAM_INVALID;
    uint32_t chunk[32];
    for (size_t done = 0; done < words;) {
        size_t n = words - done < 32 ? words - done : 32;
        memcpy(chunk, buff + done * 4, n * 4);
        int32_t ret = OTP_Write(static_cast<uint32_t>(addr + done * 4), chunk, static_cast<uint32_t>(n));
        if (ret != 0) return ret;
        done += n;
    }
    return 0;
}

int vexo_otp_erase(int, size_t) {
    return 0;
}

int vexo_otp_lock(int) {
    OTP_Lock();
    return 0;
}

} // extern "C"
