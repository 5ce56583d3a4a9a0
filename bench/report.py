#!/usr/bin/env python3
# Turns the raw results of scripts/bench into the table of medians and ratios.
# Reads only the results file it is given; it starts nothing and measures nothing.
import statistics
import sys

# (figure, scenario label, unit, target text, kind of target)
#   "ratio>=x": Cove/Mosquitto at least x; "ratio<=x": at most x;
#   "abs<=x" / "abs>=x": Cove's own figure; "relay>=x": Cove over the raw relay's figure.
FIGURES = [
    ("fanin_msgs_per_s", "fan-in 8:1, QoS 0, 64 B", "msg/s", "ratio>=3.0"),
    ("fanout_deliveries_per_s", "fan-out 1:100, QoS 0, 64 B", "deliveries/s", "ratio>=3.0"),
    ("shared_deliveries_per_s", "shared subscription, 1 to a group of 10, QoS 0, 64 B",
     "deliveries/s", "ratio>=3.0"),
    ("fanout_v5_deliveries_per_s", "fan-out 1:100 over MQTT 5, QoS 0, 64 B", "deliveries/s", ""),
    ("fanout_v5_same_size_deliveries_per_s", "the same, 123 B payload (packets as below)",
     "deliveries/s", ""),
    ("fanout_props_deliveries_per_s", "the same, 64 B and two User Properties", "deliveries/s", ""),
    ("fanout_props_ratio", "fan-out: properties over same-size packets", "ratio", "abs>=0.85"),
    ("throughput_msgs_per_s", "throughput 1:1, QoS 0, 64 B", "msg/s", "ratio>=3.0"),
    ("qos1_puback_p50_us", "QoS 1 @2000/s, publish to PUBACK p50", "us", ""),
    ("qos1_puback_p99_us", "QoS 1 @2000/s, publish to PUBACK p99", "us", "ratio<=1.0"),
    ("qos1_delivery_p50_us", "QoS 1 @2000/s, publish to delivery p50", "us", ""),
    ("qos1_delivery_p99_us", "QoS 1 @2000/s, publish to delivery p99", "us", "ratio<=1.0"),
    ("big_mb_per_s", "1 MiB packets 1:1", "MB/s", "relay>=0.8"),
    ("idle_connects_per_s", "1,000 idle connections: connects", "conn/s", "ratio>=1.0"),
    ("idle_kib_per_conn", "1,000 idle connections: resident memory", "KiB/conn", "abs<=2"),
    ("cmax_connections", "cmax: connections held (descriptor limit)", "conn", ""),
    ("cmax_held_after", "cmax: still open after the hold (keep-alive 60)", "conn", ""),
    ("cmax_connects_per_s", "cmax: connects (5 processes, 256 in flight each)", "conn/s",
     "ratio>=1.0"),
    ("cmax_kib_per_conn", "cmax: resident memory, 2 subscriptions each", "KiB/conn", "abs<=2"),
    ("cmax_idle_cpu_pct", "cmax: broker CPU while they are held", "% of a core", "abs<=2"),
    ("cmax_one_to_one_us", "cmax: 1 to 1 round trip among them", "us", ""),
    ("cmax_broadcast_ms", "cmax: a broadcast to all of them", "ms", ""),
    ("t8_cmax_connects_per_s", "cmax: connects, Cove on 8 threads", "conn/s", ""),
    ("t8_cmax_kib_per_conn", "cmax: resident memory, Cove on 8 threads", "KiB/conn", "abs<=2"),
    ("t8_cmax_idle_cpu_pct", "cmax: broker CPU while held, Cove on 8 threads", "% of a core",
     "abs<=2"),
    ("scaling_10_deliveries_per_s", "shared topic, 10 subscribers", "deliveries/s", ""),
    ("scaling_1000_deliveries_per_s", "shared topic, 1,000 subscribers", "deliveries/s", ""),
    ("scaling_ratio", "scaling: 1,000 over 10", "ratio", "abs>=0.7"),
    ("sessions_0_msgs_per_s", "throughput 1:1, no offline sessions", "msg/s", ""),
    ("sessions_1000_msgs_per_s", "throughput 1:1, 1,000 offline sessions", "msg/s", ""),
    ("sessions_10000_msgs_per_s", "throughput 1:1, 10,000 offline sessions", "msg/s", "ratio>=10"),
    ("sessions_ratio", "sessions: 10,000 over none", "ratio", "abs>=0.8"),
    ("filters_10_msgs_per_s", "throughput 1:1, subscriber with 10 filters", "msg/s", ""),
    ("filters_10000_msgs_per_s", "throughput 1:1, subscriber with 10,001 filters", "msg/s", ""),
    ("filters_ratio", "filters: 10,001 over 10", "ratio", "abs>=0.8"),
    ("bystander_10_msgs_per_s", "throughput 1:1, a bystander holding 10 filters", "msg/s", ""),
    ("bystander_10000_msgs_per_s", "throughput 1:1, a bystander holding 10,000 filters", "msg/s",
     ""),
    ("bystander_ratio", "bystander: 10,000 filters over 10", "ratio", "abs>=0.8"),
    ("bystander_subscribe_cpu_ms", "bystander: broker CPU to subscribe 10,000 filters", "ms", ""),
    ("retained_first_per_s", "retained store: first 10,000 distinct topics", "msg/s", ""),
    ("retained_last_per_s", "retained store: last 10,000 of 100,000", "msg/s", "ratio>=3"),
    ("retained_last_over_first", "retained store: last over first", "ratio", "abs>=0.8"),
    ("retained_replay_per_s", "retained store: a new subscriber gets all 100,000", "msg/s", ""),
    ("log_off_fanin_msgs_per_s", "fan-in 8:1, daily log off", "msg/s", ""),
    ("log_on_fanin_msgs_per_s", "fan-in 8:1, daily log on", "msg/s", ""),
    ("log_ratio", "daily log: on over off", "ratio", "abs>=0.9"),
    ("memory_rss_mib", "10,000 offline sessions on #, 200 QoS 1 msgs of 16 KiB: resident", "MiB",
     "ratio<=2.0"),
    ("stored_memory_rss_mib", "the same, Cove with storage on", "MiB", "ratio<=2.0"),
    ("ws_msgs_per_s", "WebSocket + deflate 1:1, 64 B (report only)", "msg/s", ""),
    ("tls_throughput_msgs_per_s", "TLS throughput 1:1, QoS 0, 64 B", "msg/s", "ratio>=3.0"),
    ("tls_fanin_msgs_per_s", "TLS fan-in 8:1, QoS 0, 64 B", "msg/s", "ratio>=3.0"),
    ("tls_handshakes_per_s", "TLS set-ups (full handshake, ECDSA P-256, CONNECT)", "conn/s",
     "ratio>=1.0"),
    ("bridge_qos0_msgs_per_s", "bridge into Mosquitto 4:1, QoS 0, 64 B", "msg/s", "ratio>=3.0"),
    ("bridge_qos1_msgs_per_s", "bridge into Mosquitto 4:1, QoS 1, 64 B", "msg/s", "ratio>=3.0"),
    ("bridge_qos0_edge_cpu_us_per_msg", "bridge, QoS 0: the edge's CPU per message", "us", ""),
    ("bridge_qos1_edge_cpu_us_per_msg", "bridge, QoS 1: the edge's CPU per message", "us", ""),
    ("durable_acked_per_s", "durable: 8 publishers x 64 QoS 1 in flight to a persistent session, "
     "acknowledged (Cove in sync mode, Mosquitto with persistence)", "msg/s", ""),
    ("snapshot_durable_acked_per_s", "the same, Cove in snapshot mode", "msg/s", ""),
    ("durable_sync_over_snapshot", "durable: sync mode over snapshot mode", "ratio", "abs>=0.5"),
    ("durable_puback_p50_us", "durable: QoS 1 @2000/s, publish to PUBACK p50 (sync mode)", "us", ""),
    ("durable_puback_p99_us", "durable: QoS 1 @2000/s, publish to PUBACK p99 (sync mode)", "us",
     "abs<=2000"),
    ("snapshot_durable_puback_p99_us", "the same p99, snapshot mode", "us", ""),
    ("write_amp_snapshot_kib_per_s", "write-amp: 100,000 retained, 10 changes/s, snapshot mode",
     "KiB/s", ""),
    ("write_amp_journal_kib_per_s", "write-amp: the same, journal mode", "KiB/s", "abs<=64"),
    ("write_amp_sync_kib_per_s", "write-amp: the same, sync mode", "KiB/s", "abs<=64"),
    ("load_snapshot_s", "load: 100,000 retained in the snapshot alone", "s", ""),
    ("load_journal_s", "load: the same plus a journal of 1,000,000 records", "s", ""),
    ("load_ratio", "load: with the journal over the snapshot alone", "ratio", "abs<=2"),
    ("t1_pairs_msgs_per_s", "threads: 64 pairs, a topic each, QoS 0, 64 B, 1 thread",
     "msg/s", ""),
    ("t2_pairs_msgs_per_s", "threads: 64 pairs, a topic each, QoS 0, 64 B, 2 threads",
     "msg/s", ""),
    ("t4_pairs_msgs_per_s", "threads: 64 pairs, a topic each, QoS 0, 64 B, 4 threads",
     "msg/s", ""),
    ("t8_pairs_msgs_per_s", "threads: 64 pairs, a topic each, QoS 0, 64 B, 8 threads",
     "msg/s", ""),
    ("pairs_msgs_per_s_8_over_1", "threads: 64 pairs, 8 threads over 1", "ratio", "abs>=4"),
    ("t1_fanout1000_deliveries_per_s", "threads: fan-out 1:1,000, QoS 0, 64 B, 1 thread",
     "deliveries/s", ""),
    ("t2_fanout1000_deliveries_per_s", "threads: fan-out 1:1,000, QoS 0, 64 B, 2 threads",
     "deliveries/s", ""),
    ("t4_fanout1000_deliveries_per_s", "threads: fan-out 1:1,000, QoS 0, 64 B, 4 threads",
     "deliveries/s", ""),
    ("t8_fanout1000_deliveries_per_s", "threads: fan-out 1:1,000, QoS 0, 64 B, 8 threads",
     "deliveries/s", ""),
    ("fanout1000_deliveries_per_s_8_over_1", "threads: fan-out 1:1,000, 8 threads over 1", "ratio",
     "abs>=4"),
    ("t1_pairs_gen_cores", "threads: 64 pairs, 1 thread: the generators' CPU", "cores", ""),
    ("t1_pairs_broker_cores", "threads: 64 pairs, 1 thread: the broker's CPU", "cores", ""),
    ("t2_pairs_gen_cores", "threads: 64 pairs, 2 threads: the generators' CPU", "cores", ""),
    ("t2_pairs_broker_cores", "threads: 64 pairs, 2 threads: the broker's CPU", "cores", ""),
    ("t4_pairs_gen_cores", "threads: 64 pairs, 4 threads: the generators' CPU", "cores", ""),
    ("t4_pairs_broker_cores", "threads: 64 pairs, 4 threads: the broker's CPU", "cores", ""),
    ("t8_pairs_gen_cores", "threads: 64 pairs, 8 threads: the generators' CPU", "cores", ""),
    ("t8_pairs_broker_cores", "threads: 64 pairs, 8 threads: the broker's CPU", "cores", ""),
    ("t1_fanout1000_gen_cores", "threads: fan-out 1:1,000, 1 thread: the generator's CPU", "cores",
     ""),
    ("t1_fanout1000_broker_cores", "threads: fan-out 1:1,000, 1 thread: the broker's CPU", "cores",
     ""),
    ("t2_fanout1000_gen_cores", "threads: fan-out 1:1,000, 2 threads: the generator's CPU", "cores",
     ""),
    ("t2_fanout1000_broker_cores", "threads: fan-out 1:1,000, 2 threads: the broker's CPU", "cores",
     ""),
    ("t4_fanout1000_gen_cores", "threads: fan-out 1:1,000, 4 threads: the generator's CPU", "cores",
     ""),
    ("t4_fanout1000_broker_cores", "threads: fan-out 1:1,000, 4 threads: the broker's CPU", "cores",
     ""),
    ("t8_fanout1000_gen_cores", "threads: fan-out 1:1,000, 8 threads: the generator's CPU", "cores",
     ""),
    ("t8_fanout1000_broker_cores", "threads: fan-out 1:1,000, 8 threads: the broker's CPU", "cores",
     ""),
    ("t1_tls_handshakes_per_s", "TLS set-ups, 32 dialing threads, 1 thread", "conn/s", ""),
    ("t1_tls_gen_cores", "TLS set-ups, 1 thread: the generator's CPU", "cores", ""),
    ("t1_tls_broker_cores", "TLS set-ups, 1 thread: the broker's CPU", "cores", ""),
    ("t8_tls_handshakes_per_s", "TLS set-ups, 32 dialing threads, 8 threads", "conn/s", ""),
    ("t8_tls_gen_cores", "TLS set-ups, 8 threads: the generator's CPU", "cores", ""),
    ("t8_tls_broker_cores", "TLS set-ups, 8 threads: the broker's CPU", "cores", ""),
    ("tls_handshakes_per_s_8_over_1", "TLS set-ups, 8 threads over 1", "ratio", "abs>=5"),
    ("hub_bridge_qos0_msgs_per_s", "bridge into a Cove hub 4:1, QoS 0, 64 B", "msg/s", ""),
    ("hub_bridge_qos1_msgs_per_s", "bridge into a Cove hub 4:1, QoS 1, 64 B", "msg/s", ""),
    ("hub_bridge_qos0_edge_cpu_us_per_msg", "bridge into a Cove hub, QoS 0: the edge's CPU per message",
     "us", ""),
    ("hub_bridge_qos1_edge_cpu_us_per_msg", "bridge into a Cove hub, QoS 1: the edge's CPU per message",
     "us", ""),
]


# Figures that only Cove reports, compared with this figure of Mosquitto's.
MOSQUITTO_FIGURE = {"stored_memory_rss_mib": "memory_rss_mib",
                    "snapshot_durable_acked_per_s": "durable_acked_per_s",
                    "snapshot_durable_puback_p99_us": "durable_puback_p99_us"}


def fmt(v, unit):
    if v is None:
        return "-"
    if unit in ("us", "KiB/conn", "ratio", "MiB", "cores"):
        return f"{v:.2f}" if abs(v) < 100 else f"{v:.0f}"
    if unit == "s":
        return f"{v:.3f}"
    if unit == "KiB/s":
        return f"{v:,.1f}"
    if unit == "MB/s":
        return f"{v:.0f}"
    return f"{v:,.0f}"


def main():
    if len(sys.argv) < 2:
        print("usage: report.py RESULTS [--markdown]", file=sys.stderr)
        return 2
    markdown = "--markdown" in sys.argv[2:]
    values = {}  # (kind, figure) -> [values]
    failures = []
    with open(sys.argv[1]) as f:
        for line in f:
            parts = line.split(None, 4)
            if len(parts) < 5:
                continue
            kind, scenario, rnd, figure, rest = parts
            if figure == "FAIL":
                failures.append(f"{kind} {scenario} run {rnd}: {rest.strip()}")
                continue
            try:
                values.setdefault((kind, figure), []).append(float(rest))
            except ValueError:
                continue

    def med(kind, figure):
        v = values.get((kind, figure))
        return statistics.median(v) if v else None

    # The log's cost: Cove with the daily log on over the same broker with it off.
    on, off = med("cove", "log_on_fanin_msgs_per_s"), med("cove", "log_off_fanin_msgs_per_s")
    if on is not None and off:
        values[("cove", "log_ratio")] = [on / off]

    # The durable scenario: Cove's sync mode over its snapshot mode.
    sync, snap = med("cove", "durable_acked_per_s"), med("cove", "snapshot_durable_acked_per_s")
    if sync is not None and snap:
        values[("cove", "durable_sync_over_snapshot")] = [sync / snap]

    def spread(kind, figure, unit):
        v = values.get((kind, figure))
        if not v or len(v) < 2:
            return ""
        return f" ({fmt(min(v), unit)}..{fmt(max(v), unit)})"

    rows = []
    for figure, label, unit, target in FIGURES:
        c = med("cove", figure)
        mfig = MOSQUITTO_FIGURE.get(figure, figure)
        m = med("mosquitto", mfig)
        if c is None and m is None:
            continue
        ratio = c / m if c is not None and m not in (None, 0) else None
        verdict = ""
        if target:
            op, x = target.split(">=") if ">=" in target else target.split("<=")
            shown = {"ratio": "x Mosquitto", "relay": "x relay", "abs": ""}[op]
            verdict = f"want {'>=' if '>=' in target else '<='} {float(x):g}{shown}"
        if target and c is not None:
            op, x = target.split(">=") if ">=" in target else target.split("<=")
            x = float(x)
            ge = ">=" in target
            if op == "ratio":
                got = ratio
            elif op == "relay":
                r = med("relay", "relay_big_mb_per_s")
                got = c / r if r else None
            else:
                got = c
            if got is not None:
                ok = got >= x if ge else got <= x
                shown = {"ratio": "x Mosquitto", "relay": "x relay", "abs": ""}[op]
                verdict = f"{'met' if ok else 'MISSED'} ({fmt(got, 'ratio')}{shown}; want {'>=' if ge else '<='} {x:g}{shown})"
        rows.append((label, unit, fmt(c, unit) + spread("cove", figure, unit),
                     fmt(m, unit) + spread("mosquitto", mfig, unit),
                     fmt(ratio, "ratio") if ratio is not None else "-", verdict))

    head = ("Figure", "Unit", "Cove median (min..max)", "Mosquitto median (min..max)",
            "Cove/Mosquitto", "Target")
    if markdown:
        print("| " + " | ".join(head) + " |")
        print("|" + "|".join("---" for _ in head) + "|")
        for r in rows:
            print("| " + " | ".join(r) + " |")
    else:
        widths = [max(len(h), *(len(r[i]) for r in rows)) if rows else len(h)
                  for i, h in enumerate(head)]
        line = "  ".join(h.ljust(widths[i]) for i, h in enumerate(head))
        print(line)
        print("-" * len(line))
        for r in rows:
            print("  ".join(c.ljust(widths[i]) for i, c in enumerate(r)))
    floor = med("relay", "relay_big_mb_per_s")
    if floor is not None:
        print()
        print(f"Raw relay floor for 1 MiB packets 1:1 (the least work any broker must do): "
              f"{fmt(floor, 'MB/s')}{spread('relay', 'relay_big_mb_per_s', 'MB/s')} MB/s")
    if failures:
        print()
        print("Failed runs:")
        for f in failures:
            print("  " + f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
