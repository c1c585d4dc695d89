// A bounded fuzz run of miniz.uncompress: a fixed-seed corpus of mutated
// deflate streams of both framings (bit flips, random bytes, insertions,
// deletions, cuts, repeated ranges). Every result must be what zlib's own
// one-shot inflate with the same output cap gives; ASan watches the buffers.
#include "miniz_case.h"

namespace {

class InflateFuzz : public MinizCase {};

struct Stream {
    std::string data;
    bool header;
};

TEST_F(InflateFuzz, MutatedStreamsInflateAsZlibDoes) {
    std::vector<Stream> corpus;
    const std::string inputs[] = {sample_text(200, 11), sample_text(3000, 12), sample_text(20000, 13),
                                  sample_noise(600, 14), std::string(VEXO_MINIZ_MAX_OUTPUT, '\0')};
    const long flag_sets[] = {0x1000, 0, 0x1000 | 0x40000, 0x80000, 0x1000 | 0x10000, 0x1000 | 0x4000 | 8};
    for (const std::string &in : inputs) {
        for (long f : flag_sets)
            corpus.push_back({*compress(in, f), (f & 0x1000) != 0});
        corpus.push_back({zlib_deflate(in, 9, 15), true});
    }
    const size_t seeds = corpus.size();

    std::mt19937 rng(20261222);
    int accepted = 0, rejected = 0;
    for (int i = 0; i < 6000; i++) {
        const Stream &from = corpus[rng() % corpus.size()];
        std::string s = from.data;
        bool header = rng() % 16 ? from.header : !from.header;
        int edits = 1 + rng() % 4;
        for (int k = 0; k < edits && !s.empty(); k++) {
            size_t at = rng() % s.size();
            switch (rng() % 6) {
            case 0:
                s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8)));
                break;
            case 1:
                s[at] = static_cast<char>(rng());
                break;
            case 2:
                s.insert(s.begin() + static_cast<long>(at), static_cast<char>(rng()));
                break;
            case 3:
                s.erase(at, 1 + rng() % 8);
                break;
            case 4:
                s.resize(at);
                break;
            default: {
                size_t n = std::min<size_t>(1 + rng() % 64, s.size() - at);
                if (s.size() + n <= VEXO_MINIZ_MAX_INPUT) s.insert(at, s.substr(at, n));
                break;
            }
            }
        }
        std::optional<std::string> ours = uncompress(s, header ? 1 : 0);
        std::optional<std::string> ref = zlib_inflate(s, header);
        if (ours != ref) {
            ADD_FAILURE() << "stream " << i << " (" << s.size() << " bytes, header " << header << "): ours "
                          << (ours ? std::to_string(ours->size()) : "nothing") << ", zlib "
                          << (ref ? std::to_string(ref->size()) : "nothing");
            break;
        }
        if (ours) {
            accepted++;
            // Survivors join the corpus so mutations stack up.
            if (corpus.size() < seeds + 64) corpus.push_back({s, header});
        } else {
            rejected++;
        }
        fakes::log_lines().clear();
    }
    // Both outcomes were exercised.
    EXPECT_GT(accepted, 100);
    EXPECT_GT(rejected, 1000);
}

} // namespace
