// NMEA 0183 sentence parsing: sentence identification with checksums and
// records of RMC, GGA, GLL, GSA, GST, GSV, VTG, ZDA and TXT. A number is a
// minmea_float {value, scale}: value / scale (coordinates are ddmm.mmmm,
// negative south and west); an empty field is {0, 0}, an empty date or time
// is -1 throughout.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MINMEA_MAX_SENTENCE_LENGTH 80

enum minmea_sentence_id {
    MINMEA_INVALID = -1,
    MINMEA_UNKNOWN = 0,
    MINMEA_SENTENCE_GBS,
    MINMEA_SENTENCE_GGA,
    MINMEA_SENTENCE_GLL,
    MINMEA_SENTENCE_GSA,
    MINMEA_SENTENCE_GST,
    MINMEA_SENTENCE_GSV,
    MINMEA_SENTENCE_RMC,
    MINMEA_SENTENCE_VTG,
    MINMEA_SENTENCE_ZDA,
    MINMEA_SENTENCE_TXT,
};

struct minmea_float {
    int_least32_t value;
    int_least32_t scale;
};

struct minmea_date {
    int day;
    int month;
    int year; // two digits as sent
};

struct minmea_time {
    int hours;
    int minutes;
    int seconds;
    int microseconds;
};

struct minmea_sentence_rmc {
    struct minmea_time time;
    bool valid;
    struct minmea_float latitude;
    struct minmea_float longitude;
    struct minmea_float speed;
    struct minmea_float course;
    struct minmea_date date;
    struct minmea_float variation;
};

struct minmea_sentence_gga {
    struct minmea_time time;
    struct minmea_float latitude;
    struct minmea_float longitude;
    int fix_quality;
    int satellites_tracked;
    struct minmea_float hdop;
    struct minmea_float altitude;
    char altitude_units;
    struct minmea_float height;
    char height_units;
    struct minmea_float dgps_age;
};

struct minmea_sentence_gll {
    struct minmea_float latitude;
    struct minmea_float longitude;
    struct minmea_time time;
    char status;
    char mode;
};

struct minmea_sentence_gst {
    struct minmea_time time;
    struct minmea_float rms_deviation;
    struct minmea_float semi_major_deviation;
    struct minmea_float semi_minor_deviation;
    struct minmea_float semi_major_orientation;
    struct minmea_float latitude_error_deviation;
    struct minmea_float longitude_error_deviation;
    struct minmea_float altitude_error_deviation;
};

struct minmea_sentence_gsa {
    char mode;
    int fix_type;
    int sats[12];
    struct minmea_float pdop;
    struct minmea_float hdop;
    struct minmea_float vdop;
};

struct minmea_sat_info {
    int nr;
    int elevation;
    int azimuth;
    int snr;
};

struct minmea_sentence_gsv {
    int total_msgs;
    int msg_nr;
    int total_sats;
    struct minmea_sat_info sats[4];
};

struct minmea_sentence_vtg {
    struct minmea_float true_track_degrees;
    struct minmea_float magnetic_track_degrees;
    struct minmea_float speed_knots;
    struct minmea_float speed_kph;
    char faa_mode;
};

struct minmea_sentence_zda {
    struct minmea_time time;
    struct minmea_date date; // four-digit year
    int hour_offset;
    int minute_offset;
};

struct minmea_sentence_txt {
    int count;
    int index;
    char txt[80];
};

// True when the sentence is well formed: "$", printable characters, and a
// checksum "*HH" that matches (required when strict); a line end may follow.
bool minmea_check(const char *sentence, bool strict);
// The type, MINMEA_UNKNOWN for others, MINMEA_INVALID when the check fails
// or the type is missing.
enum minmea_sentence_id minmea_sentence_id(const char *sentence, bool strict);

bool minmea_parse_rmc(struct minmea_sentence_rmc *frame, const char *sentence);
bool minmea_parse_gga(struct minmea_sentence_gga *frame, const char *sentence);
bool minmea_parse_gll(struct minmea_sentence_gll *frame, const char *sentence);
bool minmea_parse_gsa(struct minmea_sentence_gsa *frame, const char *sentence);
bool minmea_parse_gst(struct minmea_sentence_gst *frame, const char *sentence);
bool minmea_parse_gsv(struct minmea_sentence_gsv *frame, const char *sentence);
bool minmea_parse_vtg(struct minmea_sentence_vtg *frame, const char *sentence);
bool minmea_parse_zda(struct minmea_sentence_zda *frame, const char *sentence);
// Type, three skipped fields, then the text (cut to 79 characters).
bool minmea_parse_txt(struct minmea_sentence_txt *frame, const char *sentence);

// 0 with the full year in tm_year and the month from 0 in tm_mon; -1 when the
// year or the hour is missing or a field is out of its range.
int minmea_getdatetime(struct tm *tm, const struct minmea_date *date, const struct minmea_time *time_);
// 0 when the scale is 0.
float minmea_tofloat(const struct minmea_float *f);
// ddmm.mmmm to decimal degrees; 0 when the scale is 0 or outside +-21,474,836.
float minmea_tocoord(const struct minmea_float *f);
// As minmea_tocoord in double precision.
double minmea_tocoord_double(const struct minmea_float *f);

#ifdef __cplusplus
}
#endif
