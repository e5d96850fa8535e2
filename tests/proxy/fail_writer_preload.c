/*
 * Preloaded into the proxy's binary by tests (LD_PRELOAD): the DDS writer of the topic named
 * by TARNWICK_FAIL_WRITER_TOPIC (the DDS name, "rt/..."), when asked for, fails after
 * TARNWICK_FAIL_WRITER_PAUSE_MS milliseconds: a publisher whose set-up stalls, then fails.
 * Every other writer comes from the real library. The library itself is looked up only when a
 * writer is made, so processes without it (the shell that starts the binary) are unaffected.
 */

#define _GNU_SOURCE
#include <dds/dds.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef dds_entity_t (*create_writer_fn)(dds_entity_t, dds_entity_t, const dds_qos_t*, const dds_listener_t*);
typedef dds_return_t (*get_name_fn)(dds_entity_t, char*, size_t);

static int IsTarget(dds_entity_t topic) {
  const char* target = getenv("TARNWICK_FAIL_WRITER_TOPIC");
  get_name_fn get_name = (get_name_fn)dlsym(RTLD_DEFAULT, "dds_get_name");
  char name[256];
  return target != NULL && get_name != NULL && get_name(topic, name, sizeof name) >= 0 && strcmp(name, target) == 0;
}

dds_entity_t dds_create_writer(dds_entity_t participant_or_publisher, dds_entity_t topic, const dds_qos_t* qos,
                               const dds_listener_t* listener) {
  if (IsTarget(topic)) {
    const char* pause = getenv("TARNWICK_FAIL_WRITER_PAUSE_MS");
    const long ms = pause != NULL ? atol(pause) : 0;
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return DDS_RETCODE_ERROR;
  }
  create_writer_fn real = (create_writer_fn)dlsym(RTLD_NEXT, "dds_create_writer");
  return real(participant_or_publisher, topic, qos, listener);
}
