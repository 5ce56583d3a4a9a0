// Authorization of connections and their operations (authorize.cpp): the
// host's hooks when set, else the credentials table and the access rules.
// Called by the packet handlers on the worker thread with s_mutex held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cove.h"

struct client;
enum class handled : int8_t; // transport/engine.h

void authorize_set_auth_hook(mqtt_auth_callback fn, void *ctx);
void authorize_set_acl_hook(mqtt_acl_callback fn, void *ctx);

// 1 when the CONNECT's credentials are accepted; decides the connection's
// access principal too. The user name is "" when the CONNECT had none.
int authorize_connect(client *c, const char *username, const uint8_t *password, size_t len);
// Whether the connection may subscribe to the filter / publish to the topic
// / receive a message of the topic (retained and queued deliveries).
bool authorize_subscribe(client *c, const char *filter);
bool authorize_publish(client *c, const char *topic);
bool authorize_read(client *c, const char *topic);
// Whether a will of the client and user (user name "" for none) may be
// published to the topic now: the same publish rules as a PUBLISH, asked
// again at the moment of publication since they may have changed since
// CONNECT. A refusal counts as a denied publication.
bool authorize_will(const char *client_id, const char *username, const char *topic);
// The same decision for a user without a connection (the host's admin front
// end): access is MQTT_ACL_SUBSCRIBE (topic is a filter), _PUBLISH or _READ.
bool authorize_check(const char *username, const char *client_id, const char *topic, int access);
// After the credentials and rules were replaced: each connection's
// principal is decided again, and a connection whose user the new
// credentials no longer list (it could not log in now) is closed, MQTT 5
// ones with DISCONNECT 0x87 (not authorized); their wills follow the usual
// rules. Under the host's auth hook logins are the host's: none is closed.
void authorize_after_reload();
// The SUBACK code of a refused filter: 0x80, or 0x87 (not authorized) for MQTT 5.
uint8_t authorize_denied_suback(const client *c);
// Answers a refused PUBLISH: PUBACK 0x87 for MQTT 5 at QoS 1, a plain PUBACK
// for 3.1.1 (acknowledged and dropped), nothing at QoS 0. Returns ok.
handled authorize_publish_denied(client *c, int qos, uint16_t pid);
