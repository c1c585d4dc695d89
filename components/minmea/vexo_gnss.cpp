// The GNSS state machine: lines assembled from UART chunks, each sentence
// identified and taken over, fix changes published as GNSS_STATE, and the
// RTC set from valid RMC sentences when asked.
#include <string.h>

#include "vexo_gnss.h"
#include "vexo_mcu.h"
#include "vexo_mem.h"
#include "vexo_msgbus.h"
#include "vexo_rtc.h"
#include "vexo_uart.h"

#define VEXO_LOG_TAG "gnss"
#include "vexo_log.h"

extern "C" void vexo_libgnss_on_rawdata(const char *data, size_t len);

// Both records are created together by vexo_libgnss_init, so testing this pointer answers for
// libgnss_gnsstmp as well.
vexo_libgnss_t *libgnss_gnss;
vexo_libgnss_tmp_t *libgnss_gnsstmp;
// Has to hold VEXO_GNSS_RECV_BUFF bytes; while it is null the UART callback reads nothing.
char *libgnss_recvbuff;
// Received bytes are copied to this UART only when the id is above 0.
int libgnss_route_uart_id = -1;
int gnss_debug;
int gnss_raw_cb;

namespace {

constexpr uint32_t kRtcResetMs = 600000;

// The unfinished line survives between calls, so a sentence may arrive in several chunks. There is
// one buffer for all callers: chunks from two sources would mix into one line.
char nmea_tmp_buff[VEXO_GNSS_LINE_BUFF];
size_t nmea_tmp_len;

uint32_t prvUptimeMs() {
    // The cut to 32 bits wraps after about 49.7 days; unsigned subtraction still gives the right
    // distance across one wrap.
    uint32_t ms = static_cast<uint32_t>(vexo_mcu_tick64_ms());
    return ms ? ms : 1; // 0 means "not fixed"
}

// A raw sentence kept in its field: cut to fit, line end dropped.
void prvKeep(char *field, const char *line) {
    size_t len = strcspn(line, "\r\n");
    if (len > VEXO_GNSS_RAW_LEN - 1) len = VEXO_GNSS_RAW_LEN - 1;
    memcpy(field, line, len);
    field[len] = 0;
}

// Runs with the message on top of the Lua stack and calls sys_pub("GNSS_STATE", name, uptime).
int prvStateHandler(lua_State *L, void *) {
    auto *msg = static_cast<rtos_msg_t *>(lua_touserdata(L, -1));
    if (!msg) return 0;
    // Indexed by the GNSS_STATE_ values, so the order must follow that enum. The first entry
    // stands for INIT, which is not published.
    static const char *const kNames[] = {"", "FIXED", "LOSE", "OPEN", "CLOSE"};
    if (msg->arg1 < 1 || msg->arg1 > 4) return 0;
    if (lua_getglobal(L, "sys_pub") != LUA_TFUNCTION) {
        // Takes the value that is not a function off the stack again.
        lua_pop(L, 1);
        return 0;
    }
    lua_pushliteral(L, "GNSS_STATE");
    lua_pushstring(L, kNames[msg->arg1]);
    // The uptime travelled in a signed int; the cast restores values above 0x7FFFFFFF.
    lua_pushinteger(L, static_cast<uint32_t>(msg->arg2));
    lua_call(L, 3, 0);
    return 0;
}

void prvSetRtc(const minmea_sentence_rmc &rmc) {
    struct tm tm;
    // An RMC without a usable date or time leaves the RTC as it is.
    if (minmea_getdatetime(&tm, &rmc.date, &rmc.time) != 0) return;
    // The RTC counts years from its base year.
    tm.tm_year -= Base_year;
    vexo_log_log(VEXO_LOG_INFO, VEXO_LOG_TAG, "Auto-Set RTC by GNSS RMC");
    vexo_rtc_set(&tm);
}

void prvRmc(const char *line) {
    vexo_libgnss_t *g = libgnss_gnss;
    minmea_sentence_rmc &r = libgnss_gnsstmp->rmc;
    // Parsing goes into the temporary record first, so a malformed sentence cannot damage the last
    // good fix.
    if (!minmea_parse_rmc(&r, line)) return;
    // Each well-formed RMC, valid or not, starts a new round of GSA sentences; prvGsa fills the
    // emptied slots until the next one.
    memset(g->frame_gsa, 0, sizeof g->frame_gsa);
    if (r.valid) {
        uint32_t now = prvUptimeMs();
        bool was_fixed = g->fix_at_ticks != 0;
        // Stored before the state change is announced, so whoever reacts to FIXED finds the new
        // position.
        g->frame_rmc = r;
        if (g->rtc_auto && (!was_fixed || now - g->fix_at_ticks > kRtcResetMs)) prvSetRtc(r);
        if (!was_fixed) {
            vexo_log_log(VEXO_LOG_INFO, VEXO_LOG_TAG, "Fixed %d %d", static_cast<int>(r.latitude.value),
                         static_cast<int>(r.longitude.value));
            vexo_libgnss_state_onchanged(GNSS_STATE_FIXED);
        }
        g->fix_at_ticks = now;
        return;
    }
    // LOSE is announced only on the step from fixed to not fixed; further invalid sentences stay
    // quiet.
    if (g->fix_at_ticks && g->frame_rmc.valid) {
        vexo_log_log(VEXO_LOG_INFO, VEXO_LOG_TAG, "Lose");
        vexo_libgnss_state_onchanged(GNSS_STATE_LOSE);
    }
    // The position of the last fix is kept on purpose of the remaining fields: only validity, date
    // and time are replaced, so the clock goes on while the place stays known.
    g->fix_at_ticks = 0;
    g->frame_rmc.valid = false;
    g->frame_rmc.date = r.date;
    g->frame_rmc.time = r.time;
}

void prvGsv(const char *line) {
    minmea_sentence_gsv &s = libgnss_gnsstmp->gsv;
    if (!minmea_parse_gsv(&s, line)) return;
    minmea_sentence_gsv *set = nullptr;
    // Only these two talkers have a set; satellites from others are parsed and then dropped.
    if (strncmp(line, "$GPGSV", 6) == 0)
        set = libgnss_gnss->frame_gsv_gp;
    else if (strncmp(line, "$GBGSV", 6) == 0)
        set = libgnss_gnss->frame_gsv_gb;
    if (!set || s.msg_nr < 1 || s.msg_nr > VEXO_GNSS_GSV_SETS) return;
    // Message 1 opens a new list. Without clearing, a list that shrinks from four messages to two
    // would keep the old third and fourth.
    if (s.msg_nr == 1) memset(set, 0, sizeof(minmea_sentence_gsv) * VEXO_GNSS_GSV_SETS);
    set[s.msg_nr - 1] = s;
}

void prvGsa(const char *line) {
    minmea_sentence_gsa &s = libgnss_gnsstmp->gsa;
    if (!minmea_parse_gsa(&s, line)) return;
    for (minmea_sentence_gsa &slot : libgnss_gnss->frame_gsa) {
        // A mode of 0 marks a free slot. When all are taken, further sentences are dropped until
        // an RMC clears them.
        if (slot.mode == 0) {
            slot = s;
            return;
        }
    }
}

} // namespace

extern "C" {

int vexo_libgnss_init(int clear) {
    if (!libgnss_gnss) {
        auto *g = static_cast<vexo_libgnss_t *>(vexo_heap_malloc(sizeof(vexo_libgnss_t)));
        auto *t = static_cast<vexo_libgnss_tmp_t *>(vexo_heap_malloc(sizeof(vexo_libgnss_tmp_t)));
        if (!g || !t) {
            vexo_heap_free(g);
            vexo_heap_free(t);
            vexo_log_log(VEXO_LOG_WARN, VEXO_LOG_TAG, "out of memory for libgnss data parse");
            return -1;
        }
        memset(g, 0, sizeof *g);
        memset(t, 0, sizeof *t);
        // The globals are set only after both allocations succeeded and were zeroed, so no
        // half-made pair is ever visible.
        libgnss_gnss = g;
        libgnss_gnsstmp = t;
    }
    if (clear) {
        memset(libgnss_gnss, 0, sizeof *libgnss_gnss);
        memset(libgnss_gnsstmp, 0, sizeof *libgnss_gnsstmp);
    }
    return 0;
}

// The change goes through the message bus, and prvStateHandler later publishes it in Lua with the
// uptime taken here.
void vexo_libgnss_state_onchanged(int state) {
    rtos_msg_t msg{prvStateHandler, nullptr, state, static_cast<int>(prvUptimeMs())};
    vexo_msgbus_put(&msg, 0);
}

int vexo_libgnss_parse_nmea(const char *line) {
    if (!libgnss_gnss && vexo_libgnss_init(0) != 0) return -1;
    vexo_libgnss_t *g = libgnss_gnss;
    // Not strict: a sentence without a checksum is accepted, but one that is present must match. A
    // result of 0 means the type was handled, even if its record then failed to parse.
    switch (minmea_sentence_id(line, false)) {
    case MINMEA_SENTENCE_RMC:
        prvRmc(line);
        break;
    case MINMEA_SENTENCE_GGA:
        prvKeep(g->gga, line);
        break;
    case MINMEA_SENTENCE_GLL:
        prvKeep(g->gll, line);
        break;
    case MINMEA_SENTENCE_GST:
        prvKeep(g->gst, line);
        break;
    case MINMEA_SENTENCE_VTG:
        prvKeep(g->vtg, line);
        break;
    case MINMEA_SENTENCE_ZDA:
        prvKeep(g->zda, line);
        break;
    case MINMEA_SENTENCE_GSA:
        prvGsa(line);
        break;
    case MINMEA_SENTENCE_GSV:
        prvGsv(line);
        break;
    case MINMEA_SENTENCE_TXT:
        memset(g->txt.txt, 0, sizeof g->txt.txt);
        minmea_parse_txt(&g->txt, line);
        break;
    default:
        return -1; // invalid, unknown, GBS
    }
    return 0;
}

int vexo_libgnss_parse_data(const char *data, size_t len) {
    for (size_t i = 0; i < len; i++) {
        char c = data[i];
        if (c == '\n') {
            // The length stays at 119 or less, so the terminator fits. A carriage return before
            // the newline remains in the line, and minmea_check accepts it there.
            nmea_tmp_buff[nmea_tmp_len] = 0;
            vexo_libgnss_parse_nmea(nmea_tmp_buff);
            nmea_tmp_len = 0;
            continue;
        }
        // An over-long line starts again at the front: its start is lost.
        if (nmea_tmp_len >= VEXO_GNSS_LINE_BUFF - 1) nmea_tmp_len = 0;
        nmea_tmp_buff[nmea_tmp_len++] = c;
    }
    return 0;
}

int vexo_libgnss_uart_recv_cb(int uart_id) {
    if (!libgnss_recvbuff) return 0;
    for (;;) {
        // One byte is held back for the terminator written below. The loop goes on until the UART
        // has no more data or reports an error.
        int n = vexo_uart_read(uart_id, libgnss_recvbuff, VEXO_GNSS_RECV_BUFF - 1);
        if (n < 1 || n > VEXO_GNSS_RECV_BUFF - 1) break;
        if (libgnss_route_uart_id > 0) vexo_uart_write(libgnss_route_uart_id, libgnss_recvbuff, n);
        // Raw bytes are passed on before any parsing, and also when the GNSS records do not exist.
        vexo_libgnss_on_rawdata(libgnss_recvbuff, static_cast<size_t>(n));
        libgnss_recvbuff[n] = 0;
        if (libgnss_gnss) {
            if (gnss_debug) vexo_log_log(VEXO_LOG_DEBUG, VEXO_LOG_TAG, ">> %s", libgnss_recvbuff);
            vexo_libgnss_parse_data(libgnss_recvbuff, static_cast<size_t>(n));
        }
    }
    return 0;
}

} // extern "C"
