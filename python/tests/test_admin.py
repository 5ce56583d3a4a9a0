"""The administrative methods of Broker against real paho clients: disconnect,
sessions, subscriptions, retained pages and deleting a retained message."""
import pytest

import cove
from conftest import Paho, wait_until


def test_admin_methods_act_on_real_clients(broker):
    keeper = Paho(broker.port, "keeper")
    assert keeper.connected.wait(10)
    keeper.subscribe("k/#", 1)
    for t in ("r/b", "r/a", "r/c"):
        broker.publish(t, "v-" + t, retain=True)
    page = broker.retained("r/#", limit=2)
    assert [m["topic"] for m in page["messages"]] == ["r/a", "r/b"]
    assert page["next"] == "r/b"
    rest = broker.retained("r/#", limit=2, after=page["next"])
    assert [m["topic"] for m in rest["messages"]] == ["r/c"] and rest["next"] is None
    assert rest["messages"][0]["payload"] == "v-r/c"

    subs = broker.subscriptions()
    assert any(s["client_id"] == "keeper" and s["filter"] == "k/#" for s in subs)
    assert broker.sessions() == []  # a clean-session client keeps no session

    broker.disconnect_client("keeper")
    assert wait_until(lambda: not any(c["client_id"] == "keeper" for c in broker.clients()))
    with pytest.raises(cove.CoveError, match="no connected client"):
        broker.disconnect_client("keeper")
    with pytest.raises(cove.CoveError, match="no session"):
        broker.remove_session("keeper")

    broker.delete_retained("r/a")
    assert [m["topic"] for m in broker.retained()["messages"]] == ["r/b", "r/c"]
    with pytest.raises(cove.CoveError, match="no retained message"):
        broker.delete_retained("r/a")
    with pytest.raises(cove.CoveError, match="invalid filter"):
        broker.retained("r/#/x")
    keeper.c.loop_stop()
