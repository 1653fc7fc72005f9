"""The example session, in a short form, end to end."""

from nivra import demo


def test_example_session_runs_and_checks_its_replies(capsys):
    demo.main(["--tasks", "20", "--rounds", "5", "--batch", "100"])
    out = capsys.readouterr().out
    client_part, pool_part = out.split("The low-level layer")
    assert "incr counter -> 42" in client_part and "100 results, all ok" in client_part
    assert "100 requests, every task got its own replies, 1 connection" in client_part
    assert "get greeting -> b'h\\xc3\\xa9llo'" in out
    assert "incr counter -> b'42'" in out
    assert "100 replies, all ok" in out
    assert "100 requests, every task got its own replies" in out
    assert "Throughput:" in out and out.rstrip().endswith("Reference server stopped")
    sharded = out.split("The ShardedClient: three servers")[1]
    assert "multi_get of 30 keys" in sharded and sharded.count("127.0.0.1:") >= 9
    lost = sharded.split("event: ")[1].split(" unhealthy")[0]
    assert f"event: {lost} healthy" in sharded and f"is back on {lost}" in sharded
    assert "b'written while its node is down'" in sharded
