/* The C interface of libZELdevice, the device access library.
 *
 * Everything the service does with hardware passes through these functions:
 * start-up, the list of connected HID interfaces, chunk streams (reports,
 * driver calls and pauses), callbacks, and timed output sequences. All
 * functions may be called from any thread, return 32-bit status codes
 * (0 for success, one fixed value per cause, below) and never throw.
 *
 * Ownership: lists from DeviceLib_GetDevices belong to the caller until
 * given back whole to DeviceLib_FreeDevices. A DeviceInfo passed to a
 * callback is valid only during the call. Chunk streams, reply buffers and
 * sequence data belong to the caller; Sequencer_NewSequence copies them. */
#ifndef ZEL_DEVICELIB_SHARE_INC_ZELDEVICE_H_
#define ZEL_DEVICELIB_SHARE_INC_ZELDEVICE_H_

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One usage pair of one matched HID interface. The name holds the
 * interface's manufacturer string as UTF-16 code units packed two to a wide
 * character (at most 127 units, then zero units): read the array as up to
 * 128 uint16_t units ending at the first zero unit. */
typedef struct DeviceInfo {
  wchar_t _product_name[128];
  uint32_t _handle; /* (product id * 65536) + primary usage + primary usage page, mod 2^32 */
  uint32_t _pid;
  uint32_t _vid;
  uint32_t _usage;
  uint32_t _usagePage;
  uint32_t _inputReportSize;
  uint32_t _outputReportSize;
  uint32_t _featureReportSize;
  uint32_t _versionNumber;
  struct DeviceInfo* _next; /* next record of a DeviceLib_GetDevices list */
} DeviceInfo;

/* One keyboard or mouse event (callback kind 3). */
typedef struct DeviceEvent {
  uint8_t _function; /* 0 mouse button, 2 keyboard key */
  uint8_t _page;     /* HID usage page: 1 */
  uint16_t _code;    /* button bit mask, or keyboard usage */
  uint32_t _data;    /* 1 pressed, 0 released */
  uint32_t _timestamp; /* milliseconds since the epoch, truncated to 32 bits */
} DeviceEvent;

/* One report of a command-interface collection (callback kind 4): the report
 * id, then the report. The bytes are freed when the callback returns. */
typedef struct CommandInterfaceEvent {
  int32_t _length;
  uint8_t* _data;
} CommandInterfaceEvent;

/* Firmware status (callback kinds 1 and 2). */
typedef enum DEVICELIB_FWSTATUS {
  DEVICELIB_FWSTATUS_STARTED = 0,
  DEVICELIB_FWSTATUS_PROGRESS = 1,
  DEVICELIB_FWSTATUS_FINISHED = 2,
  DEVICELIB_FWSTATUS_FAILED = 3
} DEVICELIB_FWSTATUS;

typedef struct FirmwareFlashingContext {
  uint32_t status;
  uint32_t data;
} FirmwareFlashingContext;

/* Callback of DeviceLib_SetCallback. Kind 0: (record copy, uint32_t* flag:
 * 1 appeared, 0 went away). Kinds 1, 2: (record, FirmwareFlashingContext*).
 * Kind 3: (NULL, DeviceEvent*). Kind 4: (record, CommandInterfaceEvent*).
 * Kind 5: (record copy or NULL, uint32_t* command id). */
typedef void (*DeviceLibCallback)(DeviceInfo* device, void* argument);

typedef void (*SequencerEndCallback)(uint32_t sequence_id);

/* Status codes. */
#define DEVICELIB_OK 0x00000000u
#define DEVICELIB_ERR_NO_HID_LIBRARY 0x01DEFF0Fu
#define DEVICELIB_ERR_UNHANDLED_CHUNK 0x00BADAF6u
#define DEVICELIB_ERR_BAD_CONFIG_CHUNK 0x0BAD512Eu
#define DEVICELIB_ERR_CHUNK_OVERRUN 0xBFF253A1u
#define DEVICELIB_ERR_NO_DRIVER_CLIENT 0xBAD5511Bu
#define DEVICELIB_ERR_NO_HEADSET_LIBRARY 0x5C200000u
#define DEVICELIB_ERR_NO_SUCH_DEVICE 0x0DE90F9Du
#define DEVICELIB_ERR_FIRMWARE_FILE 0x0BADF11Eu
#define DEVICELIB_ERR_FIRMWARE_FAILED 0xF1A5FA11u
#define DEVICELIB_ERR_OPEN 0x09E9FA11u
#define DEVICELIB_ERR_SET_REPORT 0x3F17FA11u
#define DEVICELIB_ERR_GET_REPORT 0xFEADFA11u
#define DEVICELIB_ERR_INPUT_TIMEOUT 0xFEAD7007u
#define DEVICELIB_ERR_HID_REFUSED 0xBEEFBEEFu
#define DEVICELIB_ERR_DRIVER_CALL 0xCA11FA11u
#define DEVICELIB_ERR_MISSING_RECORD 0x0BADDA7Au
#define DEVICELIB_ERR_BOOTLOADER 0xDEADBEEFu
#define SEQUENCER_ERR_NO_SLOT 0xFFFFFFFEu
#define SEQUENCER_ERR_UNKNOWN_ID 0xFFFFFFFCu
#define SEQUENCER_ERR_NOT_RUNNING 0xFFFFFFFBu
#define SEQUENCER_ERR_RUNNING 0xFFFFFFFAu
#define SEQUENCER_ERR_BAD_ARGUMENTS 0xFFFFFFFDu

/* Starts the HID layer (and, where present, the driver client). Returns 0;
 * a HID facility that cannot be used leaves the library finding no devices.
 * When the environment variable ZEL_HID_SCENARIO names a scenario file (or
 * DeviceLibSim_UseScenario was called), a simulated HID bus is used instead
 * of the real one and a warning is logged. A second call starts nothing. */
uint32_t DeviceLib_Initialize(void);
uint32_t DeviceLib_GetDevices(DeviceInfo** list);
uint32_t DeviceLib_FreeDevices(DeviceInfo* list);
uint32_t DeviceLib_Read(uint32_t handle, uint32_t protocol, uint8_t* buffer, uint32_t length);
uint32_t DeviceLib_Write(uint32_t handle, uint32_t protocol, uint8_t* buffer, uint32_t length);
uint32_t DeviceLib_SendCommand(uint32_t handle, uint32_t protocol, uint8_t* buffer, uint32_t length);
uint32_t DeviceLib_SetCallback(uint32_t kind, DeviceLibCallback callback);

uintptr_t Sequencer_Initialize(SequencerEndCallback on_end);
uint32_t Sequencer_NewSequence(const char* name, uint32_t handle, uint32_t protocol, uint32_t repeat,
                               const uint8_t* template_bytes, uint32_t template_length,
                               const uint16_t* rewrite, uint32_t rewrite_count, const uint8_t* frames,
                               uint32_t frames_length);
uint32_t Sequencer_DeleteSequence(uint32_t id);
uint32_t Sequencer_StartSequence(uint32_t id);
uint32_t Sequencer_ResumeSequence(uint32_t id);
uint32_t Sequencer_StopSequence(uint32_t id);
uint32_t Sequencer_StopDevice(uint32_t handle);

/* The simulated HID bus, in process (the same as a scenario file and its
 * control socket). A scenario is a JSON object: {"devices": [...], "log":
 * path, "socket": path}; see devicelib/sim/fake_hid_bus.h. UseScenario must
 * come before DeviceLib_Initialize; the others need the simulated bus in use
 * (else DEVICELIB_ERR_NO_HID_LIBRARY). Bad JSON: DEVICELIB_ERR_HID_REFUSED. */
uint32_t DeviceLibSim_UseScenario(const char* scenario_json);
uint32_t DeviceLibSim_Plug(const char* device_json);
uint32_t DeviceLibSim_Unplug(uint32_t location_id);
uint32_t DeviceLibSim_Input(uint32_t location_id, const uint8_t* report, uint32_t length);
/* A command binding fires in the simulated driver: every command-binding
 * registration of the product is notified with the command id. */
uint32_t DeviceLibSim_Command(uint32_t product_id, uint32_t command_id);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_DEVICELIB_SHARE_INC_ZELDEVICE_H_ */
