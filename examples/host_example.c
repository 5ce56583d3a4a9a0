/* A minimal host: start Cove, publish a retained message, print the statistics, stop. */
#include <cove.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    int port = argc > 1 ? atoi(argv[1]) : 1883; /* TCP port; WebSocket stays off */
    if (mqtt_broker_start(port, 0, NULL) != 0) {
        fprintf(stderr, "%s\n", mqtt_last_error());
        return 1;
    }
    mqtt_publish("greeting", "hello from the host", 1, 1);
    printf("%s\n", mqtt_get_stats_json());
    return mqtt_broker_stop();
}
