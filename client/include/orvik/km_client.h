/* okm: the keymaster TA's commands for C and C++ programs.
 *
 * A program opens a device, then calls the TA's commands on it as typed
 * functions. The library encodes each request and decodes each response with
 * the TA's own message code; nothing goes around the TA.
 *
 * Devices
 *   A device belongs to the process that opened it: in a child made by fork()
 *   its calls fail at once with KM_ERROR_UNKNOWN_ERROR, okm_failure() naming
 *   the fork (also when another thread of the parent was inside a call on it
 *   at the fork), and never touch the parent's TA or daemon connection;
 *   okm_device_close there only forgets the handle. A child opens a device
 *   of its own.
 *
 *   okm_device_open(state_dir) uses the device of a state directory: the
 *   daemon that serves it when one does (`kmctl serve` records its socket
 *   with the directory), else a daemon it starts for it (two programs
 *   racing to start one end up with one, serving both), or with
 *   okm_device_open_embedded (or $ORVIK_EMBEDDED) a TA embedded in this
 *   process under the directory's instance lock; a directory another
 *   process holds without serving it is waited for a few seconds, then
 *   refused naming the holder.
 *   okm_device_connect(socket) uses a daemon's socket. A daemon's socket is
 *   used only when its peer runs as this process's uid or as root.
 *
 *   The embedded TA is process-wide: a process holds at most one embedded
 *   device at a time, and nothing else in it may run a TA. Opening the same
 *   state directory again shares that device; opening another one while it
 *   is open fails with KM_ERROR_UNKNOWN_ERROR and okm_failure() saying so
 *   (unless a daemon serves that one). The embedded TA ends, and the
 *   directory is released, when its last handle is closed.
 *
 * Ownership
 *   Whatever a function hands out is the caller's: an okm_device until
 *   okm_device_close, an okm_params until okm_params_free, an okm_buffer's
 *   bytes until okm_buffer_free, an okm_list's values until okm_list_free.
 *   The free functions wipe before releasing and accept NULL and empty
 *   values. Output arguments are overwritten, never freed first: on failure
 *   they are left empty (NULL data, zero size, NULL pointers). Inputs are
 *   borrowed for the call only. Any `const okm_params*` input may be NULL,
 *   meaning no parameters.
 *
 * Threading
 *   Every function may be called from any thread. Calls on one okm_device
 *   are serialised inside it; handles to one embedded TA share it safely.
 *   okm_device_close ends a handle no other thread is still using. An
 *   okm_params, okm_buffer or okm_list belongs to one thread at a time.
 *
 * Errors
 *   Functions return keymaster_error_t: KM_ERROR_OK, or the TA's error for
 *   the command, or one of the library's own: KM_ERROR_OUTPUT_PARAMETER_NULL
 *   (a required output is NULL), KM_ERROR_UNEXPECTED_NULL_POINTER (a required
 *   input is NULL, or a length comes without bytes), KM_ERROR_INVALID_TAG (a
 *   parameter added with a function that does not match its tag's type),
 *   KM_ERROR_MEMORY_ALLOCATION_FAILED (this process ran out of memory), and
 *   KM_ERROR_UNKNOWN_ERROR when no answer came from the TA (the device could
 *   not be opened, the daemon went away, stalled or refused the frame). For those,
 *   okm_failure() describes what happened. No C++ exception leaves the
 *   library.
 *
 * Operation handles are the TA's. An operation left open ends with its
 * device: a daemon aborts a connection's operations when the handle closes;
 * the embedded TA ends with its last handle.
 */
#ifndef ORVIK_KM_CLIENT_H_
#define ORVIK_KM_CLIENT_H_

#include <stddef.h>
#include <stdint.h>

#include "keymaster_defs.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct okm_device okm_device;
typedef struct okm_params okm_params;

/* Bytes the library allocated (a key blob, exported key, operation output). */
typedef struct {
    uint8_t* data;
    size_t size;
} okm_buffer;

/* Values of a supported-list command (algorithms, modes, formats). */
typedef struct {
    uint32_t* values;
    size_t count;
} okm_list;

/* "KM_ERROR_INVALID_KEY_BLOB" for a keymaster error; "KM_ERROR_UNRECOGNIZED"
 * for a value the library does not know. The text is static. */
const char* okm_error_name(keymaster_error_t error);

/* What went wrong in this thread's last call that returned an error the TA
 * did not give, or, when the TA in this process failed on its state
 * directory, what is wrong with which file there ("" when the TA's error says
 * it all, or before any call). Valid until this thread's next call into the
 * library. */
const char* okm_failure(void);

/* Where the log lines of a TA in this process go (diagnostics, one line
 * each, no line break, never a secret): to `handler` with `context`, or
 * nowhere with NULL, which is the default. Process-wide; the handler may be
 * called from any thread that calls into the library. */
typedef void (*okm_log_handler)(const char* line, void* context);
void okm_set_log_handler(okm_log_handler handler, void* context);

/* Device of a state directory (NULL: the default state directory, as kmctl
 * finds it). When no daemon serves it, one is started on demand (`kmctl
 * serve --background`, found as $ORVIK_KMCTL or the installed kmctl; its log
 * is serve.log in the state directory), unless $ORVIK_EMBEDDED is set to
 * anything but "" or "0": then the TA runs in this process. */
keymaster_error_t okm_device_open(const char* state_dir, okm_device** device);
/* The same with the TA always in this process (as with $ORVIK_EMBEDDED=1):
 * no daemon is started for a directory nobody serves; one that serves it
 * is still used. */
keymaster_error_t okm_device_open_embedded(const char* state_dir, okm_device** device);
/* Device behind a daemon's socket (NULL: as kmctl finds it: $KMCTL_SOCKET,
 * else the daemon serving the default state directory). */
keymaster_error_t okm_device_connect(const char* socket_path, okm_device** device);
/* 1 when the device's frames go to a daemon, 0 when to a TA in this
 * process (or for NULL). A child made by fork() can open a served state
 * directory again; an embedded TA stays its parent's. */
int okm_device_is_served(const okm_device* device);
void okm_device_close(okm_device* device);

/* Parameter lists: key descriptions, operation parameters, and the
 * characteristics and output parameters the TA returns. Each add function
 * takes tags of its type (KM_ENUM and KM_ENUM_REP tags for add_enum, and so
 * on) and returns KM_ERROR_INVALID_TAG for any other. */
okm_params* okm_params_new(void); /* NULL when out of memory */
void okm_params_free(okm_params* params);
keymaster_error_t okm_params_add_enum(okm_params* params, keymaster_tag_t tag, uint32_t value);
keymaster_error_t okm_params_add_uint(okm_params* params, keymaster_tag_t tag, uint32_t value);
keymaster_error_t okm_params_add_ulong(okm_params* params, keymaster_tag_t tag, uint64_t value);
keymaster_error_t okm_params_add_date(okm_params* params, keymaster_tag_t tag, uint64_t ms);
keymaster_error_t okm_params_add_bool(okm_params* params, keymaster_tag_t tag);
keymaster_error_t okm_params_add_bytes(okm_params* params, keymaster_tag_t tag,
                                       const uint8_t* data, size_t size);
size_t okm_params_count(const okm_params* params);
/* The element at index; its blob points into the list and lives as long as
 * it. KM_ERROR_INVALID_ARGUMENT past the end. */
keymaster_error_t okm_params_get(const okm_params* params, size_t index,
                                 keymaster_key_param_t* param);
/* Index of the first element with this tag at or after `start`, or -1. */
long okm_params_find(const okm_params* params, keymaster_tag_t tag, size_t start);

void okm_buffer_free(okm_buffer* buffer);
void okm_list_free(okm_list* list);

/* Supported lists. */
keymaster_error_t okm_get_supported_algorithms(okm_device* device, okm_list* algorithms);
keymaster_error_t okm_get_supported_block_modes(okm_device* device,
                                                keymaster_algorithm_t algorithm,
                                                keymaster_purpose_t purpose, okm_list* modes);
keymaster_error_t okm_get_supported_padding_modes(okm_device* device,
                                                  keymaster_algorithm_t algorithm,
                                                  keymaster_purpose_t purpose,
                                                  okm_list* paddings);
keymaster_error_t okm_get_supported_digests(okm_device* device, keymaster_algorithm_t algorithm,
                                            keymaster_purpose_t purpose, okm_list* digests);
keymaster_error_t okm_get_supported_import_formats(okm_device* device,
                                                   keymaster_algorithm_t algorithm,
                                                   okm_list* formats);
keymaster_error_t okm_get_supported_export_formats(okm_device* device,
                                                   keymaster_algorithm_t algorithm,
                                                   okm_list* formats);

keymaster_error_t okm_add_rng_entropy(okm_device* device, const uint8_t* data, size_t size);

/* Key creation. The key blob is required; hw_enforced and sw_enforced (the
 * key's characteristics) may be NULL when not wanted. */
keymaster_error_t okm_generate_key(okm_device* device, const okm_params* description,
                                   okm_buffer* key_blob, okm_params** hw_enforced,
                                   okm_params** sw_enforced);
keymaster_error_t okm_import_key(okm_device* device, const okm_params* description,
                                 keymaster_key_format_t format, const uint8_t* key_data,
                                 size_t key_data_size, okm_buffer* key_blob,
                                 okm_params** hw_enforced, okm_params** sw_enforced);

/* `app` carries KM_TAG_APPLICATION_ID / KM_TAG_APPLICATION_DATA when the key
 * was made with them. */
keymaster_error_t okm_get_key_characteristics(okm_device* device, const uint8_t* key_blob,
                                              size_t key_blob_size, const okm_params* app,
                                              okm_params** hw_enforced,
                                              okm_params** sw_enforced);
keymaster_error_t okm_export_key(okm_device* device, keymaster_key_format_t format,
                                 const uint8_t* key_blob, size_t key_blob_size,
                                 const okm_params* app, okm_buffer* key_data);
keymaster_error_t okm_delete_all_keys(okm_device* device);

/* Operations. out_params (may be NULL) receives what begin returns, such as
 * a generated nonce. update takes what it can of the input (*consumed, which
 * is required; call again with the rest), sent in frames of 1 MiB, and
 * returns the output produced so far; finish returns the rest, or checks
 * `signature` for a verify operation (NULL, 0 otherwise). A failed update or
 * finish ends the operation. */
keymaster_error_t okm_begin(okm_device* device, keymaster_purpose_t purpose,
                            const uint8_t* key_blob, size_t key_blob_size,
                            const okm_params* params, okm_params** out_params,
                            keymaster_operation_handle_t* handle);
keymaster_error_t okm_update(okm_device* device, keymaster_operation_handle_t handle,
                             const okm_params* params, const uint8_t* input, size_t input_size,
                             size_t* consumed, okm_buffer* output);
keymaster_error_t okm_finish(okm_device* device, keymaster_operation_handle_t handle,
                             const okm_params* params, const uint8_t* signature,
                             size_t signature_size, okm_buffer* output);
keymaster_error_t okm_abort(okm_device* device, keymaster_operation_handle_t handle);

/* How an operation on a key bound to user authentication gets its tokens
 * (okm_mint_auth_token), planned from the key's two lists: required when
 * they name a user secure id and not KM_TAG_NO_AUTH_REQUIRED; the first
 * user secure id; the lowest bit of the key's KM_TAG_USER_AUTH_TYPE
 * (HW_AUTH_PASSWORD for a key that accepts any or names none); one token at
 * begin for a key with KM_TAG_AUTH_TIMEOUT, else one naming the operation on
 * every update and finish. Either list may be NULL. */
typedef struct okm_auth_plan {
    int required;
    uint64_t user_secure_id;
    uint32_t authenticator_type;
    int at_begin;
} okm_auth_plan;
keymaster_error_t okm_plan_auth(const okm_params* hw_enforced, const okm_params* sw_enforced,
                                okm_auth_plan* plan);

/* One whole operation: begin with `params`, `input` in updates, finish
 * (with `signature` for a verify operation, NULL, 0 otherwise); *output
 * receives all its output, out_params (may be NULL) what begin returns.
 * Input of up to 1 MiB goes with begin and finish in one frame (one round
 * trip to a daemon), unless a token must name the operation. `auth` (NULL:
 * none) says how to authenticate; a token that cannot be had fails the
 * call with KM_ERROR_UNKNOWN_ERROR and okm_failure() saying why. The
 * operation has ended when the call returns, whatever its result. */
keymaster_error_t okm_run(okm_device* device, keymaster_purpose_t purpose,
                          const uint8_t* key_blob, size_t key_blob_size,
                          const okm_params* params, const okm_auth_plan* auth,
                          const uint8_t* input, size_t input_size, const uint8_t* signature,
                          size_t signature_size, okm_params** out_params, okm_buffer* output);

/* User authentication through the simulated Gatekeeper of a daemon started
 * with `kmctl serve --simulate-gatekeeper`: a token (69 bytes) saying that
 * the user `user_secure_id` has just authenticated with `authenticator_type`
 * (one hw_authenticator_type_t bit, HW_AUTH_PASSWORD = 1 or
 * HW_AUTH_FINGERPRINT = 2). A key bound to user authentication takes it as
 * KM_TAG_AUTH_TOKEN: a key with KM_TAG_AUTH_TIMEOUT at begin, with challenge
 * 0; any other on every update and finish, with the operation's handle as
 * challenge. KM_ERROR_UNKNOWN_ERROR, okm_failure() saying why, from a device
 * that mints none (a TA in this process, a daemon without the option). */
keymaster_error_t okm_mint_auth_token(okm_device* device, uint64_t challenge,
                                      uint64_t user_secure_id, uint32_t authenticator_type,
                                      okm_buffer* token);

/* Named keys
 *
 * A device has a key directory (okm_key_dir): by default "keys" inside its
 * state directory (for okm_device_connect, the default state directory's),
 * or $ORVIK_KEY_DIR, or what okm_set_key_dir names. Each key in it has a
 * label and holds its key blob and what a listing needs without the TA;
 * listing and finding keys read files only, never ask the TA. The
 * directory and its files must be the user's own and closed to others
 * (checked on every call); a missing directory holds no keys and is
 * created, mode 0700, by the first save.
 *
 * Labels are 1 to OKM_LABEL_MAX characters from A-Z a-z 0-9 . _ - + @,
 * beginning with a letter or digit. The id is the SHA-1 of the public key's
 * SubjectPublicKeyInfo DER (of the key blob for AES and HMAC keys), as the
 * PKCS#11 module shows it in CKA_ID.
 *
 * Errors: KM_ERROR_INVALID_ARGUMENT for a label that is not valid, names no
 * key (get, remove) or is taken (save without replace); KM_ERROR_UNKNOWN_ERROR
 * when the directory or a file there is refused or cannot be used; in both
 * cases okm_failure() names the path and the fix. */
#define OKM_LABEL_MAX 64
#define OKM_KEY_ID_SIZE 20
#define OKM_KEY_USER_AUTH 1u /* bound to user authentication */
#define OKM_KEY_APP_BOUND 2u /* made with an application id or data */

typedef struct {
    char label[OKM_LABEL_MAX + 1];
    uint8_t id[OKM_KEY_ID_SIZE];
    keymaster_algorithm_t algorithm;
    uint32_t key_size;                 /* bits: RSA modulus, EC curve, AES or HMAC key */
    keymaster_key_origin_t origin;
    uint32_t flags;                    /* OKM_KEY_* */
    uint64_t created_ms;               /* wall clock, ms since the epoch */
    okm_buffer key_blob;
    okm_buffer public_key;             /* SubjectPublicKeyInfo DER; empty for AES and HMAC */
    okm_params* hw_enforced;           /* the authorization lists the TA gave it */
    okm_params* sw_enforced;
} okm_key;

/* Whether `ref`, as kmctl's -k and the provider's URI take a key, names
 * one by label: "label=NAME" always, text with a '/' never, other text when
 * no file of that name exists. 1 with the label copied to `label`, 0 for a
 * file path, -1 for a label that is not valid (or NULL arguments). */
int okm_key_reference(const char* ref, char label[OKM_LABEL_MAX + 1]);

/* The device's key directory ("" when it has none). Valid until the next
 * okm_set_key_dir on the device or its close. */
const char* okm_key_dir(okm_device* device);
/* Uses `dir` as the device's key directory from now on (NULL: back to the
 * default). Not while another thread uses the device. */
keymaster_error_t okm_set_key_dir(okm_device* device, const char* dir);
/* Every key, sorted by label; records that cannot be read are left out. */
keymaster_error_t okm_keys_list(okm_device* device, okm_key** keys, size_t* count);
void okm_keys_free(okm_key* keys, size_t count);
keymaster_error_t okm_key_get(okm_device* device, const char* label, okm_key* key);
/* Frees what an okm_key holds and empties it. */
void okm_key_clear(okm_key* key);
/* Names `key_blob` `label`: asks the TA for its characteristics and public
 * key (with `app`, the application id and data of a key bound to them) and
 * writes its record, atomically. Without `replace` a taken label fails. */
keymaster_error_t okm_key_save(okm_device* device, const char* label, const uint8_t* key_blob,
                               size_t key_blob_size, const okm_params* app, int replace);
/* Removes the label's record. The TA keeps nothing to remove: a copy of the
 * blob kept elsewhere still opens until okm_delete_all_keys. */
keymaster_error_t okm_key_remove(okm_device* device, const char* label);

#ifdef __cplusplus
}
#endif

#endif /* ORVIK_KM_CLIENT_H_ */
