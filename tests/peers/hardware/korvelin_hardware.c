/*
 * Stand-in of the robot's hardware-information library for tests: the same C functions,
 * answering configurable values.
 *
 * Every answer is looked up by key, first in values set through tarnwick_hw_standin_set(),
 * then in the environment variable TARNWICK_FAKE_HW_<KEY> (key upper-cased, '.' as '_'),
 * else a built-in default. The value "<null>" in the environment, or a NULL value set
 * through the control function, makes the function return NULL.
 *
 * Keys: uuid, hw_uuid, robot_sn, machine_id, cpu_serial_number, robot_version,
 * robot_version_code, board_type, board_type_code, robot_status, robot_status_code,
 * info.<key> (get_hardware_info), create ("null": _create returns NULL),
 * write ("fail": the write functions return false).
 * The write functions store what they are given under uuid, robot_sn and
 * robot_status_code, so later objects read it back.
 */

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum {
  SLOT_UUID,
  SLOT_HW_UUID,
  SLOT_ROBOT_SN,
  SLOT_MACHINE_ID,
  SLOT_CPU,
  SLOT_VERSION,
  SLOT_BOARD,
  SLOT_STATUS,
  SLOT_INFO,
  SLOT_COUNT
};

/* Texts handed out stay valid until the same function is called again on the object, or
 * the object is destroyed. */
typedef struct KorvelinHardwareInformation {
  char* slots[SLOT_COUNT];
} KorvelinHardwareInformation;

typedef struct Override {
  char* key;
  char* value; /* NULL: answer NULL */
  struct Override* next;
} Override;

static pthread_mutex_t overrides_mu = PTHREAD_MUTEX_INITIALIZER;
static Override* overrides; /* guarded by overrides_mu */
static int live_objects;    /* guarded by overrides_mu */
static int created_objects; /* guarded by overrides_mu */

static char* dup_or_null(const char* s) { return s ? strdup(s) : NULL; }

static void set_locked(const char* key, const char* value) {
  for (Override* o = overrides; o; o = o->next) {
    if (strcmp(o->key, key) == 0) {
      free(o->value);
      o->value = dup_or_null(value);
      return;
    }
  }
  Override* o = calloc(1, sizeof *o);
  o->key = strdup(key);
  o->value = dup_or_null(value);
  o->next = overrides;
  overrides = o;
}

/* A malloc'd copy of the answer for `key`, or NULL when the answer is NULL. */
static char* lookup(const char* key, const char* fallback) {
  pthread_mutex_lock(&overrides_mu);
  for (Override* o = overrides; o; o = o->next) {
    if (strcmp(o->key, key) == 0) {
      char* v = dup_or_null(o->value);
      pthread_mutex_unlock(&overrides_mu);
      return v;
    }
  }
  pthread_mutex_unlock(&overrides_mu);

  char name[256];
  int n = snprintf(name, sizeof name, "TARNWICK_FAKE_HW_");
  for (const char* k = key; *k && n < (int)sizeof name - 1; ++k, ++n) {
    char c = *k;
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
    name[n] = c;
  }
  name[n] = '\0';
  const char* env = getenv(name);
  if (env) return strcmp(env, "<null>") == 0 ? NULL : strdup(env);
  return dup_or_null(fallback);
}

static const char* answer(KorvelinHardwareInformation* obj, int slot, const char* key, const char* fallback) {
  if (!obj) return NULL;
  free(obj->slots[slot]);
  obj->slots[slot] = lookup(key, fallback);
  return obj->slots[slot];
}

static int answer_int(const char* key, int fallback) {
  char* v = lookup(key, NULL);
  int out = v ? atoi(v) : fallback;
  free(v);
  return out;
}

static bool writes_fail(void) {
  char* v = lookup("write", NULL);
  bool fail = v && strcmp(v, "fail") == 0;
  free(v);
  return fail;
}

/* Control functions for tests. */

void tarnwick_hw_standin_set(const char* key, const char* value) {
  pthread_mutex_lock(&overrides_mu);
  set_locked(key, value);
  pthread_mutex_unlock(&overrides_mu);
}

void tarnwick_hw_standin_reset(void) {
  pthread_mutex_lock(&overrides_mu);
  while (overrides) {
    Override* o = overrides;
    overrides = o->next;
    free(o->key);
    free(o->value);
    free(o);
  }
  pthread_mutex_unlock(&overrides_mu);
}

int tarnwick_hw_standin_live_objects(void) {
  pthread_mutex_lock(&overrides_mu);
  int n = live_objects;
  pthread_mutex_unlock(&overrides_mu);
  return n;
}

int tarnwick_hw_standin_created_objects(void) {
  pthread_mutex_lock(&overrides_mu);
  int n = created_objects;
  pthread_mutex_unlock(&overrides_mu);
  return n;
}

/* The library's functions. */

KorvelinHardwareInformation* KorvelinHardwareInformation_create(void) {
  char* mode = lookup("create", NULL);
  bool refuse = mode && strcmp(mode, "null") == 0;
  free(mode);
  if (refuse) return NULL;
  KorvelinHardwareInformation* obj = calloc(1, sizeof *obj);
  pthread_mutex_lock(&overrides_mu);
  ++live_objects;
  ++created_objects;
  pthread_mutex_unlock(&overrides_mu);
  return obj;
}

void KorvelinHardwareInformation_destroy(KorvelinHardwareInformation* obj) {
  if (!obj) return;
  for (int i = 0; i < SLOT_COUNT; ++i) free(obj->slots[i]);
  free(obj);
  pthread_mutex_lock(&overrides_mu);
  --live_objects;
  pthread_mutex_unlock(&overrides_mu);
}

const char* KorvelinHardwareInformation_get_uuid(KorvelinHardwareInformation* obj) {
  return answer(obj, SLOT_UUID, "uuid", "6f1c2a7e9b3d4c5f8a0b1c2d3e4f5a6b");
}

const char* KorvelinHardwareInformation_get_hw_uuid(KorvelinHardwareInformation* obj) {
  return answer(obj, SLOT_HW_UUID, "hw_uuid", "00112233445566778899aabbccddeeff");
}

const char* KorvelinHardwareInformation_get_robot_sn(KorvelinHardwareInformation* obj) {
  return answer(obj, SLOT_ROBOT_SN, "robot_sn", "a1b2c3d4e5f60718293a4b5c6d7e8f90");
}

const char* KorvelinHardwareInformation_get_machine_id(KorvelinHardwareInformation* obj) {
  return answer(obj, SLOT_MACHINE_ID, "machine_id", "0f0e0d0c0b0a09080706050403020100");
}

const char* KorvelinHardwareInformation_get_cpu_serial_number(KorvelinHardwareInformation* obj) {
  return answer(obj, SLOT_CPU, "cpu_serial_number", "standin-cpu-0001");
}

const char* KorvelinHardwareInformation_get_robot_version(KorvelinHardwareInformation* obj) {
  return answer(obj, SLOT_VERSION, "robot_version", "3.0.0");
}

int KorvelinHardwareInformation_get_robot_version_code(KorvelinHardwareInformation* obj) {
  (void)obj;
  return answer_int("robot_version_code", 300);
}

const char* KorvelinHardwareInformation_get_board_type(KorvelinHardwareInformation* obj) {
  return answer(obj, SLOT_BOARD, "board_type", "standin");
}

int KorvelinHardwareInformation_get_board_type_code(KorvelinHardwareInformation* obj) {
  (void)obj;
  return answer_int("board_type_code", 1);
}

const char* KorvelinHardwareInformation_get_robot_status(KorvelinHardwareInformation* obj) {
  return answer(obj, SLOT_STATUS, "robot_status", "normal");
}

int KorvelinHardwareInformation_get_robot_status_code(KorvelinHardwareInformation* obj) {
  (void)obj;
  return answer_int("robot_status_code", 0);
}

const char* KorvelinHardwareInformation_get_hardware_info(KorvelinHardwareInformation* obj, const char* key) {
  if (!key) return NULL;
  char full[256];
  snprintf(full, sizeof full, "info.%s", key);
  return answer(obj, SLOT_INFO, full, NULL);
}

bool KorvelinHardwareInformation_writeUuid(KorvelinHardwareInformation* obj, const char* text) {
  if (!obj || !text || writes_fail()) return false;
  tarnwick_hw_standin_set("uuid", text);
  return true;
}

bool KorvelinHardwareInformation_writeSerial(KorvelinHardwareInformation* obj, const char* text) {
  if (!obj || !text || writes_fail()) return false;
  tarnwick_hw_standin_set("robot_sn", text);
  return true;
}

bool KorvelinHardwareInformation_writeRobotStatus(KorvelinHardwareInformation* obj, uint16_t status) {
  if (!obj || writes_fail()) return false;
  char text[16];
  snprintf(text, sizeof text, "%u", (unsigned)status);
  tarnwick_hw_standin_set("robot_status_code", text);
  return true;
}
