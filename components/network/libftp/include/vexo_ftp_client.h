// The FTP client: one login at a time, a control connection and a passive
// data connection per transfer over the adapter layer. All protocol work runs
// in the task "ftp", which blocks on the control connection; requests reach
// it as task events and each ends in one report, named by the request's
// sequence number, that the library turns into a completed wait object.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bsp_common.h"
#include "vexo_network_adapter.h"
#include "vexo_rtos.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FTP_EVENT_LOGIN 0xF1000001u
#define FTP_EVENT_COMMAND 0xF1000002u
#define FTP_EVENT_PULL 0xF1000003u
#define FTP_EVENT_PUSH 0xF1000004u
#define FTP_EVENT_CLOSE 0xF1000005u
#define FTP_EVENT_DATA_CONNECT 0xF1000006u
#define FTP_EVENT_DATA_TX_DONE 0xF1000007u
#define FTP_EVENT_DATA_WRITE_FILE 0xF1000008u
#define FTP_EVENT_DATA_CLOSED 0xF1000009u

enum {
    FTP_REQ_LOGIN = 1,
    FTP_REQ_COMMAND,
    FTP_REQ_PULL,
    FTP_REQ_PUSH,
    FTP_REQ_CLOSE,
};

typedef enum {
    FTP_ERROR = 0,
    FTP_SUCCESS_NO_DATE = 1,
    FTP_SUCCESS_DATE = 2,
} FTP_SUCCESS_STATE_e;

#define FTP_NAME_MAX 64
#define FTP_CMD_MAX 128
#define FTP_REPLY_MAX 1024

// A report: the request's sequence number, its state and, for state 2, the
// text (heap, freed by whoever takes the report).
typedef void (*vexo_ftp_cb_t)(uint32_t seq, int state, char *text, uint32_t len);

typedef struct {
    network_ctrl_t *cmd_netc;
    network_ctrl_t *data_netc;
    vexo_ip_addr_t ip_addr;
    char addr[FTP_NAME_MAX];
    char username[FTP_NAME_MAX];
    char password[FTP_NAME_MAX];
    char remote_name[FTP_NAME_MAX];
    size_t upload_done_size;
    size_t local_file_size;
    char cmd_send_data[FTP_CMD_MAX];
    uint32_t cmd_send_len;
    char cmd_recv_data[FTP_REPLY_MAX];
    uint32_t cmd_recv_len;
    uint16_t port;
    uint8_t adapter_index;
    uint8_t data_netc_online;
    uint8_t data_netc_connecting;
    vexo_ftp_cb_t ftp_cb;
    // Reply assembly: raw bytes read from the control connection not yet
    // taken, the line being read, and the reply's code and form.
    uint8_t raw[FTP_REPLY_MAX];
    uint32_t raw_len;
    uint32_t raw_pos;
    uint32_t line_len;
    char line_head[4];
    char code[4];
    uint8_t started;
    uint8_t multi;
    // The control connection failed.
    uint8_t broken;
    // Data connection: its connect failed, its peer closed and all its bytes
    // were taken, blocks on their way to the file, reading held back.
    uint8_t data_connect_failed;
    uint8_t data_closed;
    uint8_t data_remote_closed;
    uint8_t data_closed_sent;
    uint8_t to_file;
    uint8_t rx_held;
    uint8_t write_failed;
    uint8_t sending_done;
    uint8_t data_closing;
    size_t upload_sent;
    uint32_t pending_blocks;
    uint32_t request_seq; // the request that runs
    uint32_t close_seq;   // a close that came meanwhile (0 none)
    uint8_t block[4096];
} vexo_ftp_network_t;

typedef struct {
    vexo_rtos_task_handle task_handle;
    vexo_ftp_network_t *network;
    int fd;
    Buffer_Struct result_buffer;
    uint8_t is_run;
} vexo_ftp_ctrl_t;

typedef struct {
    const char *server_cert;
    const char *client_cert;
    const char *client_key;
    const char *client_password;
} vexo_ftp_tls_t;

// Each returns 0 when the request went to the task (its report follows), or
// a negative code after its log line (no report then).
int vexo_ftp_login(uint32_t seq, uint8_t adapter, const char *ip_addr, uint16_t port, const char *username,
                   const char *password, const vexo_ftp_tls_t *tls, vexo_ftp_cb_t cb);
int vexo_ftp_command(uint32_t seq, const char *command);
int vexo_ftp_pull(uint32_t seq, const char *local_name, const char *remote_name);
int vexo_ftp_push(uint32_t seq, const char *local_name, const char *remote_name);
int vexo_ftp_close(uint32_t seq);
void vexo_ftp_release(void);

#ifdef __cplusplus
}
#endif
