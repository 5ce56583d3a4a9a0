// TEMPORARY stand-ins for functions whose own files land separately.
// Whoever lands the real function deletes its stand-in here; the file goes when empty.
#include <cstdlib>

#include "cove.h"
#include "history/history.h"
#include "protocol/protocol.h"
#include "transport/transport.h"

extern "C" COVE_API const char *mqtt_get_stats_json(void) { return "{}"; }
extern "C" COVE_API int mqtt_publish(const char *, const char *, int, int) { return -1; }
