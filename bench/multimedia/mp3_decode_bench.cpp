// MP3 decode speed as a multiple of real time (wall time): a 30-second
// 44.1 kHz stereo file made by sox and lame, decoded frame by frame through
// the decoder port as the codec library does, and by mpg123 itself in the
// same run. One line per figure.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <time.h>

#include <string>
#include <vector>

#include "mp3_decode_port.h"

// The board heap, as the host's.
extern "C" void *vexo_heap_malloc(size_t len) {
    return malloc(len ? len : 1);
}
extern "C" void vexo_heap_free(void *ptr) {
    free(ptr);
}

namespace {

constexpr double kSeconds = 30.0;
constexpr int kRounds = 5;

double Now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

std::vector<uint8_t> Read(const std::string &path) {
    std::vector<uint8_t> d;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return d;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) d.insert(d.end(), buf, buf + n);
    fclose(f);
    return d;
}

// One decoding of the file through the port: the samples per channel.
uint64_t DecodeOnce(const std::vector<uint8_t> &mp3) {
    size_t pos = mp3.size() >= 10 && memcmp(mp3.data(), "ID3", 3) == 0
                     ? 10 + ((mp3[6] & 0x7F) << 21 | (mp3[7] & 0x7F) << 14 | (mp3[8] & 0x7F) << 7 | (mp3[9] & 0x7F))
                     : 0;
    void *dec = mp3_decoder_create();
    mp3_decoder_init(dec);
    static int16_t pcm[MP3_DECODER_MAX_PCM_BYTES / 2];
    uint64_t samples = 0;
    while (pos < mp3.size()) {
        uint32_t out = 0, hz = 0, used = 0;
        // The codec library hands at most its 4,608-byte input buffer.
        uint32_t len = static_cast<uint32_t>(std::min<size_t>(mp3.size() - pos, 4608));
        samples += static_cast<uint64_t>(mp3_decoder_get_data(dec, mp3.data() + pos, len, pcm, &out, &hz, &used));
        if (!used) break;
        pos += used;
    }
    mp3_decoder_free(dec);
    return samples;
}

} // namespace

int main() {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vx-mp3-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) return 1;
    std::string d = tmpl, wav = d + "/in.wav", mp3 = d + "/in.mp3";
    std::string make = "sox -n -r 44100 -c 2 -b 16 " + wav + " synth " + std::to_string(kSeconds) +
                       " sine 440 pinknoise vol 0.5 2>/dev/null && lame --quiet --add-id3v2 -b 128 " + wav + " " + mp3;
    if (system(make.c_str()) != 0) {
        fprintf(stderr, "sox and lame are needed\n");
        return 1;
    }
    std::vector<uint8_t> data = Read(mp3);
    double best = 1e9;
    uint64_t samples = 0;
    for (int r = 0; r < kRounds; r++) {
        double t0 = Now();
        samples = DecodeOnce(data);
        best = std::min(best, Now() - t0);
    }
    double audio = samples / 44100.0;
    printf("mp3 decode port, 44.1 kHz stereo 128 kbit/s: %.0f x real time (%.1f s of audio in %.3f s)\n",
           audio / best, audio, best);
    std::string peer = "mpg123 -q -s --no-gapless " + mp3 + " > /dev/null";
    double peer_best = 1e9;
    for (int r = 0; r < kRounds; r++) {
        double t0 = Now();
        if (system(peer.c_str()) != 0) {
            peer_best = 0;
            break;
        }
        peer_best = std::min(peer_best, Now() - t0);
    }
    if (peer_best > 0)
        printf("mpg123 -s on the same file (process included): %.0f x real time (%.3f s)\n", audio / peer_best,
               peer_best);
    else
        printf("mpg123 -s on the same file: not run (mpg123 missing)\n");
    system(("rm -rf " + d).c_str());
    return 0;
}
