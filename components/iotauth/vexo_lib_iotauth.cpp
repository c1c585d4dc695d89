// The iotauth script library: each function returns the client id, user
// name and password a platform's broker expects, for mqtt.auth. Missing
// arguments raise; an unknown method logs and gives empty strings.
#include <string.h>

#include <mbedtls/platform_util.h>

#include "rotable2.h"
#include "vexo_iotauth.h"

namespace {

// Pushes the three credentials, wipes them, and raises for inputs that
// cannot make a credential at all.
int push_result(lua_State *L, iotauth_ctx_t *ctx, int ret, int key_arg) {
    // luaL_error and luaL_argerror do not return, so the wipe below is skipped for them; the
    // builders hand back a zeroed ctx with these three codes. IOTAUTH_UNSUPPORTED takes the
    // default branch, so the script still receives three strings.
    switch (ret) {
    case IOTAUTH_TOO_LONG:
        return luaL_error(L, "input too long for a credential");
    case IOTAUTH_BAD_KEY:
        return luaL_argerror(L, key_arg, "key is not Base64 or too long");
    case IOTAUTH_BAD_TIME:
        // Only the iotda builder returns this code, and its time is script argument 3, hence the
        // fixed number.
        return luaL_argerror(L, 3, "time out of range");
    default:
        break;
    }
    lua_pushstring(L, ctx->client_id);
    lua_pushstring(L, ctx->user_name);
    lua_pushstring(L, ctx->password);
    // Lua holds its own copies of the pushed strings, so the C copy can be cleared now.
    mbedtls_platform_zeroize(ctx, sizeof *ctx);
    return 3;
}

// A missing or nil argument gives def, anything that is not an integer raises. lua_Integer must be
// 64 bits wide, since the default expiries do not fit in 32.
int64_t opt_time(lua_State *L, int arg, int64_t def) {
    return static_cast<int64_t>(luaL_optinteger(L, arg, static_cast<lua_Integer>(def)));
}

int l_iotauth_aliyun(lua_State *L) {
    size_t secret_len;
    const char *product_key = luaL_checkstring(L, 1);
    const char *device_name = luaL_checkstring(L, 2);
    // The length is kept beside the pointer so that a secret containing zero bytes is used whole.
    const char *secret = luaL_checklstring(L, 3, &secret_len);
    const char *method = luaL_optstring(L, 4, "hmacmd5");
    int64_t timestamp = opt_time(L, 5, IOTAUTH_DEFAULT_EXPIRY);
    // A missing argument counts as false and gives securemode 3. In Lua the number 0 is true, so
    // passing 0 selects securemode 2.
    int tls = lua_toboolean(L, 6);
    iotauth_ctx_t ctx;
    int ret = vexo_aliyun_token(&ctx, product_key, device_name, secret, secret_len, method, timestamp, tls);
    return push_result(L, &ctx, ret, 3);
}

int l_iotauth_onenet(lua_State *L) {
    iotauth_onenet_t onenet;
    onenet.product_id = luaL_checkstring(L, 1);
    onenet.device_name = luaL_checkstring(L, 2);
    // Base64 text has no zero bytes, so no length is needed. The pointers in onenet belong to Lua
    // and stay valid while the arguments are on the stack, which covers the builder call.
    onenet.device_secret = luaL_checkstring(L, 3);
    onenet.method = luaL_optstring(L, 4, "md5");
    onenet.cur_timestamp = opt_time(L, 5, IOTAUTH_DEFAULT_EXPIRY);
    onenet.version = luaL_optstring(L, 6, "2018-10-31");
    onenet.res = luaL_optstring(L, 7, nullptr);
    iotauth_ctx_t ctx;
    int ret = vexo_onenet_token(&ctx, &onenet);
    return push_result(L, &ctx, ret, 3);
}

int l_iotauth_iotda(lua_State *L) {
    size_t secret_len;
    const char *device_id = luaL_checkstring(L, 1);
    const char *secret = luaL_checklstring(L, 2, &secret_len);
    // Presence is recorded apart from the value: passing the default number explicitly still puts
    // 1 in the client id, while leaving it out puts 0.
    int given = !lua_isnoneornil(L, 3);
    int64_t timestamp = given ? static_cast<int64_t>(luaL_checkinteger(L, 3)) : IOTAUTH_DEFAULT_EXPIRY;
    iotauth_ctx_t ctx;
    int ret = vexo_iotda_token(&ctx, device_id, secret, secret_len, timestamp, given);
    return push_result(L, &ctx, ret, 2);
}

int l_iotauth_qcloud(lua_State *L) {
    const char *product_id = luaL_checkstring(L, 1);
    const char *device_name = luaL_checkstring(L, 2);
    const char *psk = luaL_checkstring(L, 3);
    const char *method = luaL_optstring(L, 4, "sha256");
    int64_t expiry = opt_time(L, 5, IOTAUTH_DEFAULT_EXPIRY);
    const char *sdk_appid = luaL_optstring(L, 6, "12010126");
    iotauth_ctx_t ctx;
    int ret = vexo_qcloud_token(&ctx, product_id, device_name, psk, method, expiry, sdk_appid);
    return push_result(L, &ctx, ret, 3);
}

int l_iotauth_tuya(lua_State *L) {
    size_t secret_len;
    const char *device_id = luaL_checkstring(L, 1);
    const char *secret = luaL_checklstring(L, 2, &secret_len);
    int64_t timestamp = opt_time(L, 3, IOTAUTH_TUYA_DEFAULT_TIME);
    iotauth_ctx_t ctx;
    int ret = vexo_tuya_token(&ctx, device_id, secret, secret_len, timestamp);
    return push_result(L, &ctx, ret, 2);
}

int l_iotauth_baidu(lua_State *L) {
    const char *iot_core_id = luaL_checkstring(L, 1);
    const char *device_key = luaL_checkstring(L, 2);
    const char *secret = luaL_checkstring(L, 3);
    const char *method = luaL_optstring(L, 4, "MD5");
    // Zero means no timestamp to the builder, so an explicit 0 and a missing argument give the
    // same credentials.
    int64_t timestamp = opt_time(L, 5, 0);
    iotauth_ctx_t ctx;
    int ret = vexo_baidu_token(&ctx, iot_core_id, device_key, secret, method, timestamp);
    return push_result(L, &ctx, ret, 3);
}

// The names are what scripts call. The null name closes the list, so new entries go above it.
const rotable_Reg_t reg_iotauth[] = {
    {"aliyun", ROREG_FUNC(l_iotauth_aliyun)},
    {"onenet", ROREG_FUNC(l_iotauth_onenet)},
    {"iotda", ROREG_FUNC(l_iotauth_iotda)},
    {"qcloud", ROREG_FUNC(l_iotauth_qcloud)},
    {"tuya", ROREG_FUNC(l_iotauth_tuya)},
    {"baidu", ROREG_FUNC(l_iotauth_baidu)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" int luaopen_iotauth(lua_State *L) {
    vexo_newlib2(L, reg_iotauth);
    return 1;
}
