/* The update agent's API DLL (qvzep_api_dll.dll): the functions and records
 * that the update-agent tools use. C declarations, cdecl, undecorated names. */
#ifndef QVZEP_API_H
#define QVZEP_API_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QVZEP_CALL __cdecl

/* Opaque connection handle; 0 means none. */
typedef uint32_t qvzep_handle_t;

/* Agent states carried by a status record. */
enum {
    QVZEP_STATE_UNKNOWN = 0,
    QVZEP_STATE_SUSPENDED = 1,
    QVZEP_STATE_SUSPENDED_BY_SCHEDULER = 2,
    QVZEP_STATE_NO_NETWORK = 3,
    QVZEP_STATE_CONNECTING = 5,
    QVZEP_STATE_DOWNLOADING = 6,
    QVZEP_STATE_DOWNLOAD_COMPLETED = 7,
    QVZEP_STATE_WAITING = 9,
    QVZEP_STATE_CHECKED_NO_UPDATES = 11,
    QVZEP_STATE_CHECKED_UPDATES_DOWNLOADED = 12,
    QVZEP_STATE_CHECK_FAILED = 13,
    QVZEP_STATE_READY = 14
};

#define QVZEP_STATUS_SIZE 112
#define QVZEP_STATUS_ITEM_OFFSET 12

/* Progress record handed to the notification callback. Only state, item
 * (in the downloading state) and error (in the check-failed state) are read;
 * item is not guaranteed to be NUL-terminated. */
typedef struct qvzep_status_t {
    uint32_t reserved0[2];
    int32_t state;
    char item[92];
    int32_t error;
    uint32_t reserved1;
} qvzep_status_t;

/* Notification types. */
enum {
    QVZEP_NOTIFY_CHECK_SUCCEEDED = 0,
    QVZEP_NOTIFY_CHECK_FAILED = 2,
    QVZEP_NOTIFY_STATUS = 4 /* data: a qvzep_status_t, or null */
};

/* Called by the agent's library, possibly on a thread of its own; returns 0. */
typedef int (QVZEP_CALL *qvzep_progress_callback_t)(qvzep_handle_t source, int type, uint32_t dataSize,
                                                   const void* data, void* context);

/* Entry for the guarded first call; does nothing else of use. */
int QVZEP_CALL QVZEP_DelayLoadInitialize(void);

/* Looked up by name at run time. 0: success, *handle written.
 * ns is "default" for the default installation. */
typedef int (QVZEP_CALL *QVZEP_InitializeNS_t)(const char* applicationName, const wchar_t* ns,
                                                qvzep_handle_t* handle);
typedef int (QVZEP_CALL *QVZEP_Initialize_t)(const char* applicationName, const char* version,
                                              const char* productName, const char* productVersion,
                                              qvzep_handle_t* handle);

void QVZEP_CALL QVZEP_Uninitialize(qvzep_handle_t handle);
/* 0: the reset was scheduled; else an error number. */
int QVZEP_CALL QVZEP_Reset(qvzep_handle_t handle);
/* 0: the check was started. */
int QVZEP_CALL QVZEP_ForceCheckNow(qvzep_handle_t handle);
/* 0: registered. */
int QVZEP_CALL QVZEP_RegisterForProgressNotification(qvzep_handle_t handle, qvzep_progress_callback_t callback,
                                                     void* context);
void QVZEP_CALL QVZEP_UnRegisterProgressNotification(qvzep_handle_t handle);

#ifdef __cplusplus
}

static_assert(sizeof(qvzep_status_t) == QVZEP_STATUS_SIZE, "status record size");
static_assert(offsetof(qvzep_status_t, state) == 8, "state offset");
static_assert(offsetof(qvzep_status_t, item) == QVZEP_STATUS_ITEM_OFFSET, "item offset");
static_assert(offsetof(qvzep_status_t, error) == 104, "error offset");
#endif

#endif
