// Credentials (client id, user name, password) for the MQTT brokers of the
// cloud IoT platforms. Pure computations: secrets come from the caller and
// are never kept or logged.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IOTAUTH_CLIENT_ID_SIZE 192
#define IOTAUTH_USER_NAME_SIZE 192
#define IOTAUTH_PASSWORD_SIZE 256

// Default expiry of aliyun, onenet, qcloud and iotda; that of tuya.
#define IOTAUTH_DEFAULT_EXPIRY 32472115200LL
#define IOTAUTH_TUYA_DEFAULT_TIME 7258089600LL

// Results of the token builders.
#define IOTAUTH_OK 0
#define IOTAUTH_UNSUPPORTED (-1) // unknown method: logged, unwritten fields empty
#define IOTAUTH_TOO_LONG (-2)    // an input would overflow a fixed field
#define IOTAUTH_BAD_KEY (-3)     // the key is not Base64, or decodes too long
#define IOTAUTH_BAD_TIME (-4)    // a time before 1970 where a date is needed

typedef struct iotauth_ctx {
    char client_id[IOTAUTH_CLIENT_ID_SIZE];
    char user_name[IOTAUTH_USER_NAME_SIZE];
    char password[IOTAUTH_PASSWORD_SIZE];
} iotauth_ctx_t;

typedef struct iotauth_onenet {
    const char *product_id;
    const char *device_name;
    const char *device_secret; // Base64
    int64_t cur_timestamp;     // expiry time
    const char *method;
    const char *version;
    const char *res; // null: "products/<id>/devices/<name>"
} iotauth_onenet_t;

// Each builder zeroes ctx first and returns IOTAUTH_OK or a negative result;
// on failure the fields not yet written stay empty.
int vexo_aliyun_token(iotauth_ctx_t *ctx, const char *product_key, const char *device_name,
                      const char *device_secret, size_t secret_len, const char *method, int64_t timestamp,
                      int tls);
int vexo_onenet_token(iotauth_ctx_t *ctx, const iotauth_onenet_t *onenet);
// given_time: 0 when the caller gave no timestamp (the default expiry is used).
int vexo_iotda_token(iotauth_ctx_t *ctx, const char *device_id, const char *device_secret, size_t secret_len,
                     int64_t timestamp, int given_time);
int vexo_qcloud_token(iotauth_ctx_t *ctx, const char *product_id, const char *device_name,
                      const char *device_psk, const char *method, int64_t expiry, const char *sdk_appid);
int vexo_tuya_token(iotauth_ctx_t *ctx, const char *device_id, const char *device_secret, size_t secret_len,
                    int64_t timestamp);
int vexo_baidu_token(iotauth_ctx_t *ctx, const char *iot_core_id, const char *device_key,
                     const char *device_secret, const char *method, int64_t timestamp);

#ifdef __cplusplus
}
#endif
