// The GNSS state libgnss keeps: the last valid RMC, the last sentence of each
// other kind, satellites in view and GSA sets, and the C-side operations that
// feed it from a UART or from text.
#pragma once

#include <stdint.h>

#include "minmea.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VEXO_GNSS_RAW_LEN 84
#define VEXO_GNSS_GSV_SETS 5
#define VEXO_GNSS_GSA_SLOTS 6
#define VEXO_GNSS_RECV_BUFF 2048
#define VEXO_GNSS_LINE_BUFF 120

enum {
    GNSS_STATE_INIT = 0,
    GNSS_STATE_FIXED = 1,
    GNSS_STATE_LOSE = 2,
    GNSS_STATE_OPEN = 3,
    GNSS_STATE_CLOSE = 4,
};

typedef struct vexo_libgnss {
    uint32_t fix_at_ticks; // uptime (ms) of the last valid RMC; 0 while not fixed
    struct minmea_sentence_rmc frame_rmc;
    char gga[VEXO_GNSS_RAW_LEN];
    char gll[VEXO_GNSS_RAW_LEN];
    char gst[VEXO_GNSS_RAW_LEN];
    char vtg[VEXO_GNSS_RAW_LEN];
    char zda[VEXO_GNSS_RAW_LEN];
    struct minmea_sentence_gsv frame_gsv_gp[VEXO_GNSS_GSV_SETS];
    struct minmea_sentence_gsv frame_gsv_gb[VEXO_GNSS_GSV_SETS];
    struct minmea_sentence_gsa frame_gsa[VEXO_GNSS_GSA_SLOTS];
    struct minmea_sentence_txt txt;
    uint8_t debug;
    uint8_t rtc_auto;
} vexo_libgnss_t;

typedef struct vexo_libgnss_tmp {
    struct minmea_sentence_rmc rmc;
    struct minmea_sentence_gsv gsv;
    struct minmea_sentence_gsa gsa;
} vexo_libgnss_tmp_t;

extern vexo_libgnss_t *libgnss_gnss;
extern vexo_libgnss_tmp_t *libgnss_gnsstmp;
extern char *libgnss_recvbuff;
extern int libgnss_route_uart_id;
extern int gnss_debug;
extern int gnss_raw_cb;

// 0, or -1 without memory (logged; neither record then exists). With clear,
// both records are zeroed.
int vexo_libgnss_init(int clear);
int vexo_libgnss_parse_data(const char *data, size_t len);
int vexo_libgnss_parse_nmea(const char *line);
int vexo_libgnss_uart_recv_cb(int uart_id);
void vexo_libgnss_state_onchanged(int state);

#ifdef __cplusplus
}
#endif
