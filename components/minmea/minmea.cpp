// Our NMEA parser. A sentence is checked, split at commas into fields (the
// checksum and line end cut off) and each record read field by field; a
// record parse fails on a field that is present but malformed.
#include "minmea.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

namespace {

// A sentence with more fields than this is rejected as a whole by split. The longest record read
// here, GSV with four satellites, uses fields 0 to 19.
constexpr int kMaxFields = 40;
// The largest value an int_least32_t surely holds, so a parsed number can also be negated without
// overflow.
constexpr int64_t kValueLimit = 0x7FFFFFFF;
// Longer than the standard's 82 characters is accepted up to what a line
// assembler holds; fields that do not fit are cut where they are kept.
constexpr size_t kLineMax = 120;

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The fields of a checked sentence; field 0 is the address ("GPRMC").
struct Fields {
    char buf[128];
    const char *f[kMaxFields];
    int n = 0;

    // Turns "$GPGLL,1,,3*hh" into "GPGLL", "1", "" and "3" by overwriting each comma with a
    // terminator. Neighbouring commas give an empty field, so later fields keep their index. The
    // checksum is not tested here.
    bool split(const char *sentence) {
        size_t len = strcspn(sentence, "*\r\n");
        // A lone "$" fails. The text without "$" must leave one byte of buf for the terminator.
        if (sentence[0] != '$' || len < 2 || len - 1 >= sizeof buf) return false;
        memcpy(buf, sentence + 1, len - 1);
        buf[len - 1] = 0;
        n = 0;
        char *p = buf;
        for (;;) {
            if (n == kMaxFields) return false;
            f[n++] = p;
            char *comma = strchr(p, ',');
            if (!comma) break;
            *comma = 0;
            p = comma + 1;
        }
        return true;
    }
    // Fields past the end read as empty, so a sentence cut short parses as if its last fields were
    // blank, and unset entries of f are never reached.
    const char *at(int i) const { return i < n ? f[i] : ""; }
};

bool Empty(const char *s) {
    return *s == 0;
}

// An empty field succeeds with empty_value, which lets a caller tell a missing number from a zero.
// On failure out is left as it was.
bool ParseInt(const char *s, int *out, int empty_value = 0) {
    if (Empty(s)) {
        *out = empty_value;
        return true;
    }
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    // Trailing characters such as the "x" in "12x" fail. The range lies well inside long, so a
    // number that strtol clamps on overflow is refused too.
    if (*end || v < -100000000 || v > 100000000) return false;
    *out = static_cast<int>(v);
    return true;
}

// Digits with an optional sign and point; decimals beyond what 31 bits hold
// are dropped.
bool ParseFloat(const char *s, minmea_float *out) {
    out->value = 0;
    out->scale = 0;
    if (Empty(s)) return true;
    bool neg = false;
    if (*s == '-' || *s == '+') neg = *s++ == '-';
    // "3.14" ends as value 314 and scale 100. The scale starts at 1, so a sent "0" becomes {0, 1}
    // and stays distinct from an empty field's {0, 0}.
    int64_t value = 0, scale = 1;
    bool point = false, digits = false, full = false;
    for (; *s; s++) {
        if (*s == '.') {
            if (point) return false;
            point = true;
            continue;
        }
        if (!isdigit(static_cast<unsigned char>(*s))) return false;
        digits = true;
        // Once a decimal has been dropped, all later ones must go too. In "2.1474836481" the 8
        // before the last digit does not fit but the final 1 would, and taking it would give
        // 2.147483641. The digits are still checked for being digits.
        if (full) continue;
        int64_t next = value * 10 + (*s - '0');
        if (next > kValueLimit || (point && scale * 10 > kValueLimit)) {
            if (!point) return false; // the integer part itself does not fit
            full = true;
            continue;
        }
        value = next;
        if (point) scale *= 10;
    }
    // A sign or a point without a digit is malformed.
    if (!digits) return false;
    out->value = static_cast<int_least32_t>(neg ? -value : value);
    out->scale = static_cast<int_least32_t>(scale);
    return true;
}

// A coordinate and its hemisphere letter.
bool ParseCoord(const char *v, const char *hemi, minmea_float *out, char neg_letter, char pos_letter) {
    if (!ParseFloat(v, out)) return false;
    // Without a number the hemisphere letter is not looked at, and the result stays {0, 0}.
    if (Empty(v)) return true;
    // The letter carries the sign: "4807.038" with 'S' becomes value -4807038, scale 1000. A
    // missing letter counts as the positive side, while a letter from the wrong pair fails the
    // record.
    if (hemi[0] == neg_letter)
        out->value = -out->value;
    else if (hemi[0] != pos_letter && hemi[0] != 0)
        return false;
    return true;
}

// Reads hhmmss with an optional fraction. Ranges are not checked, so hour 99 passes here and is
// refused only by minmea_getdatetime.
bool ParseTime(const char *s, minmea_time *t) {
    t->hours = t->minutes = t->seconds = t->microseconds = -1;
    if (Empty(s)) return true;
    // The loop stops at the first character that is not a digit, the terminator included, so a
    // short field is not read past its end.
    for (int i = 0; i < 6; i++)
        if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
    t->hours = (s[0] - '0') * 10 + (s[1] - '0');
    t->minutes = (s[2] - '0') * 10 + (s[3] - '0');
    t->seconds = (s[4] - '0') * 10 + (s[5] - '0');
    t->microseconds = 0;
    if (s[6] == '.') {
        // Each decimal weighs a tenth of the one before: ".25" gives 200000 + 50000 = 250000
        // microseconds. From the seventh decimal on the weight is 0 and digits add nothing.
        int scale = 100000;
        for (const char *p = s + 7; *p; p++) {
            if (!isdigit(static_cast<unsigned char>(*p))) return false;
            t->microseconds += (*p - '0') * scale;
            scale /= 10;
        }
    } else if (s[6]) {
        return false;
    }
    return true;
}

// Reads ddmmyy, so "230394" gives day 23, month 3, year 94. Only the form is checked; the ranges
// are left to minmea_getdatetime.
bool ParseDate(const char *s, minmea_date *d) {
    d->day = d->month = d->year = -1;
    if (Empty(s)) return true;
    if (strlen(s) != 6) return false;
    for (int i = 0; i < 6; i++)
        if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
    d->day = (s[0] - '0') * 10 + (s[1] - '0');
    d->month = (s[2] - '0') * 10 + (s[3] - '0');
    d->year = (s[4] - '0') * 10 + (s[5] - '0');
    return true;
}

// An empty field gives the terminator, so a missing letter is stored as 0.
char Char(const char *s) {
    return s[0];
}

// The first two characters name the talker and are skipped, so GPRMC and GNRMC are both "RMC". The
// length is tested first because memcmp reads three characters from the third on.
bool Type(const Fields &F, const char *type) {
    const char *a = F.at(0);
    return strlen(a) == 5 && memcmp(a + 2, type, 3) == 0;
}

} // namespace

extern "C" {

bool minmea_check(const char *sentence, bool strict) {
    if (!sentence || sentence[0] != '$') return false;
    // The checksum is the XOR of the characters between "$" and "*", neither of them included.
    uint8_t sum = 0;
    const char *p = sentence + 1;
    size_t len = 1;
    for (; *p && *p != '*' && *p != '\r' && *p != '\n'; p++, len++) {
        if (*p < 0x20 || *p > 0x7E) return false;
        sum ^= static_cast<uint8_t>(*p);
    }
    // len counts the "$" but not the checksum. An accepted sentence therefore fits the buffer in
    // Fields.
    if (len > kLineMax) return false;
    if (*p == '*') {
        int hi = Hex(p[1]), lo = Hex(p[2]);
        if (hi < 0 || lo < 0 || (hi << 4 | lo) != sum) return false;
        p += 3;
    } else if (strict) {
        return false;
    }
    // After the checksum only line end characters may follow, so two sentences run together fail.
    while (*p == '\r' || *p == '\n')
        p++;
    return *p == 0;
}

enum minmea_sentence_id minmea_sentence_id(const char *sentence, bool strict) {
    if (!minmea_check(sentence, strict)) return MINMEA_INVALID;
    Fields F;
    // An address that is not five characters long is reported as invalid, not as unknown.
    if (!F.split(sentence) || strlen(F.at(0)) != 5) return MINMEA_INVALID;
    static const struct {
        const char *type;
        enum minmea_sentence_id id;
    } kTypes[] = {{"GBS", MINMEA_SENTENCE_GBS}, {"GGA", MINMEA_SENTENCE_GGA}, {"GLL", MINMEA_SENTENCE_GLL},
                  {"GSA", MINMEA_SENTENCE_GSA}, {"GST", MINMEA_SENTENCE_GST}, {"GSV", MINMEA_SENTENCE_GSV},
                  {"RMC", MINMEA_SENTENCE_RMC}, {"VTG", MINMEA_SENTENCE_VTG}, {"ZDA", MINMEA_SENTENCE_ZDA},
                  {"TXT", MINMEA_SENTENCE_TXT}};
    for (const auto &t : kTypes)
        if (Type(F, t.type)) return t.id;
    return MINMEA_UNKNOWN;
}

// Like the other record parsers it does not verify the checksum; a caller that needs this runs
// minmea_check or minmea_sentence_id first.
bool minmea_parse_rmc(struct minmea_sentence_rmc *r, const char *sentence) {
    Fields F;
    if (!F.split(sentence) || !Type(F, "RMC")) return false;
    // Clearing comes after the type test, so a sentence of another type leaves the caller's record
    // alone. A failure further down leaves it partly filled, and callers must then not use it.
    memset(r, 0, sizeof *r);
    char status = Char(F.at(2));
    if (status != 'A' && status != 'V') return false;
    r->valid = status == 'A';
    if (!ParseTime(F.at(1), &r->time) || !ParseCoord(F.at(3), F.at(4), &r->latitude, 'S', 'N') ||
        !ParseCoord(F.at(5), F.at(6), &r->longitude, 'W', 'E') || !ParseFloat(F.at(7), &r->speed) ||
        !ParseFloat(F.at(8), &r->course) || !ParseDate(F.at(9), &r->date) ||
        !ParseCoord(F.at(10), F.at(11), &r->variation, 'W', 'E'))
        return false;
    return true;
}

bool minmea_parse_gga(struct minmea_sentence_gga *g, const char *sentence) {
    Fields F;
    if (!F.split(sentence) || !Type(F, "GGA")) return false;
    memset(g, 0, sizeof *g);
    // Fields 10 and 12 are unit letters, which is why the numbers skip from 9 to 11 and 13. With
    // no fix the empty position fields still parse, and fix_quality tells the two cases apart.
    if (!ParseTime(F.at(1), &g->time) || !ParseCoord(F.at(2), F.at(3), &g->latitude, 'S', 'N') ||
        !ParseCoord(F.at(4), F.at(5), &g->longitude, 'W', 'E') || !ParseInt(F.at(6), &g->fix_quality) ||
        !ParseInt(F.at(7), &g->satellites_tracked) || !ParseFloat(F.at(8), &g->hdop) ||
        !ParseFloat(F.at(9), &g->altitude) || !ParseFloat(F.at(11), &g->height) ||
        !ParseFloat(F.at(13), &g->dgps_age))
        return false;
    g->altitude_units = Char(F.at(10));
    g->height_units = Char(F.at(12));
    return true;
}

bool minmea_parse_gll(struct minmea_sentence_gll *g, const char *sentence) {
    Fields F;
    if (!F.split(sentence) || !Type(F, "GLL")) return false;
    memset(g, 0, sizeof *g);
    if (!ParseCoord(F.at(1), F.at(2), &g->latitude, 'S', 'N') ||
        !ParseCoord(F.at(3), F.at(4), &g->longitude, 'W', 'E') || !ParseTime(F.at(5), &g->time))
        return false;
    g->status = Char(F.at(6));
    // Stays 0 when the sentence ends before a mode field.
    g->mode = Char(F.at(7));
    return true;
}

bool minmea_parse_gsa(struct minmea_sentence_gsa *g, const char *sentence) {
    Fields F;
    if (!F.split(sentence) || !Type(F, "GSA")) return false;
    memset(g, 0, sizeof *g);
    g->mode = Char(F.at(1));
    if (!ParseInt(F.at(2), &g->fix_type)) return false;
    // Twelve satellite fields, 3 to 14, are always stepped over, used or not, because the three
    // dilution values sit at fixed places behind them. An empty one is stored as 0.
    for (int i = 0; i < 12; i++)
        if (!ParseInt(F.at(3 + i), &g->sats[i])) return false;
    return ParseFloat(F.at(15), &g->pdop) && ParseFloat(F.at(16), &g->hdop) && ParseFloat(F.at(17), &g->vdop);
}

bool minmea_parse_gst(struct minmea_sentence_gst *g, const char *sentence) {
    Fields F;
    if (!F.split(sentence) || !Type(F, "GST")) return false;
    memset(g, 0, sizeof *g);
    // Listed in the order of the sentence's fields 2 to 8; the loop below relies on this order.
    minmea_float *v[] = {
        &g->rms_deviation,           &g->semi_major_deviation,     &g->semi_minor_deviation,
        &g->semi_major_orientation,  &g->latitude_error_deviation, &g->longitude_error_deviation,
        &g->altitude_error_deviation};
    if (!ParseTime(F.at(1), &g->time)) return false;
    for (int i = 0; i < 7; i++)
        if (!ParseFloat(F.at(2 + i), v[i])) return false;
    return true;
}

bool minmea_parse_gsv(struct minmea_sentence_gsv *g, const char *sentence) {
    Fields F;
    if (!F.split(sentence) || !Type(F, "GSV")) return false;
    memset(g, 0, sizeof *g);
    if (!ParseInt(F.at(1), &g->total_msgs) || !ParseInt(F.at(2), &g->msg_nr) ||
        !ParseInt(F.at(3), &g->total_sats))
        return false;
    // Each satellite takes four fields from field 4 on, so the third one (i = 2) reads 12 to 15.
    // Missing ones become zeros, and an empty signal strength also reads as 0.
    for (int i = 0; i < 4; i++) {
        minmea_sat_info &s = g->sats[i];
        if (!ParseInt(F.at(4 + i * 4), &s.nr) || !ParseInt(F.at(5 + i * 4), &s.elevation) ||
            !ParseInt(F.at(6 + i * 4), &s.azimuth) || !ParseInt(F.at(7 + i * 4), &s.snr))
            return false;
    }
    return true;
}

bool minmea_parse_vtg(struct minmea_sentence_vtg *v, const char *sentence) {
    Fields F;
    if (!F.split(sentence) || !Type(F, "VTG")) return false;
    memset(v, 0, sizeof *v);
    // "course,T,course,M,knots,N,kph,K[,mode]"; the old form lacks the letters.
    if (Char(F.at(2)) == 'T') {
        if (!ParseFloat(F.at(1), &v->true_track_degrees) ||
            !ParseFloat(F.at(3), &v->magnetic_track_degrees) || !ParseFloat(F.at(5), &v->speed_knots) ||
            !ParseFloat(F.at(7), &v->speed_kph))
            return false;
        // A sentence without the mode field leaves this 0, as the old form does.
        v->faa_mode = Char(F.at(9));
        return true;
    }
    return ParseFloat(F.at(1), &v->true_track_degrees) && ParseFloat(F.at(2), &v->magnetic_track_degrees) &&
           ParseFloat(F.at(3), &v->speed_knots) && ParseFloat(F.at(4), &v->speed_kph);
}

bool minmea_parse_zda(struct minmea_sentence_zda *z, const char *sentence) {
    Fields F;
    if (!F.split(sentence) || !Type(F, "ZDA")) return false;
    memset(z, 0, sizeof *z);
    // Empty date parts become -1, the mark minmea_getdatetime takes for a missing year; empty zone
    // offsets simply count as 0.
    return ParseTime(F.at(1), &z->time) && ParseInt(F.at(2), &z->date.day, -1) &&
           ParseInt(F.at(3), &z->date.month, -1) && ParseInt(F.at(4), &z->date.year, -1) &&
           ParseInt(F.at(5), &z->hour_offset) && ParseInt(F.at(6), &z->minute_offset);
}

bool minmea_parse_txt(struct minmea_sentence_txt *t, const char *sentence) {
    Fields F;
    if (!F.split(sentence) || !Type(F, "TXT")) return false;
    // The text may itself hold commas: it is everything after the fourth.
    const char *p = sentence;
    // Works on the original sentence, since split has cut its own copy at the commas. With fewer
    // than four commas p ends at the terminator and the text is empty.
    for (int commas = 0; *p && commas < 4; p++)
        if (*p == ',') commas++;
    size_t len = strcspn(p, "*\r\n");
    if (len > sizeof t->txt - 1) len = sizeof t->txt - 1;
    memcpy(t->txt, p, len);
    t->txt[len] = 0;
    return true;
}

int minmea_getdatetime(struct tm *tm, const struct minmea_date *date, const struct minmea_time *time_) {
    if (date->year == -1 || time_->hours == -1) return -1;
    // Second 60 is let through for a leap second. The day is only held to 1-31, so 31 February
    // passes.
    if (date->month < 1 || date->month > 12 || date->day < 1 || date->day > 31 || time_->hours > 23 ||
        time_->minutes < 0 || time_->minutes > 59 || time_->seconds < 0 || time_->seconds > 60)
        return -1;
    memset(tm, 0, sizeof *tm);
    int year = date->year;
    // Two-digit years pivot at 80: 24 becomes 2024 and 94 becomes 1994. A four-digit year from ZDA
    // is kept.
    if (year < 80)
        year += 2000;
    else if (year < 1900)
        year += 1900;
    // Standard calls such as mktime expect years since 1900 here, so a caller has to subtract
    // first.
    tm->tm_year = year;
    tm->tm_mon = date->month - 1;
    tm->tm_mday = date->day;
    tm->tm_hour = time_->hours;
    tm->tm_min = time_->minutes;
    tm->tm_sec = time_->seconds;
    return 0;
}

// A float holds about seven significant digits, so a longer value is rounded.
float minmea_tofloat(const struct minmea_float *f) {
    return f->scale ? static_cast<float>(f->value) / static_cast<float>(f->scale) : 0.0f;
}

double minmea_tocoord_double(const struct minmea_float *f) {
    // The bound keeps scale * 100 below within 32 bits: 21474836 * 100 = 2147483600.
    if (f->scale == 0 || f->scale > 21474836 || f->scale < -21474836) return 0.0;
    // 4807.038 arrives as 4807038 / 1000. One degree is then 100000 units, giving 48 degrees and a
    // rest of 7038, and 7038 / 60000 = 0.1173 makes 48.1173. For south and west, division
    // truncates toward zero, so both parts are negative and add up to -48.1173.
    int_least32_t per_degree = f->scale * 100;
    int_least32_t degrees = f->value / per_degree;
    int_least32_t minutes = f->value % per_degree;
    return degrees + static_cast<double>(minutes) / (60.0 * f->scale);
}

float minmea_tocoord(const struct minmea_float *f) {
    return static_cast<float>(minmea_tocoord_double(f));
}

} // extern "C"
