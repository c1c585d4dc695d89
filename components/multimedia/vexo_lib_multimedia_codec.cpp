// The codec library: an MP3 or WAV file decoded into zbuff buffers piece by
// piece. MP3 input is read in 2,304-byte pieces and at least one whole frame
// is kept ahead of every decode call.
#include <string.h>

#include "mp3_decode_port.h"
#include "rotable2.h"
#include "vexo_fs.h"
#include "vexo_mem.h"
#include "vexo_multimedia.h"
#include "vexo_zbuff.h"

#define VEXO_LOG_TAG "codec"
#include "vexo_log.h"

namespace {

constexpr const char *kMeta = "MCODER*";
// Room for two read pieces. A refill happens only with at most 2,304 bytes held, so adding another
// 2,304 reaches 4,608 at most and cannot run past the buffer.
constexpr uint32_t kInputSize = 4608;
constexpr uint32_t kReadPiece = 2304;
constexpr uint32_t kFrameAhead = 2305;
// The decoder is handed an output pointer without a size, so this much free space must exist
// before each decode call.
constexpr uint32_t kFrameRoom = MP3_DECODER_MAX_PCM_BYTES;

typedef struct {
    // The members share storage and type tells which one is in use. Test type first: in a WAV
    // object the bytes of mp3_decoder hold read_len, which must not be used as a pointer.
    union {
        void *mp3_decoder;
        uint32_t read_len;
        void *amr_coder;
    };
    // 0 means no open file; only values above 0 are treated as open.
    int fd;
    // Undecoded MP3 input, kept at the start of the buffer; cursor is the number of bytes held,
    // not a read position.
    vexo_zbuff_t buff;
    uint32_t data_left; // WAV: bytes of the data chunk not yet read
    uint8_t type;
    uint8_t is_decoder;
} vexo_multimedia_codec_t;

// Gives null for a wrong argument instead of raising an error, so each caller has to handle null.
vexo_multimedia_codec_t *prvCheck(lua_State *L) {
    return static_cast<vexo_multimedia_codec_t *>(luaL_testudata(L, 1, kMeta));
}

// Leaves the object as if no file had been opened, so it can be called repeatedly. The decoder
// stays, as a later info call uses it again.
void prvCloseFile(vexo_multimedia_codec_t *c) {
    if (c->fd > 0) vexo_fs_fclose(c->fd);
    c->fd = 0;
    vexo_heap_free(c->buff.addr);
    memset(&c->buff, 0, sizeof c->buff);
}

// Only decoders are made; asking for an encoder returns nil. The test is for an absent argument,
// so an explicit nil in second place counts as false and also yields nil. Types other than MP3 and
// WAV still give an object, but l_codec_info then reports failure.
int l_codec_create(lua_State *L) {
    lua_Integer type = luaL_optinteger(L, 1, MULTIMEDIA_DATA_TYPE_MP3);
    bool is_decoder = lua_isnone(L, 2) || lua_toboolean(L, 2);
    if (!is_decoder) {
        lua_pushnil(L);
        return 1;
    }
    auto *c = static_cast<vexo_multimedia_codec_t *>(lua_newuserdata(L, sizeof(vexo_multimedia_codec_t)));
    memset(c, 0, sizeof *c);
    c->type = static_cast<uint8_t>(type);
    c->is_decoder = 1;
    if (type == MULTIMEDIA_DATA_TYPE_MP3) {
        c->mp3_decoder = mp3_decoder_create();
        if (!c->mp3_decoder) {
            lua_pushnil(L); // the bare userdata is collected; it has no __gc yet
            return 1;
        }
    }
    luaL_setmetatable(L, kMeta);
    return 1;
}

// Failure has the same six results as prvInfoOk, with zeros for channels, rate and bits, so a
// script can unpack both alike. Format 1 here means that an MP3 file opened but no frame
// information was found.
int prvInfoFail(lua_State *L, int format) {
    lua_pushboolean(L, 0);
    lua_pushinteger(L, format);
    for (int i = 0; i < 3; i++)
        lua_pushinteger(L, 0);
    lua_pushboolean(L, 1);
    return 6;
}

int prvInfoOk(lua_State *L, int format, int channels, int rate, int bits) {
    lua_pushboolean(L, 1);
    lua_pushinteger(L, format);
    lua_pushinteger(L, channels);
    lua_pushinteger(L, rate);
    lua_pushinteger(L, bits);
    lua_pushboolean(L, 1);
    return 6;
}

// Opens the file and prepares the state that l_codec_data continues from, so it has to succeed
// before data is asked for. Failures after the open go through prvCloseFile, which leaves no
// half-opened file behind.
int l_codec_info(lua_State *L) {
    vexo_multimedia_codec_t *c = prvCheck(L);
    const char *path = luaL_optstring(L, 2, nullptr);
    if (!c || !path) return prvInfoFail(L, 0);
    prvCloseFile(c); // an object used before gives back its file and buffer
    c->fd = vexo_fs_fopen(path, "rb");
    if (c->fd <= 0) {
        c->fd = 0;
        return prvInfoFail(L, 0);
    }
    if (c->type == MULTIMEDIA_DATA_TYPE_MP3) {
        if (!c->mp3_decoder || mp3_decoder_init(c->mp3_decoder) != 0) {
            prvCloseFile(c);
            return prvInfoFail(L, 0);
        }
        c->buff.addr = static_cast<uint8_t *>(vexo_heap_malloc(kInputSize));
        c->buff.len = c->buff.addr ? kInputSize : 0;
        uint8_t head[10];
        // Ten bytes are the length of an ID3v2 header; a shorter file is refused.
        if (!c->buff.addr || vexo_fs_fread(head, 1, 10, c->fd) != 10) {
            prvCloseFile(c);
            return prvInfoFail(L, 0);
        }
        // Without a tag the first frame starts at byte 0.
        vexo_fs_fseek(c->fd, static_cast<long>(vexo_id3v2_skip(head)), 0);
        c->buff.cursor = static_cast<uint32_t>(vexo_fs_fread(c->buff.addr, 1, kInputSize, c->fd));
        uint32_t hz = 0;
        uint8_t channels = 0;
        int ok = mp3_decoder_get_info(c->mp3_decoder, c->buff.addr, c->buff.cursor, &hz, &channels);
        // Probing may have advanced the decoder, so it is reset. The bytes just read stay in the
        // buffer, and the first data call decodes from them.
        mp3_decoder_init(c->mp3_decoder);
        if (!ok) {
            prvCloseFile(c);
            return prvInfoFail(L, 1);
        }
        return prvInfoOk(L, 1, channels, static_cast<int>(hz), 16);
    }
    if (c->type == MULTIMEDIA_DATA_TYPE_WAV) {
        vexo_wav_info_t w;
        const char *why = nullptr;
        if (vexo_wav_read_head(c->fd, &w, &why) != 0) {
            VLOGI("%s", why);
            prvCloseFile(c);
            return prvInfoFail(L, 0);
        }
        // An eighth of a second in bytes, rounded down to a multiple of 4: 44,100 Hz with 4-byte
        // frames gives 22,050, then 22,048.
        c->read_len = (w.SampleRate * w.BlockAlign / 8) & ~3u;
        // Whole sample frames per read, at least one.
        c->read_len -= c->read_len % w.BlockAlign;
        if (!c->read_len) c->read_len = w.BlockAlign;
        // Limits reading to the data chunk, so chunks that follow it in the file are not played as
        // sound.
        c->data_left = w.DataLen;
        return prvInfoOk(L, w.FormatTag, w.Channels, static_cast<int>(w.SampleRate), w.BitsPerSample);
    }
    prvCloseFile(c);
    return prvInfoFail(L, 0);
}

// Each pass refills the input, decodes while input and output room last, then moves the rest to
// the front. The result is true when any PCM was produced. An output buffer smaller than one
// frame's room gives false, just like the end of the data.
int prvDataMp3(lua_State *L, vexo_multimedia_codec_t *c, vexo_zbuff_t *out, uint32_t want) {
    if (!c->mp3_decoder || !c->buff.addr || out->len < kFrameRoom) {
        lua_pushboolean(L, 0);
        return 1;
    }
    bool result = false;
    for (;;) {
        bool more = true, progress = false;
        // Refill up to a whole frame's worth ahead: with exactly 2,304 bytes
        // held, reading nothing would leave too few to decode and stall.
        if (c->buff.cursor < kFrameAhead && c->fd > 0) {
            size_t n = vexo_fs_fread(c->buff.addr + c->buff.cursor, 1, kReadPiece, c->fd);
            more = n > 0;
            c->buff.cursor += static_cast<uint32_t>(n);
            progress = n > 0;
        } else if (c->fd <= 0) {
            more = false;
        }
        bool produced = false;
        uint32_t pos = 0;
        // While more input may come, 2,305 bytes must be ahead; at the end of the file one byte is
        // enough to try. With 4,608 bytes held, 417-byte frames and enough output room, six frames
        // are decoded and 2,106 bytes stay for the next refill.
        while (out->len - out->used >= kFrameRoom && c->buff.cursor - pos >= (more ? kFrameAhead : 1u)) {
            uint32_t out_len = 0, hz = 0, used = 0;
            mp3_decoder_get_data(c->mp3_decoder, c->buff.addr + pos, c->buff.cursor - pos,
                                 reinterpret_cast<int16_t *>(out->addr + out->used), &out_len, &hz, &used);
            if (!used) {
                // A truncated last frame: nothing more will come of it.
                if (!more) c->buff.cursor = pos;
                break;
            }
            pos += used;
            out->used += out_len;
            produced |= out_len > 0;
            progress = true;
        }
        // The two ranges may overlap, which memmove allows and memcpy does not.
        memmove(c->buff.addr, c->buff.addr + pos, c->buff.cursor - pos);
        c->buff.cursor -= pos;
        if (!more && c->buff.cursor) {
            // Nothing left that decodes: drop it, so the next call ends.
            if (!produced) c->buff.cursor = 0;
        }
        result |= produced;
        // The wanted size is a threshold tested once per pass, not a cap: the inner loop may
        // already have filled the buffer beyond it.
        if (produced && (out->used >= want || !more)) break;
        if (!produced && !more) break;
        // A pass that neither read nor decoded anything would repeat forever, so it ends the loop.
        if (!progress || out->len - out->used < kFrameRoom) break;
    }
    lua_pushboolean(L, result);
    return 1;
}

int l_codec_data(lua_State *L) {
    vexo_multimedia_codec_t *c = prvCheck(L);
    vexo_zbuff_t *out = vexo_zbuff_test(L, 2);
    if (!c || !out) return 0;
    lua_Integer size = luaL_optinteger(L, 3, 16384);
    // Sizes are held between 4,096 and 16,384, so 1,000 becomes 4,096. Only MP3 uses this; a WAV
    // read goes by read_len.
    uint32_t want = size < 4096 ? 4096u : size > 16384 ? 16384u : static_cast<uint32_t>(size);
    out->used = 0;
    if (c->type == MULTIMEDIA_DATA_TYPE_MP3) return prvDataMp3(L, c, out, want);
    if (c->type == MULTIMEDIA_DATA_TYPE_WAV && c->fd > 0 && c->read_len) {
        // The smallest of the read size, the buffer and the remaining data decides. At the end of
        // the chunk it is 0, nothing is read and the script gets false.
        uint32_t n = c->read_len < out->len ? c->read_len : out->len;
        if (n > c->data_left) n = c->data_left;
        size_t got = n ? vexo_fs_fread(out->addr, 1, n, c->fd) : 0;
        c->data_left -= static_cast<uint32_t>(got);
        out->used = static_cast<uint32_t>(got);
        lua_pushboolean(L, got > 0);
        return 1;
    }
    lua_pushboolean(L, 0);
    return 1;
}

// Encoding is not offered, so the answer is false for any arguments.
int l_codec_encode(lua_State *L) {
    lua_pushboolean(L, 0);
    return 1;
}

// Also __gc: everything freed is zeroed, so a second call frees nothing.
int l_codec_release(lua_State *L) {
    vexo_multimedia_codec_t *c = prvCheck(L);
    if (!c) return 0;
    prvCloseFile(c);
    // The type is tested before the pointer because a WAV object keeps read_len in the same
    // storage.
    if (c->type == MULTIMEDIA_DATA_TYPE_MP3 && c->mp3_decoder) {
        mp3_decoder_free(c->mp3_decoder);
        c->mp3_decoder = nullptr;
    }
    return 0;
}

const rotable_Reg_t reg_codec[] = {
    {"create", ROREG_FUNC(l_codec_create)},
    {"info", ROREG_FUNC(l_codec_info)},
    {"data", ROREG_FUNC(l_codec_data)},
    {"encode", ROREG_FUNC(l_codec_encode)},
    {"release", ROREG_FUNC(l_codec_release)},
    {"MP3", ROREG_INT(MULTIMEDIA_DATA_TYPE_MP3)},
    {"WAV", ROREG_INT(MULTIMEDIA_DATA_TYPE_WAV)},
    {"AMR", ROREG_INT(MULTIMEDIA_DATA_TYPE_AMR_NB)},
    {"AMR_WB", ROREG_INT(MULTIMEDIA_DATA_TYPE_AMR_WB)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" int luaopen_codec(lua_State *L) {
    // The metatable is left on the stack whether it was just made or already existed, so the pop
    // below fits both cases. It has to exist before l_codec_create attaches it, since __gc is what
    // releases an object the script forgets.
    if (luaL_newmetatable(L, kMeta)) {
        lua_pushcfunction(L, l_codec_release);
        lua_setfield(L, -2, "__gc");
    }
    lua_pop(L, 1);
    vexo_newlib2(L, reg_codec);
    return 1;
}
